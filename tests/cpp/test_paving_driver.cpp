/*
 * Tests the operations of the paving mesher that change the shape of its front: splitting a loop,
 * proposing a seam, finishing a loop and joining a hole to the loop around it. The fixtures put
 * free nodes in a PavingMesh and link them into loops in a FrontStore, then pass a loop on by its
 * head entry. Entries and nodes are separate ids: one node can stand in two places on the front,
 * so the tests compare nodes or points where a link is doubled. Counter-clockwise loops enclose
 * the region to mesh and clockwise ones bound holes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "ops/mesh/paving/finish_loop.hpp"
#include "ops/mesh/paving/front.hpp"
#include "ops/mesh/paving/join_loop.hpp"
#include "ops/mesh/paving/mod.hpp"
#include "ops/mesh/paving/seam.hpp"

namespace {

using pym::Point2;
using pym::paving::FrontStore;
using pym::paving::FrontTask;
using pym::paving::PavingMesh;
using Ids = std::vector<std::uint32_t>;

// A mesh of free nodes (no contour) at the given points and one front loop through them in order.
struct Fixture {
  PavingMesh mesh;
  FrontStore store;
  std::uint32_t head = 0;
  explicit Fixture(const std::vector<Point2>& pts) {
    Ids ids;
    for (const Point2& p : pts) ids.push_back(mesh.add_node(p, 1, 0));
    head = store.add_loop(ids);
  }
};

// Free nodes and one front loop per point list, in order.
struct Loops {
  PavingMesh mesh;
  FrontStore store;
  std::vector<std::uint32_t> heads;
  explicit Loops(const std::vector<std::vector<Point2>>& loops) {
    for (const auto& pts : loops) {
      Ids ids;
      for (const Point2& p : pts) ids.push_back(mesh.add_node(p, 1, 0));
      heads.push_back(store.add_loop(ids));
    }
  }
  // The positions along a loop from its head: walk gives entry ids, loop_nodes turns them into
  // node ids, and those index the mesh's points.
  std::vector<Point2> points(std::uint32_t head) const {
    std::vector<Point2> out;
    for (const std::uint32_t v : store.loop_nodes(store.walk(head))) out.push_back(mesh.points[v]);
    return out;
  }
};

std::vector<Point2> square(double x0, double y0, double side, bool clockwise) {
  std::vector<Point2> p{{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}};
  if (clockwise) std::reverse(p.begin(), p.end());
  return p;
}

// Counter-clockwise from the origin, with nx segments on the horizontal sides and ny on the
// vertical ones. Each side leaves out its end corner, which the next side starts with, so there
// are 2 (nx + ny) points and no duplicates.
std::vector<Point2> rectangle(int nx, int ny, double w, double h) {
  std::vector<Point2> p;
  for (int i = 0; i < nx; ++i) p.push_back({w * i / nx, 0});
  for (int j = 0; j < ny; ++j) p.push_back({w, h * j / ny});
  for (int i = nx; i > 0; --i) p.push_back({w * i / nx, h});
  for (int j = ny; j > 0; --j) p.push_back({0, h * j / ny});
  return p;
}

TEST(SplitLoop, MakesTwoLoopsSharingTheLinkBothWays) {
  Fixture f(rectangle(6, 1, 6.0, 1.0));  // 14 nodes: a long strip
  const auto split = pym::paving::find_split(f.store, f.mesh.points, f.head, 1.0, false);
  ASSERT_TRUE(split);
  std::vector<FrontTask> stack;
  pym::paving::split_loop(f.store, split->first, split->second, stack);
  ASSERT_EQ(stack.size(), 2u);
  const auto a = f.store.walk(stack[0].head), b = f.store.walk(stack[1].head);
  EXPECT_EQ(a.size() + b.size(), 16u);  // 14 entries and the link twice
  // With 16 entries in total, the sizes can run from 4 and 12 to 8 and 8.
  EXPECT_GE(a.size(), 4u);
  EXPECT_GE(b.size(), 4u);
  const std::uint32_t na = f.store.at(split->first).node, nb = f.store.at(split->second).node;
  // Looks for the directed edge u to v by node, not by entry, because both ends of the link now
  // stand in both loops. The modulo includes the edge that closes the loop.
  const auto has_edge = [&](const std::vector<std::uint32_t>& loop, std::uint32_t u, std::uint32_t v) {
    for (std::size_t k = 0; k < loop.size(); ++k)
      if (f.store.at(loop[k]).node == u && f.store.at(loop[(k + 1) % loop.size()]).node == v) return true;
    return false;
  };
  // The two loops lie on opposite sides of the link and so run along it in opposite directions.
  // Which of them comes first on the stack is left open.
  EXPECT_TRUE((has_edge(a, nb, na) && has_edge(b, na, nb)) || (has_edge(a, na, nb) && has_edge(b, nb, na)));
  EXPECT_TRUE(f.mesh.quads.empty());
}

TEST(FindSeam, GapsOneAndOddGapsUnderAllQuadAreNeverProposed) {
  // A thin strip: its long sides face each other at 0.5.
  Fixture f(rectangle(4, 1, 4.0, 0.5));
  const auto seam = pym::paving::find_seam(f.store, f.mesh.points, f.head, 1.0, false);
  ASSERT_TRUE(seam);
  const auto loop = f.store.walk(f.head);
  const std::size_t n = loop.size();
  for (const bool all_quad : {false, true}) {
    const auto s = pym::paving::find_seam(f.store, f.mesh.points, f.head, 1.0, all_quad);
    // Finding no seam is accepted under all_quad. Without it, the same call has already been
    // required to succeed above.
    if (!s) continue;
    std::size_t i = 0, j = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (loop[k] == s->first) i = k;
      if (loop[k] == s->second) j = k;
    }
    // Steps along the walk from the first entry to the second. Adding n first keeps the unsigned
    // difference from wrapping: with n = 10, i = 8 and j = 1 the gap is 3. A gap of 1 or n - 1
    // would mean neighbours on the loop.
    const std::size_t gap = (j + n - i) % n;
    EXPECT_GE(gap, 2u);
    EXPECT_LE(gap, n - 2);
    if (all_quad) {
      // The loop has 10 entries, so an even gap leaves an even count on both sides. A region can
      // be filled with quads alone only if its boundary has an even number of edges.
      EXPECT_EQ(gap % 2, 0u);
    }
  }
}

TEST(FinishLoop, ClosesSimpleLoopsAndRefusesWideClockwiseOnes) {
  // Eight nodes 0.5 apart, below the size of 1.0 passed in; the clockwise loop further down spaces
  // them 2.0 apart.
  Fixture ok(rectangle(2, 2, 1.0, 1.0));
  pym::paving::finish_loop(ok.mesh, ok.store, ok.head, 1.0, "op");
  // Either element type will do; the test only asks that the loop was filled with something.
  EXPECT_FALSE(ok.mesh.quads.empty() && ok.mesh.triangles().empty());
  EXPECT_FALSE(ok.store.entries[ok.head].alive);

  std::vector<Point2> cw = rectangle(2, 2, 4.0, 4.0);
  std::reverse(cw.begin(), cw.end());
  Fixture bad(cw);
  try {
    pym::paving::finish_loop(bad.mesh, bad.store, bad.head, 1.0, "op");
    FAIL() << "a wide clockwise loop was accepted";
  } catch (const pym::Error& e) {
    // Comparing rfind at position 0 with 0 is a prefix test, so the rest of the message may vary.
    // The point named is the centre of the 4 by 4 square.
    EXPECT_EQ(e.text().rfind("op: the advancing front folded onto itself near (2.000000, 2.000000) in the "
                                          "meshing plane",
                                          0),
              0u);
  }
  EXPECT_FALSE(bad.store.entries[bad.head].alive);  // off the front even on failure
}

TEST(JoinEnclosedLoop, JoinsAHoleByItsNearestLinkFromEitherSide) {
  // The call may start from the outer loop or from the hole, and both must give the same joined
  // loop.
  for (const bool from_hole : {false, true}) {
    Loops f({square(0, 0, 3, false), square(1, 1, 1, true)});
    f.store.entries[f.heads[1]].frozen = 1;  // a frozen outline counts, and the joined loop is not frozen
    const auto joined = pym::paving::join_enclosed_loop(f.mesh, f.store, f.heads[from_hole ? 1 : 0], 1.0, "op");
    ASSERT_TRUE(joined) << from_hole;
    const auto loop = f.store.walk(*joined);
    // 4 + 4 corners, plus one more entry for each end of the link, which is walked once towards
    // the hole and once back.
    EXPECT_EQ(loop.size(), 10u);  // both loops and the link twice
    for (const std::uint32_t e : loop) EXPECT_FALSE(f.store.at(e).frozen);
    // Four links tie at sqrt(2); the one between the smallest entry ids is (0, 0) to (1, 1).
    const auto p = f.points(*joined);
    std::size_t link = 0;
    for (std::size_t k = 0; k < p.size(); ++k) {
      const Point2& a = p[k];
      const Point2& b = p[(k + 1) % p.size()];
      if ((a == Point2{0, 0} && b == Point2{1, 1}) || (a == Point2{1, 1} && b == Point2{0, 0})) ++link;
    }
    // Both passes along the link are counted, whichever way they run.
    EXPECT_EQ(link, 2u);
  }
}

TEST(JoinEnclosedLoop, LeavesLoopsWithNothingToJoin) {
  // A loop around nothing; a clockwise sliver whose innermost loop around is clockwise; a
  // clockwise loop outside every other.
  Loops f({square(0, 0, 10, false), square(1, 1, 4, true), square(2, 2, 1, true), square(20, 0, 1, true)});
  // Copied before the calls so that the size check at the end can show that a refused join added
  // no entries.
  const auto entries = f.store.entries;
  for (const std::uint32_t head : {f.heads[2], f.heads[3]})
    EXPECT_FALSE(pym::paving::join_enclosed_loop(f.mesh, f.store, head, 1.0, "op"));
  Loops alone({square(0, 0, 3, false)});
  EXPECT_FALSE(pym::paving::join_enclosed_loop(alone.mesh, alone.store, alone.heads[0], 1.0, "op"));
  EXPECT_EQ(f.store.walk(f.heads[0]).size(), 4u);
  EXPECT_EQ(f.store.entries.size(), entries.size());
}

// A join that finds a hole but no usable link must throw, whereas having nothing to join gives an
// empty result. The point in the message, (1.5, 1.5), is the centre of both squares.
TEST(JoinEnclosedLoop, FailsWhenNoLinkToTheHoleIsAdmissible) {
  // The loop inside turns the same way: no link starts into the unmeshed side at its corners.
  Loops f({square(0, 0, 3, false), square(1, 1, 1, false)});
  try {
    pym::paving::join_enclosed_loop(f.mesh, f.store, f.heads[0], 1.0, "op");
    FAIL() << "joined through an inadmissible link";
  } catch (const pym::Error& e) {
    EXPECT_EQ(e.text(), "op: could not join a hole to the front near (1.500000, 1.500000)");
  }
}

}  // namespace
