/*
 * Drives the steps of the paving front one at a time on small hand-made fronts, then runs whole
 * fronts and whole domains. The helpers turn point lists into mesh nodes and linked loops of front
 * entries; a test hands the mesh, the store and a head entry to one step and reads back the
 * changed links, the cells, the stacked tasks or the error text. A loop has the area still to be
 * meshed on its left, so outer loops run counter-clockwise and holes clockwise. Entry ids and node
 * ids are separate numberings, and `store.at(entry).node` leads from the first to the second.
 */
#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "meshing/paving/finish_loop.hpp"
#include "meshing/paving/front.hpp"
#include "meshing/paving/join_loop.hpp"
#include "meshing/paving/pairs_by_distance.hpp"
#include "meshing/paving/pave_surface.hpp"
#include "meshing/paving/row_step.hpp"
#include "meshing/paving/seam.hpp"
#include "meshing/planar.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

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
  // An entry id in `store`, not a node id. It goes stale once a step takes the loop apart, so
  // tests that go on working take the new head from the stack or the return value.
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
  // One head per point list, in the same order, so `heads[1]` belongs to the second list.
  std::vector<std::uint32_t> heads;
  explicit Loops(const std::vector<std::vector<Point2>>& loops) {
    for (const auto& pts : loops) {
      Ids ids;
      for (const Point2& p : pts) ids.push_back(mesh.add_node(p, 1, 0));
      heads.push_back(store.add_loop(ids));
    }
  }
  // Positions in walking order from `head`. A node that the loop passes twice, as at the ends of a
  // joining link, is listed twice.
  std::vector<Point2> points(std::uint32_t head) const {
    std::vector<Point2> out;
    for (const std::uint32_t v : store.loop_nodes(store.walk(head))) out.push_back(mesh.points[v]);
    return out;
  }
};

// Starts at the lower left corner when counter-clockwise; reversed, it starts at the upper left
// and ends at the lower left.
std::vector<Point2> square(double x0, double y0, double side, bool clockwise) {
  std::vector<Point2> p{{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}};
  if (clockwise) std::reverse(p.begin(), p.end());
  return p;
}

// Counter-clockwise from the origin with 2 · (nx + ny) points. Each side gives its starting corner
// and stops short of its end, so no corner comes twice: `rectangle(6, 1, …)` gives 6 + 1 + 6 + 1 =
// 14.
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
  const auto split = pym::paving::internal::find_split(f.store, f.mesh.points, f.head, 1.0, false);
  ASSERT_TRUE(split);
  std::vector<FrontTask> stack;
  pym::paving::internal::split_loop(f.store, split->first, split->second, stack);
  ASSERT_EQ(stack.size(), 2u);
  const auto a = f.store.walk(stack[0].head), b = f.store.walk(stack[1].head);
  EXPECT_EQ(a.size() + b.size(), 16u);  // 14 entries and the link twice
  EXPECT_GE(a.size(), 4u);
  EXPECT_GE(b.size(), 4u);
  const std::uint32_t na = f.store.at(split->first).node, nb = f.store.at(split->second).node;
  // Looks for u directly followed by v. The modulo also compares the last entry with the first,
  // since the link may be the pair that closes the walk.
  const auto has_edge = [&](const std::vector<std::uint32_t>& loop, std::uint32_t u, std::uint32_t v) {
    for (std::size_t k = 0; k < loop.size(); ++k)
      if (f.store.at(loop[k]).node == u && f.store.at(loop[(k + 1) % loop.size()]).node == v) return true;
    return false;
  };
  // One loop must walk the link from na to nb and the other from nb to na, which keeps both
  // turning the way the whole loop did. Which of the two comes first on the stack is left open.
  EXPECT_TRUE((has_edge(a, nb, na) && has_edge(b, na, nb)) || (has_edge(a, na, nb) && has_edge(b, nb, na)));
  // Splitting only relinks the front; it lays no cell.
  EXPECT_TRUE(f.mesh.quads.empty());
}

TEST(FindSeam, GapsOneAndOddGapsUnderAllQuadAreNeverProposed) {
  // A thin strip: its long sides face each other at 0.5.
  Fixture f(rectangle(4, 1, 4.0, 0.5));
  const auto seam = pym::paving::internal::find_seam(f.store, f.mesh.points, f.head, 1.0, false);
  ASSERT_TRUE(seam);
  const auto loop = f.store.walk(f.head);
  const std::size_t n = loop.size();
  for (const bool all_quad : {false, true}) {
    const auto s = pym::paving::internal::find_seam(f.store, f.mesh.points, f.head, 1.0, all_quad);
    // Finding nothing is allowed here under all-quad. The assertion above makes sure that the
    // other case has a seam to look at.
    if (!s) continue;
    std::size_t i = 0, j = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (loop[k] == s->first) i = k;
      if (loop[k] == s->second) j = k;
    }
    // Steps forward from the first entry to the second. Adding n before subtracting keeps the
    // unsigned value from wrapping: with n = 10, i = 8 and j = 1 the gap is 3.
    const std::size_t gap = (j + n - i) % n;
    EXPECT_GE(gap, 2u);
    // A gap of n - 1 is a gap of one counted the other way round, so both ends of the range are
    // needed to rule out neighbours.
    EXPECT_LE(gap, n - 2);
    if (all_quad) {
      // The strip has 10 nodes, so a gap and its complement share their parity (4 and 6, say) and
      // checking one direction is enough.
      EXPECT_EQ(gap % 2, 0u);
    }
  }
}

TEST(FindSeam, AMemoOfTheLastSearchGivesWhatAFreshSearchGives) {
  // A 20 x 1.5 strip: its sides face each other beyond a seam's reach. The front is changed between
  // searches as the driver changes it; each search from the memo must find the seam and then the
  // split a fresh search finds.
  namespace in = pym::paving::internal;
  Fixture f(rectangle(20, 1, 20.0, 1.5));
  // Lives through the whole test, across changes of head and of node positions; that carry-over is
  // what is being tested.
  in::SeamMemo memo;
  std::vector<FrontTask> stack;
  std::uint32_t head = f.head;
  const auto search = [&](const char* what) {
    // Both searches are built anew from the present front, so the memo is the one thing that
    // `kept` carries over from earlier calls.
    in::LoopSearch kept(f.store, f.mesh.points, head, 8.0), fresh(f.store, f.mesh.points, head, 8.0);
    kept.keep_pairs_within(1.0);
    fresh.keep_pairs_within(1.0);
    const auto seam = in::find_seam(kept, 1.0, false, memo);
    EXPECT_EQ(seam, in::find_seam(fresh, 1.0, false)) << what;
    // With a seam the split is not searched. Both returns must have the same type, hence the seam
    // in both places; the first member is set exactly when a seam was found.
    if (seam) return std::pair{seam, seam};
    const auto split = in::find_split(kept, 1.0, false);
    EXPECT_EQ(split, in::find_split(fresh, 1.0, false)) << what;
    return std::pair{seam, split};
  };
  // Takes the two loops that the last split pushed and goes on with the longer, the first of them
  // on a tie. The tasks are copied before the stack is cleared, and the shorter loop is dropped.
  const auto longer = [&] {
    const FrontTask a = stack[stack.size() - 2], b = stack.back();
    stack.clear();
    return f.store.loop_length(a.head) >= f.store.loop_length(b.head) ? a.head : b.head;
  };
  search("first search");
  // The same front again: the memo now holds a finished search and must still give the same
  // answer.
  search("nothing changed");
  for (int k = 0; k < 3; ++k) {
    const auto split = search("after a split").second;
    ASSERT_TRUE(split);
    in::split_loop(f.store, split->first, split->second, stack);
    head = longer();
  }
  search("after the last split");
  // Only a coordinate changes here, no link, so the memo must notice moved points as well as
  // relinked entries. From the bottom side the node ends 1.5 - 0.9 = 0.6 below the top, inside the
  // 1.0 searched.
  f.mesh.points[f.store.at(f.store.at(head).next).node][1] += 0.9;  // a node moved across, within reach
  EXPECT_TRUE(search("a node moved").first);
  search("after a seam was found");
}

TEST(SeamLoop, RefusesAMergeThatDragsACellOverAnotherLoop) {
  // The two cases differ only in the third loop, so the refusal can be put down to it.
  for (const bool other_loop : {true, false}) {
    PavingMesh mesh;
    const std::uint32_t keep = mesh.add_node({2, 2}, 0, 1);  // a contour node: never dropped
    const Ids cell{mesh.add_node({0, 0}, 1, 0), mesh.add_node({1, 0}, 1, 0), mesh.add_node({1, 1}, 1, 0),
                   mesh.add_node({0, 1}, 1, 0)};
    mesh.add_quad({cell[0], cell[1], cell[2], cell[3]});
    FrontStore store;
    const std::uint32_t a = store.add_loop(Ids{keep, mesh.add_node({3, 2}, 1, 0), mesh.add_node({2, 3}, 1, 0)});
    // Its head stands for the corner (1, 1) of the cell. Merging it into `keep` stretches the cell
    // to (0, 0), (1, 0), (2, 2), (0, 1), which takes in the point (1.2, 1.2) that lay outside
    // before.
    const std::uint32_t b = store.add_loop(Ids{cell[2], cell[3], cell[1]});
    if (other_loop)  // inside the cell once its corner (1, 1) moves to (2, 2)
      store.add_loop(Ids{mesh.add_node({1.2, 1.2}, 1, 0), mesh.add_node({1.3, 1.2}, 1, 0),
                         mesh.add_node({1.25, 1.3}, 1, 0)});
    std::vector<FrontTask> stack;
    EXPECT_EQ(pym::paving::internal::seam_loop(mesh, store, a, b, stack), !other_loop);
    // After the merge the cell's third corner names the kept node; after a refusal the cell is as
    // it was.
    EXPECT_EQ(mesh.quads[0][2], other_loop ? cell[2] : keep);
    // A refused seam must push no task, or the caller would take up loops that were never made.
    EXPECT_EQ(stack.size(), other_loop ? 0u : 2u);
  }
}

TEST(RowStep, NeverLaysARowBeyondTheBoxOfTheContour) {
  // A clockwise contour loop with nothing around it: its rows would grow outward without end.
  for (const bool clockwise : {true, false}) {
    PavingMesh mesh;
    std::vector<Point2> pts;
    Ids ids;
    for (int k = 0; k < 16; ++k) {
      // The sign sets the direction. Rows grow to the left of the front, which is inward for a
      // counter-clockwise circle and outward for a clockwise one.
      const double t = (clockwise ? -1 : 1) * k * M_PI / 8;
      pts.push_back({4 * std::cos(t), 4 * std::sin(t)});
      ids.push_back(static_cast<std::uint32_t>(k));
    }
    // The nodes take the ids 0 to 15 in the empty mesh, so the same `ids` can serve for the front
    // loop below.
    mesh.add_contour_loop(ids, pts);
    FrontStore store;
    const std::uint32_t head = store.add_loop(ids);
    const auto r = pym::paving::internal::row_step(mesh, store, head, 1.0, pym::FrontRelaxation::None);
    EXPECT_EQ(r.outcome, clockwise ? pym::paving::internal::RowOutcome::GaveUp : pym::paving::internal::RowOutcome::NewLoop);
    // Giving up must leave no cell behind, while the counter-clockwise case must lay some.
    EXPECT_EQ(mesh.quads.empty(), clockwise);
  }
}

TEST(FinishLoop, ClosesSimpleLoopsAndRefusesWideClockwiseOnes) {
  Fixture ok(rectangle(2, 2, 1.0, 1.0));
  pym::paving::internal::finish_loop(ok.mesh, ok.store, ok.head, 1.0, "op");
  // Fails only if there is neither a quadrangle nor a triangle; which kind closes the loop is left
  // open.
  EXPECT_FALSE(ok.mesh.quads.empty() && ok.mesh.triangles().empty());
  EXPECT_FALSE(ok.store.entries[ok.head].alive);

  std::vector<Point2> cw = rectangle(2, 2, 4.0, 4.0);
  std::reverse(cw.begin(), cw.end());
  Fixture bad(cw);
  try {
    pym::paving::internal::finish_loop(bad.mesh, bad.store, bad.head, 1.0, "op");
    FAIL() << "a wide clockwise loop was accepted";
  } catch (const pym::Error& e) {
    // `rfind` with position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the message free. The point named is the mean of the eight nodes.
    EXPECT_EQ(e.text().rfind("op: the advancing front folded onto itself near (2.000000, 2.000000) in the "
                                          "meshing plane",
                                          0),
              0u);
  }
  EXPECT_FALSE(bad.store.entries[bad.head].alive);  // off the front even on failure
}

// Area of the live cells; false when a quadrangle is not convex or a triangle not counter-clockwise.
bool cells_sound(const PavingMesh& mesh, double& area) {
  // Set before any return, but after a false result it holds only the sum up to the bad cell.
  area = 0;
  for (std::size_t q = 0; q < mesh.quads.size(); ++q) {
    // Removed quadrangles keep their place in `quads` and are only flagged, so they must be
    // skipped or their area would count.
    if (mesh.quad_removed[q]) continue;
    const auto& c = mesh.quads[q];
    const std::array<Point2, 4> p{mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]]};
    if (!pym::quad_is_convex(p[0], p[1], p[2], p[3])) return false;
    area += pym::polygon_signed_area(p);
  }
  for (const auto& t : mesh.triangles()) {
    const std::array<Point2, 3> p{mesh.points[t[0]], mesh.points[t[1]], mesh.points[t[2]]};
    // Written as a negated comparison so that a flat triangle, with a value of 0, fails too, and
    // so does a NaN.
    if (!(pym::orient2d(p[0], p[1], p[2]) > 0)) return false;
    area += pym::polygon_signed_area(p);
  }
  return true;
}

TEST(FinishLoop, ClosesAJoinedRingWholeAndRefusesAWideLoopItCannotClose) {
  // A ring half a size wide, joined to its hole: not simple (the link is walked both ways) and thin
  // enough for node merges, which would leave most of it empty; its closing is sound.
  for (const double s : {1.0, 0.25}) {
    // The hole spans 0.5 to 2.5 inside a square of side 3, leaving a ring 0.5 wide: half of size
    // 1.0, but twice size 0.25. Reversing it makes it clockwise, so that the ring is on its left.
    std::vector<Point2> hole = rectangle(4, 4, 2.0, 2.0);
    for (Point2& p : hole) p = {p[0] + 0.5, p[1] + 0.5};
    std::reverse(hole.begin(), hole.end());
    Loops f({rectangle(6, 6, 3.0, 3.0), hole});
    const auto joined = pym::paving::internal::join_enclosed_loop(f.mesh, f.store, f.heads[0], s, "op");
    ASSERT_TRUE(joined);
    pym::paving::internal::finish_loop(f.mesh, f.store, *joined, s, "op");
    double area = 0;
    EXPECT_TRUE(cells_sound(f.mesh, area)) << s;
    // 3 · 3 - 2 · 2 = 5. As the cells are known to be convex and positive by now, a part left
    // empty would show as a smaller sum.
    EXPECT_NEAR(area, 5.0, 1e-12) << s;
  }
  // Counter-clockwise and wide, but its last edge crosses its first: no sound closing.
  Fixture bad({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0.5, -0.5}});
  // The edge from (0, 4) to (0.5, -0.5) meets y = 0 at x = 0.5 · 4 / 4.5, about 0.44, and so cuts
  // through the first edge.
  try {
    pym::paving::internal::finish_loop(bad.mesh, bad.store, bad.head, 1.0, "op");
    FAIL() << "a crossed loop was closed";
  } catch (const pym::Error& e) {
    // Again the mean of the nodes: x = (0 + 4 + 4 + 0 + 0.5) / 5 = 1.7 and y = (0 + 0 + 4 + 4 -
    // 0.5) / 5 = 1.5.
    EXPECT_EQ(e.text().rfind("op: the advancing front folded onto itself near (1.700000, 1.500000) in the "
                             "meshing plane",
                             0),
              0u);
  }
  // A failed closing must not leave a partial set of cells in the mesh.
  EXPECT_TRUE(bad.mesh.quads.empty() && bad.mesh.triangles().empty());
}

TEST(JoinEnclosedLoop, JoinsAHoleByItsNearestLinkFromEitherSide) {
  for (const bool from_hole : {false, true}) {
    Loops f({square(0, 0, 3, false), square(1, 1, 1, true)});
    f.store.entries[f.heads[1]].frozen = 1;  // a frozen outline counts, and the joined loop is not frozen
    const auto joined = pym::paving::internal::join_enclosed_loop(f.mesh, f.store, f.heads[from_hole ? 1 : 0], 1.0, "op");
    ASSERT_TRUE(joined) << from_hole;
    const auto loop = f.store.walk(*joined);
    EXPECT_EQ(loop.size(), 10u);  // both loops and the link twice
    for (const std::uint32_t e : loop) EXPECT_FALSE(f.store.at(e).frozen);
    // Four links tie at sqrt(2); the one between the smallest entry ids is (0, 0) to (1, 1).
    const auto p = f.points(*joined);
    // Counts the link in either direction. Exact comparison works because joining moves no node
    // and the corners are whole numbers; two hits mean one pass each way.
    std::size_t link = 0;
    for (std::size_t k = 0; k < p.size(); ++k) {
      const Point2& a = p[k];
      const Point2& b = p[(k + 1) % p.size()];
      if ((a == Point2{0, 0} && b == Point2{1, 1}) || (a == Point2{1, 1} && b == Point2{0, 0})) ++link;
    }
    EXPECT_EQ(link, 2u);
  }
}

TEST(JoinEnclosedLoop, LeavesLoopsWithNothingToJoin) {
  // A loop around nothing; a clockwise sliver whose innermost loop around is clockwise; a
  // clockwise loop outside every other.
  Loops f({square(0, 0, 10, false), square(1, 1, 4, true), square(2, 2, 1, true), square(20, 0, 1, true)});
  // A copy taken before the calls, since only its size is compared: a loop left alone must gain no
  // entries for a link.
  const auto entries = f.store.entries;
  for (const std::uint32_t head : {f.heads[2], f.heads[3]})
    EXPECT_FALSE(pym::paving::internal::join_enclosed_loop(f.mesh, f.store, head, 1.0, "op"));
  Loops alone({square(0, 0, 3, false)});
  EXPECT_FALSE(pym::paving::internal::join_enclosed_loop(alone.mesh, alone.store, alone.heads[0], 1.0, "op"));
  EXPECT_EQ(f.store.walk(f.heads[0]).size(), 4u);
  EXPECT_EQ(f.store.entries.size(), entries.size());
}

TEST(JoinEnclosedLoop, FailsWhenNoLinkToTheHoleIsAdmissible) {
  // The loop inside turns the same way: no link starts into the unmeshed side at its corners.
  Loops f({square(0, 0, 3, false), square(1, 1, 1, false)});
  try {
    pym::paving::internal::join_enclosed_loop(f.mesh, f.store, f.heads[0], 1.0, "op");
    FAIL() << "joined through an inadmissible link";
  } catch (const pym::Error& e) {
    // Both squares are centred on (1.5, 1.5). The nearest corners show the conflict: at (1, 1) the
    // inner loop has its unmeshed side up and to the right, but the link to (0, 0) leaves down and
    // to the left.
    EXPECT_EQ(e.text(), "op: could not join a hole to the front near (1.500000, 1.500000)");
  }
}

TEST(VisitPairsByDistance, GivesThePairsInTheOrderOfOneSortOfAllPairs) {
  // Uniform points, and lattice points where many distances tie.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 10);
  std::uniform_int_distribution<int> lattice(0, 6);
  for (int trial = 0; trial < 12; ++trial) {
    // Trials 0 to 5 use 40 to 90 points spread over a 10 × 1 strip. Trials 6 to 11 use 30 points
    // on a 7 × 7 lattice, where points may also coincide and give a distance of 0.
    std::vector<Point2> pts(trial < 6 ? 40 + 10 * trial : 30);
    for (Point2& p : pts) p = trial < 6 ? Point2{u(rng), u(rng) * 0.1} : Point2{1.0 * lattice(rng), 1.0 * lattice(rng)};
    const auto n = static_cast<std::uint32_t>(pts.size());
    // Treats the points as a closed loop and leaves out neighbours, including the pair of the last
    // and first points.
    const auto accept = [&](std::uint32_t i, std::uint32_t j) { return j >= i + 2 && !(i == 0 && j == n - 1); };
    // A tie order opposed to the plain one. With n = 30, the pairs (0, 5) and (2, 9) get the keys
    // (25, 30) and (21, 28), so at equal distance (2, 9) now comes first.
    const auto reversed = [&](std::uint32_t i, std::uint32_t j) { return std::make_tuple(n - j, n - i); };
    for (const bool plain : {true, false}) {
      // Distance, then the two tie keys, then the pair itself; comparing tuples member by member
      // gives the expected order.
      std::vector<std::tuple<double, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> all;
      for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t j = i + 1; j < n; ++j)
          if (accept(i, j)) {
            const auto [a, b] = plain ? std::make_tuple(i, j) : reversed(i, j);
            all.emplace_back(std::hypot(pts[j][0] - pts[i][0], pts[j][1] - pts[i][1]), a, b, i, j);
          }
      std::stable_sort(all.begin(), all.end());
      std::vector<std::pair<std::uint32_t, std::uint32_t>> want, got;
      for (const auto& t : all) want.emplace_back(std::get<3>(t), std::get<4>(t));
      // Returning false asks for the next pair, so the visit has to run to its end and report that
      // nothing stopped it.
      const auto visit = [&](std::uint32_t i, std::uint32_t j) {
        got.emplace_back(i, j);
        return false;
      };
      // Pairs further apart than the 0.5 passed here are expected as well, so that value must not
      // cut the visit short.
      const bool stopped = plain ? pym::paving::internal::visit_pairs_by_distance(pts, 0.5, accept, pym::paving::internal::by_position, visit)
                                 : pym::paving::internal::visit_pairs_by_distance(pts, 0.5, accept, reversed, visit);
      EXPECT_FALSE(stopped);
      // Comparing whole lists catches a missing pair, a repeated one and a wrong order alike.
      ASSERT_EQ(got, want) << "trial " << trial;
    }
  }
}

// Gives the points consecutive node ids from `first`, so loops of one domain need ranges that do
// not overlap.
pym::mesh_ops::ContourLoop contour_loop(const std::vector<Point2>& pts, std::uint32_t first) {
  pym::mesh_ops::ContourLoop l;
  for (std::size_t k = 0; k < pts.size(); ++k) l.nodes.push_back(first + static_cast<std::uint32_t>(k));
  l.points = pts;
  return l;
}

TEST(RunFronts, StopsPastItsBudgetWithTheNonConvergenceMessage) {
  Fixture f(rectangle(5, 5, 5.0, 5.0));  // 20 segments: rows of 20, 12 and 4 nodes at least
  pym::paving::internal::FrontWork work;
  work.pending.push_back({f.head, 0});
  try {
    pym::paving::internal::run_fronts(f.mesh, f.store, work, 1.0, {}, 20, 2, {}, "op");
    FAIL() << "three loops taken on a budget of two";
  } catch (const pym::Error& e) {
    // The turn that goes past the budget is counted, hence 3 on a budget of 2. The whole text is
    // compared, so any change of wording has to be made here too.
    EXPECT_EQ(e.text(),
              "op: the advancing front did not converge — it has taken 3 turns on a contour of 20 segments and is "
              "still not done. This is what a front that cannot settle looks like: try the default front "
              "relaxation (relax = \"free\"), a target size closer to the contour's own spacing, or a contour "
              "discretised more evenly.");
  }
  // A new front and new work, because the run that failed has already changed the first ones.
  Fixture g(rectangle(5, 5, 5.0, 5.0));
  pym::paving::internal::FrontWork enough;
  enough.pending.push_back({g.head, 0});
  pym::paving::internal::run_fronts(g.mesh, g.store, enough, 1.0, {}, 20, 64 * 20 + 4096, {}, "op");
  EXPECT_FALSE(g.mesh.quads.empty());
}

// A disc of 96 segments with a hole of 24 off its centre.
pym::mesh_ops::ContourDomain disc_with_hole() {
  std::vector<Point2> disc, hole;
  for (int k = 0; k < 96; ++k) disc.push_back({10 * std::cos(k * M_PI / 48), 10 * std::sin(k * M_PI / 48)});
  // The negative angle makes the hole clockwise. Its furthest point is sqrt(10) + 2, about 5.2,
  // from the disc's centre, well inside the radius of 10.
  for (int k = 0; k < 24; ++k) hole.push_back({3 + 2 * std::cos(-k * M_PI / 12), 1 + 2 * std::sin(-k * M_PI / 12)});
  // The disc takes nodes 0 to 95, so the hole starts at 96.
  return {contour_loop(disc, 0), {contour_loop(hole, 96)}};
}

TEST(PaveDomain, GivesTheSameBitsOnOneThreadAndOnAll) {
  const pym::mesh_ops::ContourDomain domain = disc_with_hole();
  const auto pave = [&] { return pym::paving::internal::pave_domain(domain, {}, {}, "op"); };
  const pym::paving::internal::PavedMesh all = pave();
  pym::paving::internal::PavedMesh one;
  {
    // The limit holds as long as this object lives; the braces confine it to the second run.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = pave();
  }
  ASSERT_GT(all.quads.size(), 100u);
  // Must come before the `memcmp`, which reads as many points from `one` as `all` has.
  ASSERT_EQ(one.points.size(), all.points.size());
  // Compares bytes, which is stricter than `==` on doubles: 0.0 and -0.0 would differ.
  EXPECT_EQ(std::memcmp(one.points.data(), all.points.data(), all.points.size() * sizeof(Point2)), 0);
  EXPECT_EQ(one.quads, all.quads);
  EXPECT_EQ(one.triangles, all.triangles);
}

TEST(PaveDomain, AnInterruptAtAnyOfItsChecksEndsIt) {
  // Every stage checks, and none takes an interrupt for a failure to try another way past.
  const pym::mesh_ops::ContourDomain domain = disc_with_hole();
  // `throw_at` 0 means no interrupt, as the count is raised to 1 before it is first compared.
  struct Calls {
    int count = 0, throw_at = 0;
  };
  const auto counted = [](void* ctx) {
    Calls& c = *static_cast<Calls*>(ctx);
    if (++c.count == c.throw_at) throw pym::Error::interrupted();
  };
  Calls all;
  pym::paving::internal::pave_domain(domain, {}, pym::CancelCheck(counted, &all), "op");
  // The first run only counts the checks. More than 20 of them keep the eight points below
  // distinct; 21 would give 2, 5, 7, 10, 13, 15, 18 and 21.
  ASSERT_GT(all.count, 20);
  for (int k = 1; k <= 8; ++k) {
    // k = 8 lands on the very last check, so an interrupt at the end of the work is tried as well.
    Calls calls{0, std::max(1, all.count * k / 8)};
    try {
      pym::paving::internal::pave_domain(domain, {}, pym::CancelCheck(counted, &calls), "op");
      ADD_FAILURE() << "no interrupt at check " << calls.throw_at;
    } catch (const pym::Error& e) {
      EXPECT_EQ(e.kind(), pym::Error::Kind::Interrupted) << calls.throw_at;
    }
    // No check may follow the one that threw; a higher count would mean that some stage caught the
    // interrupt and carried on.
    EXPECT_EQ(calls.count, calls.throw_at);
  }
}

}  // namespace
