// The uniform bucket grid: cells of coordinates, bucket contents and order under both storages,
// cell visits; the plane's grid over segments and points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "meshing/bucket_grid.hpp"

namespace {

using pym::BucketGrid;
using pym::Point2;
using pym::ProximityGrid;
using pym::BucketStorage;
using pym::GridAxis;
using Ids = std::vector<std::uint32_t>;
using Keys = std::vector<std::uint64_t>;
using Points = std::vector<Point2>;

TEST(BucketGrid, AxisCellsAreClampedWithNaNInTheFirst) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  // Four cells of width 0.5 from 1, and the same axis as two cells per unit length.
  for (const GridAxis axis : {GridAxis{1.0, 0.5, 4, false}, GridAxis{1.0, 2.0, 4, true}}) {
    struct Case {
      double x;
      std::uint64_t cell;
    };
    const Case cases[] = {{1.0, 0}, {1.49, 0}, {1.5, 1}, {2.0, 2},  // a boundary belongs to the higher cell
                          {2.99, 3}, {3.0, 3}, {1e300, 3}, {inf, 3}, {0.9, 0}, {-inf, 0}, {nan, 0}};
    for (const Case& c : cases) EXPECT_EQ(axis.cell(c.x), c.cell) << c.x << " per length " << axis.per_length;
  }
  // A flat axis sized by cells per length (0 per length): every coordinate in its one cell.
  const GridAxis flat{2.0, 0.0, 1, true};
  for (const double x : {2.0, -5.0, inf, nan}) EXPECT_EQ(flat.cell(x), 0u) << x;
}

// The ids each cell should hold: the items covering it, in item order.
std::vector<Ids> expected_buckets(std::uint64_t cells, const std::vector<Keys>& covered) {
  std::vector<Ids> out(cells);
  for (std::uint32_t i = 0; i < covered.size(); ++i)
    for (const std::uint64_t k : covered[i]) out[k].push_back(1000 + i);
  return out;
}

using Boxes = std::vector<std::array<std::uint64_t, 6>>;  // first and last cell per axis

// Fills g (7 x 5 x 3 cells) with the boxes as items 1000, 1001, … and checks every bucket.
void check_boxes(BucketGrid<3>& g, const Boxes& boxes) {
  std::vector<Keys> covered;
  for (const auto& b : boxes) {
    covered.emplace_back();
    for (auto z = b[2]; z <= b[5]; ++z)
      for (auto y = b[1]; y <= b[4]; ++y)
        for (auto x = b[0]; x <= b[3]; ++x) covered.back().push_back(x + 7 * y + 35 * z);
  }
  g.fill_boxes(
      boxes.size(),
      [&](std::size_t i, BucketGrid<3>::Cell& lo, BucketGrid<3>::Cell& hi) {
        lo = {boxes[i][0], boxes[i][1], boxes[i][2]};
        hi = {boxes[i][3], boxes[i][4], boxes[i][5]};
      },
      [](std::size_t i) { return static_cast<std::uint32_t>(1000 + i); });
  const std::vector<Ids> want = expected_buckets(105, covered);
  for (std::uint64_t k = 0; k < 105; ++k) ASSERT_EQ(Ids(g.bucket(k).begin(), g.bucket(k).end()), want[k]) << k;
  std::size_t stored = 0;
  for (const Keys& c : covered) stored += c.size();
  EXPECT_EQ(g.stored(), stored);
}

TEST(BucketGrid, BucketsHoldTheirItemsInItemOrderUnderBothStorages) {
  // 7 x 5 x 3 cells of width 1; items stored as 1000 + item.
  const std::array<GridAxis, 3> axes{GridAxis{0.0, 1.0, 7}, GridAxis{0.0, 1.0, 5}, GridAxis{0.0, 1.0, 3}};
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-1.0, 8.0);
  // Points, many per cell, some beyond the grid.
  std::vector<std::array<double, 3>> points(2000);
  for (auto& p : points) p = {u(rng), u(rng) * 0.6, u(rng) * 0.4};
  // Boxes over up to 3 cells per axis; and few boxes over many cells (the sparse table grows past
  // its first size).
  Boxes boxes(300);
  std::uniform_int_distribution<std::uint64_t> start(0, 4), length(0, 2);
  for (auto& b : boxes) {
    b = {start(rng), start(rng) % 5, start(rng) % 3, 0, 0, 0};
    for (int a = 0; a < 3; ++a) b[3 + a] = std::min<std::uint64_t>(b[a] + length(rng), axes[a].count - 1);
  }
  const Boxes wide = {{0, 0, 0, 6, 4, 2}, {2, 1, 1, 5, 3, 2}, {6, 4, 2, 6, 4, 2}};
  for (const BucketStorage storage : {BucketStorage::dense, BucketStorage::sparse}) {
    SCOPED_TRACE(storage == BucketStorage::dense ? "dense" : "sparse");
    BucketGrid<3> g(axes, storage);
    std::vector<Keys> covered;
    for (const auto& p : points) {
      const std::uint64_t at[3] = {axes[0].cell(p[0]), axes[1].cell(p[1]), axes[2].cell(p[2])};
      covered.push_back({at[0] + 7 * at[1] + 35 * at[2]});
    }
    g.fill_points(
        points.size(), [&](std::size_t i) { return g.key_of(points[i].data()); },
        [](std::size_t i) { return static_cast<std::uint32_t>(1000 + i); });
    const std::vector<Ids> want = expected_buckets(105, covered);
    for (std::uint64_t k = 0; k < 105; ++k) ASSERT_EQ(Ids(g.bucket(k).begin(), g.bucket(k).end()), want[k]) << k;
    EXPECT_EQ(g.stored(), points.size());
    check_boxes(g, boxes);
    check_boxes(g, wide);
  }
}

TEST(BucketGrid, RefillsLeaveNothingOfTheFormerContent) {
  // Fills one after another, empty ones among them (an empty fill must clear, and a fill after
  // it must not count on a table left from before); each must read as the same fill on a new grid.
  const std::array<GridAxis, 2> axes{GridAxis{0.0, 1.0, 4}, GridAxis{0.0, 1.0, 3}};
  using Pts = std::vector<std::array<double, 2>>;
  const Pts a = {{0.5, 0.5}, {3.5, 2.5}, {0.2, 0.1}, {1.5, 1.5}, {3.9, 2.9}};
  const Pts b = {{2.5, 0.5}, {0.5, 2.5}};
  const Boxes boxes = {{0, 0, 0, 3, 2, 0}, {1, 1, 0, 2, 1, 0}};
  const auto fill = [](BucketGrid<2>& g, const Pts& p) {
    g.fill_points(
        p.size(), [&](std::size_t i) { return g.key_of(p[i].data()); },
        [](std::size_t i) { return static_cast<std::uint32_t>(i); });
  };
  const auto fill_boxes = [](BucketGrid<2>& g, const Boxes& bs) {
    g.fill_boxes(
        bs.size(),
        [&](std::size_t i, BucketGrid<2>::Cell& lo, BucketGrid<2>::Cell& hi) {
          lo = {bs[i][0], bs[i][1]};
          hi = {bs[i][3], bs[i][4]};
        },
        [](std::size_t i) { return static_cast<std::uint32_t>(i); });
  };
  const auto contents = [](const BucketGrid<2>& g) {
    std::vector<Ids> out;
    for (std::uint64_t k = 0; k < 12; ++k) out.emplace_back(g.bucket(k).begin(), g.bucket(k).end());
    return out;
  };
  // A step: points (a, b, none) or the boxes.
  enum Step { kA, kB, kNone, kBoxes, kNoBoxes };
  const std::vector<std::vector<Step>> sequences = {
      {kA, kNone, kB}, {kNone, kA, kA}, {kA, kB, kNone}, {kBoxes, kNone, kA}, {kA, kNoBoxes, kBoxes}, {kNone, kNone, kB}};
  for (const BucketStorage storage : {BucketStorage::dense, BucketStorage::sparse}) {
    EXPECT_EQ(contents(BucketGrid<2>(axes, storage)), std::vector<Ids>(12)) << "new grid";
    for (std::size_t s = 0; s < sequences.size(); ++s) {
      SCOPED_TRACE(::testing::Message() << (storage == BucketStorage::dense ? "dense" : "sparse") << " sequence " << s);
      BucketGrid<2> g(axes, storage);
      for (const Step step : sequences[s]) {
        BucketGrid<2> fresh(axes, storage);
        for (BucketGrid<2>* x : {&g, &fresh}) {
          if (step == kA) fill(*x, a);
          if (step == kB) fill(*x, b);
          if (step == kNone) fill(*x, {});
          if (step == kBoxes) fill_boxes(*x, boxes);
          if (step == kNoBoxes) fill_boxes(*x, {});
        }
        ASSERT_EQ(contents(g), contents(fresh)) << "step " << step;
        EXPECT_EQ(g.stored(), fresh.stored());
      }
    }
  }
}

TEST(BucketGrid, VisitsRunAxisZeroFastestAndStopWhenAsked) {
  BucketGrid<3> g({GridAxis{0.0, 1.0, 4}, GridAxis{0.0, 1.0, 3}, GridAxis{0.0, 1.0, 2}});
  const auto visited = [&](std::array<std::uint64_t, 3> lo, std::array<std::uint64_t, 3> hi, std::size_t stop) {
    Keys out;
    const bool stopped = g.visit_cells(lo.data(), hi.data(), [&](std::uint64_t k) {
      out.push_back(k);
      return out.size() == stop;
    });
    EXPECT_EQ(stopped, stop != 0 && out.size() == stop);  // stop 0: never
    return out;
  };
  EXPECT_EQ(visited({1, 1, 0}, {2, 2, 1}, 0), (Keys{5, 6, 9, 10, 17, 18, 21, 22}));
  EXPECT_EQ(visited({1, 1, 0}, {2, 2, 1}, 3), (Keys{5, 6, 9}));
  EXPECT_EQ(visited({3, 2, 1}, {3, 2, 1}, 0), (Keys{23}));
  EXPECT_EQ(visited({2, 0, 0}, {1, 2, 1}, 0), Keys{});  // hi below lo: nothing
  // Near a point: the reach is clamped into the grid on every side.
  Keys near;
  const double x[3] = {0.2, 2.5, 5.0};
  g.visit_near(x, 0.9, [&](std::uint64_t k) {
    near.push_back(k);
    return false;
  });
  EXPECT_EQ(near, (Keys{16, 17, 20, 21}));
}

TEST(BucketGrid, CellCountsBeyondAddressingAreSparseOnly) {
  // Three axes of 2^32 cells: 2^96 cells, which no dense grid holds; the sparse grid's cell
  // numbers wrap, so (0, 0, 1) shares the bucket of (0, 0, 0), and a query reads both (a superset).
  const GridAxis wide{0.0, 1.0, std::uint64_t{1} << 32};
  EXPECT_THROW(BucketGrid<3>({wide, wide, wide}), pym::Panic);
  BucketGrid<3> g({wide, wide, wide}, BucketStorage::sparse);
  const std::vector<std::array<double, 3>> p = {{0, 0, 0}, {0, 0, 1}, {5, 6, 7}, {1e12, 1e12, 1e12}};
  g.fill_points(
      p.size(), [&](std::size_t i) { return g.key_of(p[i].data()); },
      [](std::size_t i) { return static_cast<std::uint32_t>(i); });
  const auto ids = [&](std::size_t i) {
    const auto b = g.bucket(g.key_of(p[i].data()));
    return Ids(b.begin(), b.end());
  };
  EXPECT_EQ(ids(0), (Ids{0, 1}));
  EXPECT_EQ(ids(1), (Ids{0, 1}));
  EXPECT_EQ(ids(2), (Ids{2}));
  EXPECT_EQ(ids(3), (Ids{3}));  // clamped into the last cell of every axis
  const double empty[3] = {9, 9, 9};
  EXPECT_TRUE(g.bucket(g.key_of(empty)).empty());
}

TEST(BucketGrid, RunTimeAxesMatchTheFixedOnes) {
  // The same points in a grid of fixed dimension and in one that takes its axes at run time.
  const std::array<GridAxis, 2> axes{GridAxis{-1.0, 0.25, 9}, GridAxis{0.0, 3.0, 5, true}};
  BucketGrid<2> fixed(axes);
  BucketGrid<> any(std::vector<GridAxis>(axes.begin(), axes.end()));
  EXPECT_EQ(any.dim(), 2u);
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-1.5, 2.0);
  std::vector<std::array<double, 2>> p(500);
  for (auto& x : p) x = {u(rng), u(rng)};
  const auto id = [](std::size_t i) { return static_cast<std::uint32_t>(i); };
  fixed.fill_points(p.size(), [&](std::size_t i) { return fixed.key_of(p[i].data()); }, id);
  any.fill_points(p.size(), [&](std::size_t i) { return any.key_of(p[i].data()); }, id);
  ASSERT_EQ(any.cell_count(), 45u);
  for (std::uint64_t k = 0; k < 45; ++k) {
    const auto a = fixed.bucket(k), b = any.bucket(k);
    EXPECT_EQ(Ids(a.begin(), a.end()), Ids(b.begin(), b.end())) << k;
  }
  EXPECT_THROW(any.bucket(45), pym::Panic);
}

TEST(BucketGrid, ManyRunTimeAxesVisitLikeTheFixedOnes) {
  // Run-time grids of few axes and of many take different cell arrays; both must visit as a grid
  // of fixed dimension does.
  const auto check = [](auto fixed_dim) {
    constexpr std::size_t D = decltype(fixed_dim)::value;
    SCOPED_TRACE(::testing::Message() << D << " axes");
    std::array<GridAxis, D> axes;
    for (std::size_t a = 0; a < D; ++a) axes[a] = GridAxis{-0.5 * a, 1.0, 3 + a % 2};
    BucketGrid<D> fixed(axes);
    BucketGrid<> any(std::vector<GridAxis>(axes.begin(), axes.end()));
    std::mt19937 rng(static_cast<unsigned>(D));
    std::uniform_real_distribution<double> u(-1.0, 4.0);
    for (int q = 0; q < 40; ++q) {
      std::array<double, D> x, y;
      for (std::size_t a = 0; a < D; ++a) {
        x[a] = u(rng);
        y[a] = x[a] + 0.8 * u(rng);  // sometimes below x: no cell on that axis
      }
      const double reach = 0.3 * (q % 4);
      Keys a1, b1, a2, b2;
      const auto into = [](Keys& k, std::size_t stop) {
        return [&k, stop](std::uint64_t c) {
          k.push_back(c);
          return k.size() == stop;
        };
      };
      const std::size_t stop = q % 3 == 0 ? 5 : 0;  // some visits stopped early
      EXPECT_EQ(fixed.visit_near(x.data(), reach, into(a1, stop)), any.visit_near(x.data(), reach, into(b1, stop)));
      EXPECT_EQ(fixed.visit_box(x.data(), y.data(), into(a2, stop)), any.visit_box(x.data(), y.data(), into(b2, stop)));
      ASSERT_EQ(a1, b1) << q;
      ASSERT_EQ(a2, b2) << q;
    }
  };
  check(std::integral_constant<std::size_t, 3>{});
  check(std::integral_constant<std::size_t, 4>{});
  check(std::integral_constant<std::size_t, 5>{});
  check(std::integral_constant<std::size_t, 7>{});
}

// The plane's grid.

std::vector<Ids> buckets(const ProximityGrid& g) {
  std::vector<Ids> out;
  for (std::size_t c = 0; c < g.nx() * g.ny(); ++c) out.emplace_back(g.bucket(c).begin(), g.bucket(c).end());
  return out;
}

TEST(ProximityGrid, UnitSquarePolygon) {
  const Points sq = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const auto g = ProximityGrid::from_polygon(sq, 0.0);
  EXPECT_EQ(g.cell(), 0.5);
  EXPECT_EQ(g.nx(), 3u);
  EXPECT_EQ(g.ny(), 3u);
  EXPECT_EQ(buckets(g), (std::vector<Ids>{{0, 3}, {0}, {0, 1}, {3}, {}, {1}, {2, 3}, {2}, {1, 2}}));
  EXPECT_EQ(g.candidates_in_box({0, 0}, {1, 0}), (Ids{0, 1, 3}));
  EXPECT_EQ(g.cells_in_box({1, 1}, {0.6, 0.6}), (Ids{4, 5, 7, 8}));
  EXPECT_EQ(g.cells_in_box({0.5, 0.4}, {0.5, 0.4}), (Ids{1}));  // a boundary belongs to the higher cell
  // Outside the items' box: clamped to the border cells.
  EXPECT_EQ(g.candidates_in_box({5, 5}, {6, 7}), (Ids{1, 2}));
  EXPECT_EQ(g.candidates_in_box({-3, 0.5}, {-2, 0.6}), (Ids{3}));
}

TEST(ProximityGrid, EmptyAndSinglePointGrids) {
  struct Case {
    Points points;
    double min_cell;
    Point2 origin;
    double cell;
    std::size_t nx, ny;
  };
  const Case cases[] = {
      {{}, 1.0, {0, 0}, 1.0, 2, 2},
      {{}, 0.0, {0, 0}, 1e-300, 1, 1},
      {{{5, 5}}, 1.0, {5, 5}, 1.0, 2, 2},
  };
  for (const Case& c : cases) {
    const auto g = ProximityGrid::from_points(c.points, c.min_cell);
    EXPECT_EQ(g.origin(), c.origin);
    EXPECT_EQ(g.cell(), c.cell);
    EXPECT_EQ(g.nx(), c.nx);
    EXPECT_EQ(g.ny(), c.ny);
    EXPECT_EQ(g.candidates_in_box({-1e9, -1e9}, {1e9, 1e9}), c.points.empty() ? Ids{} : Ids{0});
    EXPECT_EQ(g.nearest_point(c.points, {5, 5}, 1e9), c.points.empty() ? std::nullopt : std::optional<std::uint32_t>(0));
  }
  EXPECT_EQ(ProximityGrid::from_points(Points{{5, 5}}, 1.0).bucket(0).size(), 1u);
}

TEST(ProximityGrid, NearestPointRadiusAndTies) {
  // Points 0 and 1 at distance 1 from (1, 1) in different cells; 2 and 3 at distance 0.5 in one cell.
  const Points pts = {{0, 1}, {2, 1}, {1, 4.5}, {1, 3.5}, {1, 1}};
  const auto g = ProximityGrid::from_points(pts, 1.0);
  EXPECT_EQ(g.nearest_point(pts, {1, 1}, 0.0), 4u);           // radius 0: the coinciding point only
  EXPECT_EQ(g.nearest_point(pts, {1.5, 1}, 0.0), std::nullopt);
  EXPECT_EQ(g.nearest_point(pts, {1, 2}, 1.0), 4u);           // exactly at the radius
  EXPECT_EQ(g.nearest_point(pts, {1, 2}, 0.999), std::nullopt);
  EXPECT_EQ(g.nearest_point(pts, {1, 0}, 1.0), 4u);
  const Points tie = {{0, 1}, {2, 1}};
  const auto t = ProximityGrid::from_points(tie, 1.0);
  EXPECT_EQ(t.nearest_point(tie, {1, 1}, 5.0), 1u);  // the later cell
  const Points same_cell = {{1, 4.5}, {1, 3.5}};
  const auto s = ProximityGrid::from_points(same_cell, 10.0);
  EXPECT_EQ(s.nearest_point(same_cell, {1, 4}, 5.0), 1u);  // one cell: the later id
  EXPECT_EQ(s.nearest_point(same_cell, {1, 4}, -1.0), std::nullopt);
}

TEST(ProximityGrid, CountsFromNonFiniteSizesAreSaturated) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const Points pts = {{0, 0}, {1, 1}, {3, 0}};
  for (const double min_cell : {inf, nan}) {
    for (const auto& g : {ProximityGrid::from_points(pts, min_cell), ProximityGrid::from_polygon(pts, min_cell)}) {
      EXPECT_GE(g.nx(), 1u);
      EXPECT_LE(g.nx(), pts.size() + 2);
      EXPECT_GE(g.ny(), 1u);
      EXPECT_LE(g.ny(), pts.size() + 2);
      EXPECT_EQ(g.candidates_in_box({0, 0}, {3, 1}), (Ids{0, 1, 2}));
    }
  }
  const auto g = ProximityGrid::from_points(pts, 0.0);
  EXPECT_EQ(g.nearest_point(pts, {2.9, 0}, inf), 2u);
  EXPECT_EQ(g.nearest_point(pts, {2.9, 0}, nan), std::nullopt);
  EXPECT_EQ(g.nearest_point(pts, {nan, inf}, 1.0), std::nullopt);
  EXPECT_EQ(g.column(inf), g.nx() - 1);
  EXPECT_EQ(g.column(-inf), 0u);
  EXPECT_EQ(g.column(nan), 0u);
}

bool boxes_meet(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  return std::min(a[0], b[0]) <= std::max(c[0], d[0]) && std::min(c[0], d[0]) <= std::max(a[0], b[0]) &&
         std::min(a[1], b[1]) <= std::max(c[1], d[1]) && std::min(c[1], d[1]) <= std::max(a[1], b[1]);
}

TEST(ProximityGrid, RandomQueriesAgreeWithBruteForce) {
  std::mt19937 rng(7);
  // Segments: the edges of a random polygon of 10^4 points, some long.
  std::uniform_real_distribution<double> coord(-50.0, 150.0);
  Points poly(10000);
  for (Point2& p : poly) p = {coord(rng), coord(rng) * 0.3};
  const auto g = ProximityGrid::from_polygon(poly, 0.0);
  EXPECT_LE(g.nx() * g.ny(), 5 * poly.size() + 16);
  for (int q = 0; q < 300; ++q) {
    const Point2 a{coord(rng), coord(rng) * 0.3}, b{a[0] + coord(rng) * 0.05, a[1] + coord(rng) * 0.02};
    const Ids got = g.candidates_in_box(a, b);
    ASSERT_TRUE(std::is_sorted(got.begin(), got.end()));
    ASSERT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    for (std::uint32_t i = 0; i < poly.size(); ++i) {
      if (boxes_meet(a, b, poly[i], poly[(i + 1) % poly.size()])) {
        ASSERT_TRUE(std::binary_search(got.begin(), got.end(), i)) << "edge " << i << " query " << q;
      }
    }
  }
  // Points on small integers, so that distances tie often.
  std::uniform_int_distribution<int> small(0, 60);
  Points pts(10000);
  for (Point2& p : pts) p = {double(small(rng)), double(small(rng)) * 0.5};
  const auto h = ProximityGrid::from_points(pts, 0.0);
  std::uniform_real_distribution<double> radius(0.0, 3.0);
  for (int q = 0; q < 2000; ++q) {
    const Point2 p{double(small(rng)) + 0.5 * (q % 3), double(small(rng)) * 0.5};
    const double r = q % 5 == 0 ? std::floor(radius(rng)) : radius(rng);
    // Brute force: the smallest distance within r; of equals, the later cell, then the later id.
    std::optional<std::uint32_t> want;
    std::tuple<double, std::size_t, std::uint32_t> best{};
    for (std::uint32_t i = 0; i < pts.size(); ++i) {
      const double dx = pts[i][0] - p[0], dy = pts[i][1] - p[1];
      const double d = std::sqrt(dx * dx + dy * dy);
      if (!(d <= r)) continue;
      const std::size_t cell = h.row(pts[i][1]) * h.nx() + h.column(pts[i][0]);
      const auto key = std::make_tuple(d, cell, i);
      if (!want || d < std::get<0>(best) ||
          (d == std::get<0>(best) && std::make_pair(cell, i) > std::make_pair(std::get<1>(best), std::get<2>(best)))) {
        want = i;
        best = key;
      }
    }
    ASSERT_EQ(h.nearest_point(pts, p, r), want) << "query " << q;
  }
}

}  // namespace
