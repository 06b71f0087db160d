#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "meshing/contour.hpp"
#include "meshing/paving/front.hpp"
#include "meshing/paving/pave_surface.hpp"
#include "meshing/paving/proximity.hpp"
#include "meshing/paving/row.hpp"
#include "meshing/paving/row_step.hpp"
#include "meshing/paving/seam.hpp"
#include "meshing/planar.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace {

using pym::Point2;
using pym::paving::internal::EntryPair;
using pym::paving::FrontStore;
using pym::paving::PavingMesh;
using pym::ProximityGrid;
using Points = std::vector<Point2>;
using Ids = std::vector<std::uint32_t>;

// A working mesh and a front: loops of free nodes added in order, the first one's head kept. A
// removed dummy loop comes first, so that entry indices are not loop positions.
struct Front {
  PavingMesh mesh;
  FrontStore store;
  std::uint32_t head = 0;
  Ids heads;

  explicit Front(const std::vector<Points>& loops, std::uint8_t movable = 1) {
    const Ids dummy(7, node({1e3, 1e3}, 0));
    store.remove_loop(store.add_loop(dummy));
    for (std::size_t l = 0; l < loops.size(); ++l) {
      Ids ids;
      for (const Point2& p : loops[l]) ids.push_back(node(p, movable));
      heads.push_back(store.add_loop(ids));
    }
    head = heads.front();
  }
  std::uint32_t node(const Point2& p, std::uint8_t movable) { return mesh.add_node(p, movable, 0); }
};

// A counter-clockwise rectangle [0, nx·e] × [0, ny·e] with edges of length e, from the origin.
Points rectangle(int nx, int ny, double e) {
  Points p;
  for (int i = 0; i < nx; ++i) p.push_back({e * i, 0});
  for (int j = 0; j < ny; ++j) p.push_back({e * nx, e * j});
  for (int i = nx; i > 0; --i) p.push_back({e * i, e * ny});
  for (int j = ny; j > 0; --j) p.push_back({0, e * j});
  return p;
}

// n points on a circle, counter-clockwise (clockwise when cw), each moved by up to `jitter`.
Points circle(std::size_t n, double radius, Point2 centre, bool cw = false, double jitter = 0.0) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> d(-jitter, jitter);
  Points p;
  for (std::size_t k = 0; k < n; ++k) {
    const double t = 2 * std::numbers::pi * static_cast<double>(cw ? n - k : k) / static_cast<double>(n);
    p.push_back({centre[0] + radius * std::cos(t) + d(rng), centre[1] + radius * std::sin(t) + d(rng)});
  }
  return p;
}

TEST(RowStep, RowHeightsFollowTheLocalSizes) {
  // A rectangle paved at size h; a frozen outline below it whose nearest point lies `gap` under
  // the bottom node at x = 10 h. The row above that node stands at the local size.
  struct Case {
    double h, gap, height;  // gap and height in units of h; gap < 0: no frozen outline
  };
  const Case cases[] = {
      {1.0, -1, 1.0},   {0.25, -1, 1.0}, {1.0, 2.6, 2.6 / 3}, {1.0, 0.8, 0.8},
      {1.0, 4.4, 1.1}, {1.0, 4.5, 0.9},  {2.0, 4.5, 0.9},    {1.0, 4.6, 1.0},
  };
  for (const Case& c : cases) {
    const double h = c.h;
    std::vector<Points> loops{rectangle(20, 10, h)};
    if (c.gap >= 0) loops.push_back({{10 * h, -c.gap * h}, {10.5 * h, -(c.gap + 2) * h}, {9.5 * h, -(c.gap + 2) * h}});
    Front f(loops);
    if (c.gap >= 0)
      for (const std::uint32_t e : f.store.walk(f.heads[1])) f.store.entries[e].frozen = 1;
    const std::size_t base = f.mesh.node_count();
    const auto r = pym::paving::internal::row_step(f.mesh, f.store, f.head, h, pym::FrontRelaxation::None);
    ASSERT_EQ(r.outcome, pym::paving::internal::RowOutcome::NewLoop) << "h " << h << " gap " << c.gap;
    std::vector<Point2> bottom;  // the new points of the bottom row
    for (std::size_t v = base; v < f.mesh.node_count(); ++v)
      if (f.mesh.points[v][1] < 1.5 * h) bottom.push_back(f.mesh.points[v]);
    std::sort(bottom.begin(), bottom.end());
    ASSERT_EQ(bottom.size(), 19u);
    const Point2& above = bottom[9];
    EXPECT_DOUBLE_EQ(above[0], 10 * h);
    EXPECT_NEAR(above[1], c.height * h, 1e-12 * h) << "h " << h << " gap " << c.gap;
    if (c.gap < 0) {  // a straight front: every point of the row at height h, above its node
      for (std::size_t k = 0; k < bottom.size(); ++k) {
        EXPECT_NEAR(bottom[k][0], h * static_cast<double>(k + 1), 1e-12 * h);
        EXPECT_NEAR(bottom[k][1], h, 1e-12 * h);
      }
    }
  }
}

TEST(RowStep, ARefusedPositionIsLoweredAndItsNeighboursLess) {
  // Position 0 turns by 30° onto a short edge: its cell folds at full height (its new point leans
  // past the next one) and is convex once position 0 stands at 0.55 h and positions 1 and n − 1 at 0.8 h.
  const double c30 = std::cos(std::numbers::pi / 6), top = 3.5 + c30;
  Points loop{{0, 0}, {0.25, 0}};
  for (int i = 1; i <= 6; ++i) loop.push_back({0.25 + i, 0});
  for (int j = 1; j <= 4; ++j) loop.push_back({6.25, top * j / 4});
  for (int k = 1; k <= 7; ++k) loop.push_back({6.25 - k * (7.75 + c30 - 0.25) / 8, top});
  for (const double y : {top, top - 1, top - 2}) loop.push_back({-0.5 - c30, y});
  loop.push_back({-0.5 - c30, 0.5 + c30});
  loop.push_back({-c30, 0.5});
  const std::size_t n = loop.size();
  Front f({loop});
  const auto full = pym::paving::internal::generate_row(
      f.store, f.head, f.mesh.points, [](std::uint64_t) { return 1.0; }, [](std::uint64_t) { return 1.0; });
  ASSERT_EQ(std::get<std::vector<std::uint64_t>>(full), (std::vector<std::uint64_t>{0}));

  const std::size_t base = f.mesh.node_count();
  ASSERT_EQ(pym::paving::internal::row_step(f.mesh, f.store, f.head, 1.0, pym::FrontRelaxation::None).outcome,
            pym::paving::internal::RowOutcome::NewLoop);
  const auto has_new_node_at = [&](const Point2& p) {
    for (std::size_t v = base; v < f.mesh.node_count(); ++v)
      if (std::hypot(f.mesh.points[v][0] - p[0], f.mesh.points[v][1] - p[1]) < 1e-12) return true;
    return false;
  };
  const double c75 = std::cos(5 * std::numbers::pi / 12), s75 = std::sin(5 * std::numbers::pi / 12);
  const double c45 = std::sqrt(0.5);
  EXPECT_TRUE(has_new_node_at({0.55 * c75, 0.55 * s75}));  // position 0: 0.55 h on its bisector
  EXPECT_TRUE(has_new_node_at({0.25, 0.8}));                // position 1: 0.8 h
  EXPECT_TRUE(has_new_node_at({loop[n - 1][0] + 0.8 * c45, loop[n - 1][1] + 0.8 * c45}));  // n − 1: 0.8 h
  EXPECT_TRUE(has_new_node_at({2.25, 1.0}));                // the others at h
}

TEST(RelaxNewLoop, FreeRelaxationNeverPullsALoopBackOntoItsRow) {
  // A row laid around a hole (clockwise) and inside a disc (counter-clockwise), relaxed "free" or
  // not at all. Around the hole the averaging would draw the new loop back towards the hole; the
  // hole's loop stays at least as wide as the row left it, while the disc's may move inward.
  struct Case {
    bool hole;
    const char* what;
  };
  for (const Case c : {Case{true, "hole"}, Case{false, "disc"}}) {
    double area[2];
    for (const pym::FrontRelaxation relax : {pym::FrontRelaxation::Free, pym::FrontRelaxation::None}) {
      std::vector<Points> loops{circle(24, 2.0, {0, 0}, c.hole)};
      if (c.hole) loops.push_back(rectangle(4, 4, 4.0));  // a frame far off, around it
      if (c.hole) for (Point2& p : loops[1]) p = {p[0] - 8, p[1] - 8};
      Front f(loops);
      const auto r = pym::paving::internal::row_step(f.mesh, f.store, f.head, 0.5, relax);
      ASSERT_EQ(r.outcome, pym::paving::internal::RowOutcome::NewLoop) << c.what;
      area[relax == pym::FrontRelaxation::Free ? 0 : 1] =
          std::abs(pym::polygon_signed_area(f.store.entry_positions(f.mesh.points, f.store.walk(r.head))));
    }
    if (c.hole) {
      EXPECT_GE(area[0], area[1]) << "the relaxed loop around the hole came back towards it";
    } else {
      EXPECT_LT(area[0], area[1] * 0.999) << "the relaxed loop inside the disc stayed where the row put it";
    }
  }
}

// A contour domain of the given loops (outer first, holes after), node ids in order.
pym::mesh_ops::ContourDomain domain_of(const std::vector<Points>& loops) {
  pym::mesh_ops::ContourDomain domain;
  std::uint32_t id = 0;
  for (std::size_t l = 0; l < loops.size(); ++l) {
    pym::mesh_ops::ContourLoop c;
    for (const Point2& q : loops[l]) {
      c.nodes.push_back(id++);
      c.points.push_back(q);
    }
    if (l == 0) domain.outer = std::move(c); else domain.holes.push_back(std::move(c));
  }
  return domain;
}

double cell_area(const pym::paving::internal::PavedMesh& m, std::span<const std::uint32_t> cell) {
  Points p;
  for (const std::uint32_t v : cell) p.push_back(m.points[v]);
  return pym::polygon_signed_area(p);
}

TEST(PaveDomain, RowsOfASquareAreOneSizeHigh) {
  // 20 × 20 unit segments: without relaxation, or relaxing along the rows only, every row stands
  // one size high and the square comes out as its 400 unit cells.
  for (const auto relax : {pym::FrontRelaxation::None, pym::FrontRelaxation::Along}) {
    pym::paving::PaveOptions options;
    options.relax = relax;
    const auto m = pym::paving::internal::pave_domain(domain_of({rectangle(20, 20, 1.0)}), options, {}, "op");
    EXPECT_EQ(m.quads.size(), 400u);
    EXPECT_TRUE(m.triangles.empty());
    for (const auto& q : m.quads) EXPECT_NEAR(cell_area(m, q), 1.0, 1e-9);
  }
}

TEST(PaveDomain, ThePlateWithTwoHolesGetsNoSliverCells) {
  // A 4 × 2 plate with two round holes, about 100 segments: once the rows around each hole were
  // pulled back after every row and the mesh held thousands of cells of no area.
  const double h = (12.0 + 2 * std::numbers::pi) / 100;
  Points outer;
  for (int i = 0; i < 22; ++i) outer.push_back({4.0 * i / 22, 0});
  for (int i = 0; i < 11; ++i) outer.push_back({4.0, 2.0 * i / 11});
  for (int i = 22; i > 0; --i) outer.push_back({4.0 * i / 22, 2.0});
  for (int i = 11; i > 0; --i) outer.push_back({0, 2.0 * i / 11});
  const auto domain = domain_of({outer, circle(17, 0.5, {1.0, 1.0}, true), circle(17, 0.5, {3.0, 1.0}, true)});
  pym::paving::PaveOptions options;
  options.size = h;
  const pym::paving::internal::PavedMesh m = pym::paving::internal::pave_domain(domain, options, {}, "op");
  double smallest = std::numeric_limits<double>::infinity();
  for (const auto& q : m.quads) smallest = std::min(smallest, cell_area(m, q));
  for (const auto& t : m.triangles) smallest = std::min(smallest, cell_area(m, t));
  EXPECT_GT(smallest, 1e-2 * h * h);
  const double area = 8.0 - 2 * pym::polygon_signed_area(circle(17, 0.5, {0, 0}));
  EXPECT_LT(static_cast<double>(m.quads.size() + m.triangles.size()), 2 * area / (h * h));
}

TEST(PaveDomain, RowsThatKeepGivingUpOnAFineCircleStopSplittingEarly) {
  // A circle of 1000 even segments: rows give up at once on the fine first paving, and every
  // chord cutting a quadrangle off ties, so splits once went on from the head a quarter of the
  // way round, each after a full give-up and seam search (slow, quadratic).
  pym::paving::PaveOptions options;
  pym::paving::internal::splits_made = 0;
  const auto m = pym::paving::internal::pave_domain(domain_of({circle(1000, 1.0, {0, 0})}), options, {}, "op");
  EXPECT_LT(pym::paving::internal::splits_made.load(), 60u);
  EXPECT_GT(m.quads.size(), 1000u);
}

TEST(NearFront, AnswersAsTheWholeFrontInsideAndOutsideItsWindow) {
  // Two squares 10 apart, the window around the first: boxes inside it and boxes reaching the
  // second square find the segments the whole front's grid finds.
  Front f({rectangle(2, 2, 1.0), [] {
             Points p = rectangle(2, 2, 1.0);
             for (Point2& q : p) q = {q[0] + 10, q[1]};
             return p;
           }()});
  const Points first = f.store.entry_positions(f.mesh.points, f.store.walk(f.heads[0]));
  const pym::paving::NearFront near(f.store, f.mesh.points, 0.5, ProximityGrid::box_around(first, 0.5));
  const ProximityGrid all = pym::paving::front_grid(f.store, f.mesh.points, 0.5);
  const std::vector<std::array<Point2, 2>> boxes{
      {Point2{0.2, 0.2}, Point2{0.8, 0.4}}, {Point2{-0.5, -0.5}, Point2{1.5, 1.5}},
      {Point2{10.2, 0.2}, Point2{10.4, 0.4}}, {Point2{0.5, 0.5}, Point2{10.5, 0.5}}};
  for (const auto& [p, q] : boxes) {
    std::vector<std::uint32_t> got, want;
    near.any_in_box(p, q, [&](std::uint32_t e) {
      got.push_back(e);
      return false;
    });
    std::sort(got.begin(), got.end());
    got.erase(std::unique(got.begin(), got.end()), got.end());
    // The exact test the callers make: a segment whose box meets the query box.
    for (const std::uint32_t e : all.candidates_in_box(p, q)) {
      const Point2& a = f.mesh.points[f.store.at(e).node];
      const Point2& b = f.mesh.points[f.store.at(f.store.at(e).next).node];
      const bool meets = std::min(a[0], b[0]) <= std::max(p[0], q[0]) && std::min(p[0], q[0]) <= std::max(a[0], b[0]) &&
                         std::min(a[1], b[1]) <= std::max(p[1], q[1]) && std::min(p[1], q[1]) <= std::max(a[1], b[1]);
      if (meets) {
        EXPECT_TRUE(std::binary_search(got.begin(), got.end(), e)) << "entry " << e;
      }
    }
    EXPECT_FALSE(got.empty());
  }
}

TEST(NearFront, KeptOneFollowsTheFrontThroughSplitsMovesRemovalsAndNewLoops) {
  // After each change and a refresh, every live segment whose box meets a query box is found, and
  // no dead entry is: a split, a moved node, a removed loop, a few new entries and then many (past
  // the count that makes the grid again), with boxes inside and across the window.
  Front f({rectangle(8, 4, 1.0), [] {
             Points p = rectangle(3, 3, 1.0);
             for (Point2& q : p) q = {q[0] + 2, q[1] + 0.5};
             return p;
           }()});
  pym::paving::NearFront near(f.store, f.mesh.points, 0.5, ProximityGrid::Box{{-1, -1}, {9, 5}}, true);
  std::mt19937 rng(72);
  std::uniform_real_distribution<double> x(-2, 11), y(-2, 7), w(0, 3);
  const auto check = [&](const char* after) {
    near.refresh(f.mesh.points);
    for (int k = 0; k < 200; ++k) {
      const Point2 p{x(rng), y(rng)}, q{p[0] + w(rng), p[1] + w(rng)};
      std::vector<std::uint8_t> got(f.store.entries.size(), 0);
      near.any_in_box(p, q, [&](std::uint32_t e) {
        EXPECT_EQ(f.store.at(e).alive, 1) << after << ": dead entry " << e;
        got[e] = 1;
        return false;
      });
      for (std::uint32_t e = 0; e < f.store.entries.size(); ++e) {
        const auto& x = f.store.entries[e];
        if (x.alive != 1) continue;
        const Point2& a = f.mesh.points[x.node];
        const Point2& b = f.mesh.points[f.store.at(x.next).node];
        const bool meets = std::min(a[0], b[0]) <= q[0] && p[0] <= std::max(a[0], b[0]) &&
                           std::min(a[1], b[1]) <= q[1] && p[1] <= std::max(a[1], b[1]);
        if (meets) {
          EXPECT_TRUE(got[e]) << after << ": missed entry " << e << " for box " << k;
        }
      }
    }
  };
  const Ids outer = f.store.walk(f.heads[0]);
  std::vector<pym::paving::FrontTask> made;
  pym::paving::internal::split_loop(f.store, outer[2], outer[12], made);
  check("split");
  f.mesh.points[f.store.at(outer[5]).node] = {4.5, 2.5};
  check("moved node");
  f.store.remove_loop(f.heads[1]);
  check("removed loop");
  Ids few;
  for (const Point2& p : {Point2{6, 1}, Point2{7, 1}, Point2{7, 2}}) few.push_back(f.node(p, 1));
  f.store.add_loop(few);
  check("three new entries");
  Ids many;
  for (const Point2& p : rectangle(20, 20, 0.5)) many.push_back(f.node({p[0] - 1, p[1] - 1}, 1));
  f.store.add_loop(many);
  check("many new entries");
}

// find_seam and find_split as written out pair by pair over the whole store, as references
// (distances ranked rank_rounded with `rounded`).
double ranked_distance(const Point2& p, const Point2& q, bool rounded) {
  const double d = std::hypot(p[0] - q[0], p[1] - q[1]);
  return rounded ? pym::rank_rounded(d) : d;
}

std::optional<EntryPair> seam_over_every_pair(const FrontStore& store, const Points& points, std::uint32_t head,
                                              double size, bool all_quad, bool rounded) {
  const Ids loop = store.walk(head);
  const std::size_t n = loop.size();
  const ProximityGrid grid = pym::paving::front_grid(store, points, size);
  const double r = 0.72 * size;
  std::optional<std::tuple<double, std::uint32_t, std::uint32_t>> best;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t h = loop[k];
    for (std::uint32_t w = 0; w < store.entries.size(); ++w) {
      const auto& eh = store.at(h);
      const auto& ew = store.at(w);
      if (!ew.alive || w == h || w == eh.next || ew.next == h || ew.node == eh.node) continue;
      const double d = ranked_distance(points[eh.node], points[ew.node], rounded);
      if (!(d < r)) continue;
      if (const auto it = std::find(loop.begin(), loop.end(), w); it != loop.end()) {
        const std::size_t gap = (static_cast<std::size_t>(it - loop.begin()) + n - k) % n;
        if (gap < 2 || gap > n - 2 || (all_quad && gap % 2 == 1)) continue;
      }
      if (!pym::paving::internal::link_is_admissible(store, points, grid, h, w)) continue;
      const auto cand = std::make_tuple(d, std::min(h, w), std::max(h, w));
      if (!best || cand < *best) best = cand;
    }
  }
  if (!best) return std::nullopt;
  return EntryPair{std::get<1>(*best), std::get<2>(*best)};
}

std::optional<EntryPair> split_over_every_pair(const FrontStore& store, const Points& points, std::uint32_t head,
                                               double size, bool all_quad, bool rounded) {
  const Ids loop = store.walk(head);
  const std::size_t n = loop.size();
  const ProximityGrid grid = pym::paving::front_grid(store, points, size);
  for (int k = 0; k < 4; ++k) {
    const double r = size * (1 << k);
    std::vector<std::tuple<double, std::size_t, std::size_t>> cands;
    for (std::size_t s = 0; s < n; ++s) {
      for (std::size_t c = 0; c < n; ++c) {
        const std::size_t gap = (c + n - s) % n;
        if (gap < 3 || n - gap < 3 || (all_quad && gap % 2 == 0)) continue;
        const Point2& p = points[store.at(loop[s]).node];
        const Point2& q = points[store.at(loop[c]).node];
        const double d = ranked_distance(p, q, rounded);
        if (d < r) cands.emplace_back(d, s, c);
      }
    }
    std::stable_sort(cands.begin(), cands.end());
    for (std::size_t t = 0; t < std::min<std::size_t>(cands.size(), 8); ++t) {
      const auto [d, s, c] = cands[t];
      if (pym::paving::internal::link_is_admissible(store, points, grid, loop[s], loop[c])) return EntryPair{loop[s], loop[c]};
    }
  }
  return std::nullopt;
}

TEST(FindSeam, ChoosesWhatAnExhaustiveSearchChooses) {
  // Fronts where the best pair is near, far, across loops, or among pairs all closer than the
  // search radius (a loop shrunk far below the size).
  const std::vector<std::vector<Points>> fronts{
      {circle(40, 0.02, {0, 0})},
      {circle(120, 0.05, {3, 1}, false, 0.004)},
      {circle(64, 1.2, {0, 0}), circle(12, 0.3, {0.45, 0}, true)},
      {circle(50, 0.6, {0, 0}, false, 0.05), circle(30, 0.2, {2, 0})},
      {rectangle(12, 1, 0.5)},
      {rectangle(30, 2, 0.1), rectangle(3, 3, 0.1)},
  };
  int found = 0;
  for (std::size_t f = 0; f < fronts.size(); ++f) {
    Front front(fronts[f]);
    for (const double size : {0.3, 1.0}) {
      for (const bool all_quad : {false, true}) {
        for (const bool rounded : {false, true}) {
          const std::string what = "front " + std::to_string(f) + " size " + std::to_string(size) + " all_quad " +
                                   std::to_string(all_quad) + " rounded " + std::to_string(rounded);
          const auto want = seam_over_every_pair(front.store, front.mesh.points, front.head, size, all_quad, rounded);
          EXPECT_EQ(pym::paving::internal::find_seam(front.store, front.mesh.points, front.head, size, all_quad, rounded),
                    want)
              << what;
          found += want.has_value();
          const auto split = split_over_every_pair(front.store, front.mesh.points, front.head, size, all_quad, rounded);
          EXPECT_EQ(
              pym::paving::internal::find_split(front.store, front.mesh.points, front.head, size, all_quad, rounded),
              split)
              << what;
          // One search of the split's reach serves the seam, then the split, as the driver uses it;
          // with the pairs up to the size kept from the first ring, or not.
          for (const bool keep : {false, true}) {
            pym::paving::internal::LoopSearch search(front.store, front.mesh.points, front.head, 8 * size, rounded);
            if (keep) search.keep_pairs_within(size);
            EXPECT_EQ(pym::paving::internal::find_seam(search, size, all_quad), want) << what << " keep " << keep;
            EXPECT_EQ(pym::paving::internal::find_split(search, size, all_quad), split) << what << " keep " << keep;
          }
        }
      }
    }
  }
  EXPECT_GE(found, 24);  // most cases do have a seam
}

TEST(FindSeam, TiesGoToTheLowerEntriesAndTheRadiusIsExclusive) {
  // A strip of 10 nodes: positions 0-4 along y = 0, 5-9 back along y = height; the cross pairs of
  // positions (1, 8), (2, 7), (3, 6) all lie `height` apart. The freed slots of a removed loop are
  // taken first, last freed first, so those pairs are the entries (5, 8), (4, 7) and (0, 3).
  // With `rise`, the top nodes climb by it per unit of x: the pair of entries (5, 8) is the
  // nearest, by less than the distances' rounding for 1e-12 (a tie when they are ranked rounded).
  struct Case {
    double height;
    bool all_quad;
    std::optional<EntryPair> want;
    double rise = 0;
    bool rounded = true;
  };
  const Case cases[] = {
      {0.5, false, EntryPair{0, 3}},
      {0.5, true, std::nullopt},  // odd gaps only
      {0.72, false, std::nullopt},  // exactly 0.72 × size
      {0.72, false, std::nullopt, 0, false},
      {0.7199999999, false, std::nullopt},  // within the rounding of the distances
      {0.7199999999, false, EntryPair{0, 3}, 0, false},
      {0.7199, false, EntryPair{0, 3}},
      {0.5, false, EntryPair{0, 3}, 1e-12},
      {0.5, false, EntryPair{5, 8}, 1e-12, false},
      {0.5, false, EntryPair{5, 8}, 1e-3},
  };
  for (const Case& c : cases) {
    Points strip;
    for (int i = 0; i < 5; ++i) strip.push_back({double(i), 0});
    for (int i = 4; i >= 0; --i) strip.push_back({double(i), c.height + c.rise * i});
    Front f({strip});
    EXPECT_EQ(f.store.walk(f.head), (Ids{6, 5, 4, 3, 2, 1, 0, 7, 8, 9}));
    EXPECT_EQ(pym::paving::internal::find_seam(f.store, f.mesh.points, f.head, 1.0, c.all_quad, c.rounded), c.want)
        << c.height << " rise " << c.rise << " rounded " << c.rounded;
  }
}

}  // namespace
