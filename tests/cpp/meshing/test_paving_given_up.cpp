#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <random>

#include "meshing/paving/given_up.hpp"
#include "meshing/paving/pave_surface.hpp"
#include "meshing/paving/proximity.hpp"
#include "meshing/paving/row_step.hpp"

namespace {

using pym::Point2;
namespace pv = pym::paving;
namespace pvi = pym::paving::internal;

// The polygon through the corners, each side cut into pieces of about h, turned by `turn` radians.
std::vector<Point2> cut_polygon(const std::vector<Point2>& corners, double h, double turn) {
  std::vector<Point2> out;
  const double c = std::cos(turn), s = std::sin(turn);
  for (std::size_t k = 0; k < corners.size(); ++k) {
    const Point2& a = corners[k];
    const Point2& b = corners[(k + 1) % corners.size()];
    const int pieces = std::max(1, static_cast<int>(std::lround(std::hypot(b[0] - a[0], b[1] - a[1]) / h)));
    for (int j = 0; j < pieces; ++j) {
      const double x = a[0] + (b[0] - a[0]) * j / pieces, y = a[1] + (b[1] - a[1]) * j / pieces;
      out.push_back({c * x - s * y, s * x + c * y});
    }
  }
  return out;
}

pym::mesh_ops::ContourDomain domain_of(const std::vector<Point2>& pts,
                                       const std::vector<std::vector<Point2>>& holes = {}) {
  pym::mesh_ops::ContourDomain d;
  for (std::size_t k = 0; k < pts.size(); ++k) d.outer.nodes.push_back(static_cast<std::uint32_t>(k));
  d.outer.points = pts;
  auto id = static_cast<std::uint32_t>(pts.size());
  for (const std::vector<Point2>& h : holes) {
    pym::mesh_ops::ContourLoop& l = d.holes.emplace_back();
    for (const Point2& p : h) {
      l.nodes.push_back(id++);
      l.points.push_back(p);
    }
  }
  return d;
}

struct StripCase {
  std::string name;
  std::vector<Point2> corners;
  double h;
  double turn;
  pym::FrontRelaxation relax;
  std::size_t followed;  // at least this many loops judged by the window
  std::vector<std::vector<Point2>> holes{};  // corners, clockwise
};

class FollowedStrip : public ::testing::TestWithParam<StripCase> {};

// Long thin loops that rows give up on and splits shorten: the loops judged from a window around
// each cut give the same cells and positions, to the bit, as the full steps; where the window
// cannot settle a loop (splits in the middle, rows refused for crossing, seams), the full steps
// take over.
TEST_P(FollowedStrip, GivesTheCellsOfTheFullSteps) {
  const StripCase& c = GetParam();
  std::vector<std::vector<Point2>> holes;
  for (const std::vector<Point2>& h : c.holes) holes.push_back(cut_polygon(h, c.h, c.turn));
  const pym::mesh_ops::ContourDomain domain = domain_of(cut_polygon(c.corners, c.h, c.turn), holes);
  pv::PaveOptions options;
  options.size = c.h;
  options.relax = c.relax;
  const auto pave = [&](bool follow) {
    struct Restore {
      ~Restore() { pvi::follow_given_up = true; }
    } restore;
    pvi::follow_given_up = follow;
    pvi::given_up_followed = 0;
    return pvi::pave_domain(domain, options, {}, "op");
  };
  const pvi::PavedMesh full = pave(false);
  EXPECT_EQ(pvi::given_up_followed.load(), 0u);
  const pvi::PavedMesh followed = pave(true);
  EXPECT_GE(pvi::given_up_followed.load(), c.followed) << "the window judged fewer loops: the case shows less";
  ASSERT_GT(full.quads.size(), 100u);
  ASSERT_EQ(followed.points.size(), full.points.size());
  EXPECT_EQ(std::memcmp(followed.points.data(), full.points.data(), full.points.size() * sizeof(Point2)), 0);
  EXPECT_EQ(followed.quads, full.quads);
  EXPECT_EQ(followed.triangles, full.triangles);
}

INSTANTIATE_TEST_SUITE_P(
    Strips, FollowedStrip,
    ::testing::Values(
        StripCase{"one_wide", {{0, 0}, {12, 0}, {12, 1}, {0, 1}}, 0.1, 0.0, pym::FrontRelaxation::Free, 30},
        StripCase{"narrower", {{0, 0}, {12, 0}, {12, 0.9}, {0, 0.9}}, 0.1, 0.0, pym::FrontRelaxation::Free, 30},
        StripCase{"wider", {{0, 0}, {12, 0}, {12, 1.3}, {0, 1.3}}, 0.1, 0.0, pym::FrontRelaxation::Free, 30},
        StripCase{"along", {{0, 0}, {12, 0}, {12, 0.9}, {0, 0.9}}, 0.1, 0.0, pym::FrontRelaxation::Along, 30},
        StripCase{"turned", {{0, 0}, {12, 0}, {12, 1}, {0, 1}}, 0.1, 0.5236, pym::FrontRelaxation::Free, 3},
        StripCase{"coarse_turned", {{0, 0}, {40, 0}, {40, 3}, {0, 3}}, 0.3, 0.2, pym::FrontRelaxation::Free, 1},
        StripCase{"tapered", {{0, 0}, {14, 0}, {14, 0.95}, {0, 1}}, 0.1, 0.0, pym::FrontRelaxation::Free, 0},
        StripCase{"bent", {{0, 0}, {6, 0}, {11, 1.5}, {10.6, 2.3}, {5.8, 1}, {0, 1}}, 0.1, 0.0,
                  pym::FrontRelaxation::Free, 0},
        // On the lattice of the size, with a square hole: splits among pairs at equal distances,
        // which take the one nearest the loop's head.
        StripCase{"lattice_with_hole", {{0, 0}, {18.625, 0}, {18.625, 0.75}, {0, 0.75}}, 0.125, 0.0,
                  pym::FrontRelaxation::Along, 20, {{{9.25, 0.25}, {9.25, 0.5}, {9.5, 0.5}, {9.5, 0.25}}}}),
    [](const ::testing::TestParamInfo<StripCase>& i) { return i.param.name; });

// A loop around a strip `width` wide, nodes every 0.1 along its long sides (moved across by up to
// `jitter`, seeded), one segment across each end.
struct ThinLoop {
  pv::PavingMesh mesh;
  pv::FrontStore store;
  std::uint32_t head = 0;
};
ThinLoop thin_loop(int pieces, double width, double jitter, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> shift(-jitter, jitter);
  std::vector<Point2> pts;
  for (int k = 0; k <= pieces; ++k) pts.push_back({0.1 * k, k == 0 || k == pieces ? 0.0 : shift(rng)});
  for (int k = pieces; k >= 0; --k) pts.push_back({0.1 * k, width + (k == 0 || k == pieces ? 0.0 : shift(rng))});
  ThinLoop l;
  std::vector<std::uint32_t> ids;
  for (const Point2& p : pts) ids.push_back(l.mesh.add_node(p, 1, 0));
  l.head = l.store.add_loop(ids);
  return l;
}

bool full_step_gives_up(const ThinLoop& l, std::uint32_t head) {
  ThinLoop copy = l;
  return pvi::row_step(copy.mesh, copy.store, head, 0.1, pym::FrontRelaxation::Free).outcome ==
         pvi::RowOutcome::GaveUp;
}

// Cut after cut near the ends of thin loops of several widths and shapes: whenever the memo settles
// that rows give up on the loop a cut leaves, the full row step gives up on it too, and the seam and
// split the memo settles are those of the full searches.
TEST(GivenUpLoop, SettlesOnlyWhatTheFullStepsFind) {
  struct Case {
    double width, jitter;
  };
  const std::vector<Case> cases{{0.09, 0.0}, {0.09, 0.004}, {0.085, 0.012}, {0.12, 0.006}, {0.16, 0.02},
                                {0.07, 0.015}, {0.19, 0.0}, {0.11, 0.03}};
  const pvi::PositionLength size = [](std::uint64_t) { return 0.1; };
  std::size_t settled = 0, pairs = 0, tried = 0;
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    for (unsigned seed = 0; seed < 3; ++seed) {
      ThinLoop l = thin_loop(150, cases[ci].width, cases[ci].jitter, 7 * seed + static_cast<unsigned>(ci));
      pvi::GivenUpLoop memo;
      std::uint32_t head = l.head;
      std::mt19937 rng(seed);
      for (int cut = 0; cut < 24; ++cut) {
        // The memo is made again, as the driver makes it, when the window could not settle a loop.
        if (!memo.held() && !(full_step_gives_up(l, head) &&
                              memo.record(l.mesh, l.store, head, 0.1,
                                          pvi::RowFrame(l.store, l.store.walk(head), l.mesh.points, size))))
          break;
        const std::vector<std::uint32_t> loop = memo.loop();
        // Mostly the split the search finds (as the driver cuts), now and then one a few entries off.
        const auto found = pvi::find_split(l.store, l.mesh.points, loop[0], 0.1, false);
        if (!found) break;
        std::size_t s = std::find(loop.begin(), loop.end(), found->first) - loop.begin();
        std::size_t c = std::find(loop.begin(), loop.end(), found->second) - loop.begin();
        if (!(s + 8 < c)) break;
        if (rng() % 4 == 0) {
          s += rng() % 3;
          c -= rng() % 3;
        }
        std::vector<pv::FrontTask> stack;
        pvi::split_loop(l.store, loop[s], loop[c], stack);
        head = loop[s];
        ASSERT_TRUE(memo.split_made(loop[s], loop[c]));
        ++tried;
        if (!memo.gives_up_again(l.mesh, l.store)) continue;
        ++settled;
        EXPECT_TRUE(full_step_gives_up(l, head)) << "case " << ci << " seed " << seed << " cut " << cut;
        const pv::NearFront near(l.store, l.mesh.points, 0.1, pym::ProximityGrid::box_around(l.mesh.points, 1.0),
                                 true);
        memo.follow_pairs(l.mesh, l.store, near);
        if (const auto seam = memo.seam(l.mesh, l.store, near); seam.settled) {
          const auto full = pvi::find_seam(l.store, l.mesh.points, head, 0.1, false);
          ASSERT_EQ(seam.found, full.has_value());
          if (full) {
            EXPECT_EQ(seam.pair, *full);
            break;
          }
        }
        if (const auto split = memo.split(l.mesh, l.store, near); split.settled) {
          ++pairs;
          const auto full = pvi::find_split(l.store, l.mesh.points, head, 0.1, false);
          ASSERT_EQ(split.found, full.has_value());
          if (full) {
            EXPECT_EQ(split.pair, *full);
          }
        }
      }
    }
  }
  EXPECT_GT(settled, tried / 2);  // the window settles most loops
  EXPECT_GT(pairs, 20u);
}

// The sum's sign is claimed only when a float sum of the same terms in any order has it.
TEST(BoundedSum, ClaimsASignOnlyWhenEveryOrderOfSummingHasIt) {
  struct Case {
    std::vector<double> terms;
    int sign;
  };
  const std::vector<Case> cases{
      {{1, 2, 3}, 1},
      {{-1, -1e-20}, -1},
      {{1e16, 1, -1e16}, 0},   // 0 or 2 by order
      {{1, -1}, 0},            // exactly 0
      {{3, -2.9999999999999996}, 0},  // 4.4e-16: within the rounding of a sum of magnitude 6
      {{1e308, 1e308, -1e308}, 0},    // overflows in one order
      {{0.5, NAN}, 0},
      {std::vector<double>(1000, 1e-3), 1},
  };
  for (const Case& c : cases) {
    pvi::BoundedSum s;
    for (const double t : c.terms) s.add(t, 0.0, std::fabs(t), 1);
    EXPECT_EQ(s.sign(), c.sign) << c.terms.size() << " terms from " << c.terms[0];
  }
  // Taking parts off: what is left of 5 + 1e-3 − 5 is 1e-3, within the rounding of terms of 10.
  pvi::BoundedSum s;
  s.add(5, 0.0, 5, 1);
  s.add(1e-3, 0.0, 1e-3, 1);
  EXPECT_EQ(s.sign(), 1);
  s.take(5, 0.0, 1);
  s.add(-2e-3, 0.0, 2e-3, 1);
  EXPECT_EQ(s.sign(), -1);
  s.take(-1e-3, 0.0, 1);
  EXPECT_EQ(s.sign(), 0);
}

// A kept front grid told which entries changed answers as a grid made afresh.
TEST(NearFront, RefreshedForTheTouchedEntriesAnswersAsAFreshGrid) {
  pv::FrontStore store;
  std::vector<Point2> points;
  std::vector<std::uint32_t> ids;
  for (int k = 0; k < 40; ++k) {
    points.push_back({0.25 * k, (k % 2) * 0.1});
    ids.push_back(static_cast<std::uint32_t>(k));
  }
  const std::uint32_t head = store.add_loop(ids);
  const pym::ProximityGrid::Box window{{-1, -1}, {11, 1}};
  pv::NearFront kept(store, points, 0.25, window, true);
  // Cut the loop at entries 10 and 20 (as a split does) and drop the stretch between them.
  std::vector<std::uint32_t> touched{10, 20};
  for (std::uint32_t e = 11; e < 20; ++e) {
    store.entries[e].alive = 0;
    touched.push_back(e);
  }
  store.entries[10].next = 20;
  store.entries[20].prev = 10;
  (void)head;
  kept.refresh(points, touched);
  const pv::NearFront fresh(store, points, 0.25, window);
  std::size_t met = 0;
  for (int k = 0; k < 44; ++k) {
    const Point2 p{0.25 * k - 0.3, -0.05}, q{0.25 * k + 0.1, 0.15};
    std::vector<std::uint32_t> a, b;
    kept.any_in_box(p, q, [&](std::uint32_t e) {
      a.push_back(e);
      return false;
    });
    fresh.any_in_box(p, q, [&](std::uint32_t e) {
      b.push_back(e);
      return false;
    });
    // Both may name more entries than those near; the live ones whose segment meets the box count.
    const auto meets = [&](std::uint32_t e) {
      const pv::FrontEntry& x = store.entries[e];
      if (x.alive != 1) return false;
      const Point2 &u = points[x.node], &v = points[store.entries[x.next].node];
      return std::max(u[0], v[0]) >= p[0] && std::min(u[0], v[0]) <= q[0] && std::max(u[1], v[1]) >= p[1] &&
             std::min(u[1], v[1]) <= q[1];
    };
    for (auto* v : {&a, &b}) {
      v->erase(std::remove_if(v->begin(), v->end(), [&](std::uint32_t e) { return !meets(e); }), v->end());
      std::sort(v->begin(), v->end());
      v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    met += b.size();
    EXPECT_EQ(a, b) << "query " << k;
  }
  EXPECT_GT(met, 60u);
}

}  // namespace
