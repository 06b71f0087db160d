/*
 * Compares the lattice-laying part of the paver with plain reference versions and with
 * hand-counted layouts. The pieces tested fit together: an orientation and a set of lines give
 * cells, masks decide which cells are kept, and the outline of the kept cells is cancelled against
 * the contour to leave the loops still to be paved. Random tests set the library routines against
 * slow loops written here, some of them to the last bit. Contours run counter-clockwise and holes
 * clockwise, and contour nodes enter the mesh before grid nodes, so node ids tell the two apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "meshing/paving/grid.hpp"
#include "meshing/paving/grid2.hpp"
#include "meshing/paving/seam.hpp"
#include "meshing/planar.hpp"
#include "test_support.hpp"

namespace {

using pym::Point2;
using pym::ProximityGrid;
using pym::mesh_ops::ContourDomain;
using pym::mesh_ops::ContourLoop;
using namespace pym::paving;
using namespace pym::paving::internal;
using Ids = std::vector<std::uint32_t>;
constexpr double kPi = std::numbers::pi;

// The corners in order, each side cut into `pieces` equal edges (0: edges of length about 1).
std::vector<Point2> polygon(const std::vector<Point2>& corners, int pieces = 1) {
  std::vector<Point2> out;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const Point2& a = corners[i];
    const Point2& b = corners[(i + 1) % corners.size()];
    // With `pieces` 0 a side gets its rounded length in edges: 3 long gives 3. A side shorter than
    // 0.5 would round to none and drop even its start corner, so that mode needs sides of 0.5 or
    // more.
    const int n = pieces ? pieces : static_cast<int>(std::round(std::hypot(b[0] - a[0], b[1] - a[1])));
    for (int k = 0; k < n; ++k)
      out.push_back({a[0] + (b[0] - a[0]) * k / n, a[1] + (b[1] - a[1]) * k / n});
  }
  return out;
}

std::vector<Point2> rectangle(double x0, double y0, double w, double h, int pieces = 1) {
  return polygon({{x0, y0}, {x0 + w, y0}, {x0 + w, y0 + h}, {x0, y0 + h}}, pieces);
}

// Sides cut at a fixed step: a rectangle laid out for a grid of that step.
std::vector<Point2> lattice_rectangle(double x0, double y0, int nx, int ny, double step = 1.0) {
  // Each of the four loops leaves out the corner that the next begins with, giving 2 · (nx + ny)
  // nodes with no repeat. On a 6 × 4 lattice the bottom holds nodes 0 to 5, the right side 6 to 9,
  // and the top starts at 10 = (6, 4), so node 13 is (3, 4).
  std::vector<Point2> p;
  for (int i = 0; i < nx; ++i) p.push_back({x0 + i * step, y0});
  for (int j = 0; j < ny; ++j) p.push_back({x0 + nx * step, y0 + j * step});
  for (int i = nx; i > 0; --i) p.push_back({x0 + i * step, y0 + ny * step});
  for (int j = ny; j > 0; --j) p.push_back({x0, y0 + j * step});
  return p;
}

std::vector<Point2> reversed(std::vector<Point2> p) {
  std::reverse(p.begin(), p.end());
  return p;
}

std::vector<Point2> turned(const std::vector<Point2>& p, double theta) {
  std::vector<Point2> out;
  for (const Point2& q : p)
    out.push_back({std::cos(theta) * q[0] - std::sin(theta) * q[1], std::sin(theta) * q[0] + std::cos(theta) * q[1]});
  return out;
}

ContourLoop as_loop(const std::vector<Point2>& pts, std::uint32_t first_id = 0) {
  ContourLoop l;
  for (std::size_t k = 0; k < pts.size(); ++k) l.nodes.push_back(first_id + static_cast<std::uint32_t>(k));
  l.points = pts;
  return l;
}

// A domain entered into a working mesh as the driver does: contour nodes first.
struct Domain {
  ContourDomain domain;
  PavingMesh mesh;
  std::vector<Ids> loops;
  Domain(const std::vector<Point2>& outer, const std::vector<std::vector<Point2>>& holes = {}) {
    domain.outer = as_loop(outer);
    std::uint32_t next = static_cast<std::uint32_t>(outer.size());
    for (const auto& h : holes) {
      domain.holes.push_back(as_loop(h, next));
      next += static_cast<std::uint32_t>(h.size());
    }
    for (const ContourLoop* l : all()) {
      Ids ids;
      // The ids must be worked out before the loop is added, because adding it raises
      // `node_count`. For an empty mesh and a loop of 32 they are 0 to 31, the same as the contour
      // ids.
      for (std::size_t k = 0; k < l->nodes.size(); ++k) ids.push_back(static_cast<std::uint32_t>(mesh.node_count() + k));
      mesh.add_contour_loop(l->nodes, l->points);
      loops.push_back(ids);
    }
  }
  std::vector<const ContourLoop*> all() const {
    std::vector<const ContourLoop*> out{&domain.outer};
    for (const auto& h : domain.holes) out.push_back(&h);
    return out;
  }
  std::vector<FrontLoop> grid_core(double size, std::uint64_t band = 0) {
    return build_grid_core(mesh, loops, build_tensor_grid(domain, size, "grid_surface"), size, band, {});
  }
  std::vector<FrontLoop> grid2_core(double size, std::uint64_t band = 0) {
    return build_grid2_core(mesh, domain, loops, size, band, {}, "grid_surface2");
  }
  Point2 at(std::uint32_t v) const { return mesh.points[v]; }
};

ContourDomain domain_of(const std::vector<Point2>& outer) { return {as_loop(outer), {}}; }

// ---- Orientation -------------------------------------------------------------------------------

// The rule written plainly: every edge against every candidate, lengths summed in direction order.
double orientation_by_scan(const std::vector<Point2>& p) {
  // Pairs of folded angle and length. A square grid looks the same after a quarter turn, so
  // directions are reduced to [0, π/2).
  std::vector<std::pair<double, double>> d;
  double total = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double dx = p[(i + 1) % p.size()][0] - p[i][0], dy = p[(i + 1) % p.size()][1] - p[i][1];
    if (dx * dx + dy * dy == 0) continue;
    double a = std::fmod(std::atan2(dy, dx), kPi / 2);
    // `fmod` keeps the sign of the angle, so −0.1 has to be lifted to 1.47.
    if (a < 0) a += kPi / 2;
    d.push_back({a, std::sqrt(dx * dx + dy * dy)});
    total += std::sqrt(dx * dx + dy * dy);
  }
  // The order in which lengths are summed decides the last bits, and the result is compared with
  // `EXPECT_EQ`. A stable sort keeps edges of equal angle in contour order.
  std::stable_sort(d.begin(), d.end(), [](auto& x, auto& y) { return x.first < y.first; });
  const auto aligned = [&](double t) {
    double s = 0;
    for (const auto& [a, l] : d) {
      double r = std::fmod(a - t, kPi / 2);
      if (r < 0) r += kPi / 2;
      // The difference wraps at a quarter turn, so an angle just below the candidate shows up near
      // π/2 and needs the second test.
      if (r <= 0.017 || r >= kPi / 2 - 0.017) s += l;
    }
    return s;
  };
  // Length already along the axes. A candidate must beat the best so far strictly, which makes the
  // smaller of two equal angles win.
  const double a0 = aligned(0);
  double best = 0, best_length = a0;
  for (const auto& [a, l] : d)
    if (aligned(a) > best_length) best = a, best_length = aligned(a);
  // Two ways back to the axes: the best direction gathers less than a fifth of the perimeter, or
  // gains at most 2 % of it. For parallelogram sides 1 and 1.03 the perimeter is 4.06 and the gain
  // 2.06 − 2 = 0.06, below 0.0812, so the answer is 0; with 1.05 the gain 0.1 exceeds 0.082 and
  // the tilt 0.5 is taken.
  return (0.2 * total > best_length || best_length <= a0 + 0.02 * total) ? 0.0 : best;
}

// Parallelogram with sides of length a along 0 and of length b along angle t.
std::vector<Point2> parallelogram(double a, double b, double t) {
  return {{0, 0}, {a, 0}, {a + b * std::cos(t), b * std::sin(t)}, {b * std::cos(t), b * std::sin(t)}};
}

TEST(GridOrientation, Table) {
  struct Case {
    const char* name;
    std::vector<Point2> loop;
    double theta;
  };
  std::vector<Point2> hexagon{{0, 0}};  // two directions, 0.3 and 0.6, of the same length
  for (const double t : {0.3, 0.6, 0.3 + kPi, 0.6 + kPi})
    hexagon.push_back({hexagon.back()[0] + 2 * std::cos(t), hexagon.back()[1] + 2 * std::sin(t)});
  // The four steps cancel in pairs and end at the start, so the last point would repeat the first,
  // but for rounding.
  hexagon.pop_back();
  std::vector<Point2> circle;
  // The 64 edges fold onto 16 angles, so a direction gathers 4 of them, a sixteenth of the
  // perimeter and well under the needed fifth.
  for (int k = 0; k < 64; ++k) circle.push_back({std::cos(2 * kPi * k / 64), std::sin(2 * kPi * k / 64)});
  const Case cases[] = {
      {"axis rectangle", rectangle(0, 0, 6, 4, 3), 0.0},
      {"rectangle turned by 30 degrees", turned(rectangle(0, 0, 6, 4, 3), kPi / 6), kPi / 6},
      {"rectangle turned by -30 degrees", turned(rectangle(0, 0, 6, 4), -kPi / 6), kPi / 3},
      {"a circle", circle, 0.0},
      {"tilted by 0.01 stays on the axes", turned(rectangle(0, 0, 3, 2), 0.01), 0.0},
      {"tilted by -0.01 stays on the axes", turned(rectangle(0, 0, 3, 2), -0.01), 0.0},
      {"gain of under 2 percent", parallelogram(1, 1.03, 0.5), 0.0},
      {"gain of over 2 percent", parallelogram(1, 1.05, 0.5), 0.5},
      {"equal lengths keep the smaller angle", hexagon, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(grid_orientation(domain_of(c.loop)), c.theta, 1e-12);
    EXPECT_EQ(grid_orientation(domain_of(c.loop)), orientation_by_scan(c.loop));
  }
}

TEST(GridOrientation, MatchesThePlainScanOnRandomContours) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int trial = 0; trial < 200; ++trial) {
    // A jittered polygon around a random direction, many edges within the alignment window.
    const double t = std::abs(u(rng)) * kPi / 2;
    std::vector<Point2> p;
    const int n = 8 + trial % 40;
    for (int k = 0; k < n; ++k) {
      const double phi = 2 * kPi * k / n;
      const double r = 1 + 0.3 * u(rng);
      p.push_back({r * std::cos(phi), r * std::sin(phi)});
    }
    if (trial % 2) p = turned(rectangle(0, 0, 1 + std::abs(u(rng)), 1, 5), t);
    // Moving the nodes by up to 1e-3 spreads the equal angles of a straight side into many
    // slightly different ones, each a candidate with its own window.
    for (Point2& q : p) q = {q[0] + 1e-3 * u(rng), q[1] + 1e-3 * u(rng)};
    ASSERT_EQ(grid_orientation(domain_of(p)), orientation_by_scan(p)) << "trial " << trial;
  }
}

// The grid of grid_surface2 turns with the contour: by its dominant edge direction, or by its
// principal axis when no direction gathers a fifth of the perimeter.
TEST(GridOrientation, TheContourOrientationTurnsWithTheContour) {
  std::vector<Point2> blob;
  for (int k = 0; k < 60; ++k) {
    const double phi = 2 * kPi * (k + 0.3 * std::sin(1.7 * k)) / 60, r = 1 + 0.05 * std::sin(4.1 * k);
    blob.push_back({2.0 * r * std::cos(phi), 0.7 * r * std::sin(phi)});
  }
  const auto quarter = [](double a) {
    const double r = std::fmod(a, kPi / 2);
    return r < 0 ? r + kPi / 2 : r;
  };
  // Angles apart by less than 1e-9 on the quarter turn.
  const auto near = [&](double a, double b) {
    // A difference that should be 0 may come out as −1e-16 and then fold to just under π/2, so
    // closeness to either end counts.
    const double d = quarter(a - b);
    return d < 1e-9 || kPi / 2 - d < 1e-9;
  };
  for (const auto& [name, p] : {std::pair<std::string, std::vector<Point2>>{"rectangle", rectangle(0, 0, 3, 2, 4)},
                                {"blob", blob}}) {
    SCOPED_TRACE(name);
    const double at_rest = contour_orientation(domain_of(p));
    for (const double t : {0.01, 0.3, 1.0, 2.0, -0.7}) {
      SCOPED_TRACE(t);
      EXPECT_TRUE(near(contour_orientation(domain_of(turned(p, t))), at_rest + t));
    }
  }
  // The rectangle keeps its own axes; the blob's major axis lies near x.
  EXPECT_EQ(contour_orientation(domain_of(rectangle(0, 0, 3, 2, 4))), 0.0);
  const double blob_axis = contour_orientation(domain_of(blob));
  // The same folding puts a slight negative tilt near π/2, hence the smaller of the two distances.
  EXPECT_LT(std::min(blob_axis, kPi / 2 - blob_axis), 0.05);
  // A small tilt that grid_surface ignores is followed.
  EXPECT_EQ(grid_orientation(domain_of(turned(rectangle(0, 0, 3, 2), 0.01))), 0.0);
  EXPECT_NEAR(contour_orientation(domain_of(turned(rectangle(0, 0, 3, 2), 0.01))), 0.01, 1e-12);
}

TEST(GridOrientation, ANearlyIsotropicContourKeepsTheAxes) {
  // A regular polygon: no edge direction gathers a fifth of the perimeter and its second moments
  // are equal but for rounding, which must not pick the grid's direction.
  for (const double scale : {1e-30, 1.0, 3.7, 1e30}) {
    // Four of the 40 edges share a folded direction, a tenth of the perimeter, so the choice falls
    // to the principal axis. Scales from 1e-30 to 1e30 show that the test for equal moments cannot
    // rest on a fixed threshold.
    std::vector<Point2> ring;
    for (int k = 0; k < 40; ++k)
      ring.push_back({scale * std::cos(2 * kPi * k / 40), scale * std::sin(2 * kPi * k / 40)});
    EXPECT_EQ(contour_orientation(domain_of(ring)), 0.0) << scale;
  }
}

TEST(OwnFrame, TurnedShiftedAndScaledContoursGetTheSamePoints) {
  // An L of unit cells with its centroid on a diagonal of its box, a rectangle whose one odd node
  // breaks its symmetry, and a lopsided blob without aligned sides.
  std::vector<Point2> blob;
  for (int k = 0; k < 30; ++k) {
    const double a = 2 * kPi * k / 30;
    blob.push_back({2 * std::cos(a) + 0.3 * std::cos(2 * a), std::sin(a) + 0.2 * std::sin(3 * a)});
  }
  std::vector<Point2> stepped = rectangle(0, 0, 6, 3, 0);
  // Position 9 is the corner (6, 3) of the 18-node walk, so the extra node lies on the right side
  // just below it and leaves an edge of 3.7e-6.
  stepped.insert(stepped.begin() + 9, Point2{6, 3 - 3.7e-6});
  const std::vector<std::pair<std::string, std::vector<Point2>>> shapes{
      {"L", polygon({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 0)}, {"stepped", stepped}, {"blob", blob}};
  // A quarter turn by swapping and negating coordinates is exact, unlike `turned`, whose sines and
  // cosines round.
  const auto quarter = [](const std::vector<Point2>& p) {
    std::vector<Point2> out;
    for (const Point2& q : p) out.push_back({-q[1], q[0]});
    return out;
  };
  const auto moved = [](std::vector<Point2> p, double scale, double dx, double dy) {
    for (Point2& q : p) q = {scale * q[0] + dx, scale * q[1] + dy};
    return p;
  };
  constexpr double kStep = 1.0 / 1099511627776.0;  // the frame's rounding
  for (const auto& [name, p] : shapes) {
    SCOPED_TRACE(name);
    const auto rest = own_frame(domain_of(p));
    ASSERT_TRUE(rest.has_value());
    // Back from the frame: where the points were.
    for (std::size_t k = 0; k < p.size(); ++k) {
      const Point2 q = rest->from_own(rest->domain.outer.points[k]);
      EXPECT_NEAR(q[0], p[k][0], 1e-11);
      EXPECT_NEAR(q[1], p[k][1], 1e-11);
    }
    const std::vector<std::vector<Point2>> others{quarter(p), quarter(quarter(p)), quarter(quarter(quarter(p))),
                                                  turned(p, 0.3), turned(p, 2.05), turned(p, -0.7),
                                                  moved(turned(p, 1.1), 3.7e-3, 5.0, -2.0)};
    for (std::size_t o = 0; o < others.size(); ++o) {
      SCOPED_TRACE(o);
      const auto f = own_frame(domain_of(others[o]));
      ASSERT_TRUE(f.has_value());
      ASSERT_EQ(f->domain.outer.points.size(), p.size());
      double worst = 0;
      for (std::size_t k = 0; k < p.size(); ++k)
        for (int a = 0; a < 2; ++a)
          worst = std::max(worst, std::abs(f->domain.outer.points[k][a] - rest->domain.outer.points[k][a]));
      // Four steps of 2⁻⁴⁰ are about 3.6e-12 in the units of the frame, far below what a different
      // choice of axes or origin would cause.
      EXPECT_LE(worst, 4 * kStep);
    }
  }
}

TEST(OwnFrame, ContoursTheRoundingWouldSpoilAreLeftInTheirFrame) {
  std::vector<Point2> tiny = rectangle(0, 0, 6, 3, 0);
  tiny.insert(tiny.begin() + 1, Point2{1e-9, 0});  // an edge of 3e-10 of the half-extent
  EXPECT_FALSE(own_frame(domain_of(tiny)).has_value());
  std::vector<Point2> small = rectangle(0, 0, 6, 3, 0);
  // A hundred times longer, about 3e-8 of the half-extent, and the frame is accepted.
  small.insert(small.begin() + 1, Point2{1e-7, 0});
  EXPECT_TRUE(own_frame(domain_of(small)).has_value());
}

// ---- Lines --------------------------------------------------------------------------------------

TEST(GridLines, MergingKeepsClustersWithinHalfASizeOfTheirRunningMean) {
  EXPECT_EQ(merge_close_lines({0.0, 0.4}, 0.5), (std::vector<double>{0.2}));  // one line at the mean
  // 0.8 − 0.2 > 0.5 starts a new cluster; 0.65 − 0.2 ≤ 0.5 joins the first two
  EXPECT_EQ(merge_close_lines({0.0, 0.4, 0.8}, 0.5), (std::vector<double>{0.2, 0.8}));
  EXPECT_EQ(merge_close_lines({0.0, 0.4, 0.65}, 0.5), (std::vector<double>{(0.0 + 0.4 + 0.65) / 3}));
  EXPECT_EQ(merge_close_lines({3.0, 0.0, 1.0}, 0.5), (std::vector<double>{0.0, 1.0, 3.0}));  // sorted first
  EXPECT_TRUE(merge_close_lines({}, 0.5).empty());
}

AxisRun run_of(std::vector<double> along) { return {std::move(along), 0.0, EdgeClass::XAligned}; }

TEST(GridLines, GapsTakeTheirBestSpanningSideOrEqualCells) {
  struct Case {
    const char* name;
    std::vector<double> lines;
    std::vector<AxisRun> runs;
    std::vector<double> out;
  };
  // All with a size of 1. A gap of 0.4 rounds to no cells but still gets one. The side {0, 1.4,
  // 2.8} stops 0.2 short of 3, so it is stretched by 3 / 2.8 and 1.4 becomes 1.5, while the one
  // that stops 0.3 short is ignored and its gap is cut evenly.
  const Case cases[] = {
      {"no side: round(g / size) equal cells", {0, 3}, {}, {0, 1, 2, 3}},
      {"a gap under half a size is one cell", {0, 0.4}, {}, {0, 0.4}},
      {"a side spanning the gap gives its nodes", {0, 3}, {run_of({0, 0.5, 1.5, 3})}, {0, 0.5, 1.5, 3}},
      {"steps of 2.5 sizes do not span", {0, 5}, {run_of({0, 2.5, 5})}, {0, 1, 2, 3, 4, 5}},
      {"ending 0.3 size short does not span", {0, 3}, {run_of({0, 1.2, 2.7})}, {0, 1, 2, 3}},
      {"ending 0.2 size short spans, stretched", {0, 3}, {run_of({0, 1.4, 2.8})}, {0, 1.5, 3}},
      {"the side with the cell nearest the size wins", {0, 4},
       {run_of({0, 2, 4}), run_of({0, 1, 2, 3, 4})}, {0, 1, 2, 3, 4}},
      {"equal scores: the first side listed", {0, 2}, {run_of({0, 0.8, 2}), run_of({0, 1.2, 2})}, {0, 0.8, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = subdivide_gaps(c.lines, c.runs, 1.0);
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.out[k], 1e-12);
  }
  std::vector<double> many(5000);
  // Gap by gap each of these would stay one cell, 4999 in all. Past 4096 lines the inner ones give
  // way to an even cut of the whole 1499.7 span.
  for (std::size_t k = 0; k < many.size(); ++k) many[k] = static_cast<double>(k) * 0.3;  // over 4096 lines
  const auto even = subdivide_gaps(many, {}, 1.0);
  EXPECT_EQ(even.size(), 1501u);  // round(1499.7) cells from the first line to the last
  EXPECT_EQ(even.front(), 0.0);
  EXPECT_DOUBLE_EQ(even.back(), many.back());
}

TEST(GridLines, RunsFollowTheAxisClassesAcrossTheFirstNode) {
  // Starts mid-way along the bottom side: the bottom run is not cut at node 0.
  const std::vector<Point2> p{{2, 0}, {4, 0}, {4, 2}, {0, 2}, {0, 0}, {1, 0}};
  const auto runs = axis_runs(p);
  // Right, top, left, bottom: the bottom comes last because its run is complete just when the walk
  // has passed node 0, giving x = 0, 1, 2, 4 from nodes 4, 5, 0 and 1.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].edge_class, EdgeClass::YAligned);
  EXPECT_EQ(runs[0].along, (std::vector<double>{0, 2}));
  EXPECT_EQ(runs[0].cross, 4);
  EXPECT_EQ(runs[1].along, (std::vector<double>{0, 4}));  // the top, reversed to ascend
  EXPECT_EQ(runs[3].edge_class, EdgeClass::XAligned);
  EXPECT_EQ(runs[3].along, (std::vector<double>{0, 1, 2, 4}));
  EXPECT_EQ(runs[3].cross, 0);
  EXPECT_TRUE(axis_runs(std::vector<Point2>{{0, 0}, {2, 1}, {1, 2}}).empty());  // all oblique
}

TEST(GridLines, LaidOutRectanglesGiveTheirNodeLattice) {
  for (const double theta : {0.0, kPi / 6}) {
    SCOPED_TRACE(theta);
    const auto setup = build_tensor_grid(domain_of(turned(lattice_rectangle(0, 0, 6, 4), theta)), 1.0, "grid_surface");
    EXPECT_EQ(setup.frame.identity(), theta == 0.0);
    ASSERT_EQ(setup.grid.x_lines.size(), 7u);
    ASSERT_EQ(setup.grid.y_lines.size(), 5u);
    for (std::size_t k = 1; k < 7; ++k) EXPECT_NEAR(setup.grid.x_lines[k] - setup.grid.x_lines[k - 1], 1.0, 1e-12);
    for (std::size_t k = 1; k < 5; ++k) EXPECT_NEAR(setup.grid.y_lines[k] - setup.grid.y_lines[k - 1], 1.0, 1e-12);
  }
  const auto plain = build_tensor_grid(domain_of(lattice_rectangle(0, 0, 6, 4)), 1.0, "grid_surface");
  EXPECT_EQ(plain.grid.x_lines, (std::vector<double>{0, 1, 2, 3, 4, 5, 6}));  // copied, not rotated
  // Thinner than half a size: a single y line, hence no grid.
  EXPECT_EQ(build_tensor_grid(domain_of(rectangle(0, 0, 6, 0.3)), 1.0, "grid_surface").grid.y_lines.size(), 1u);
}

TEST(GridLines, ATinySizeIsRefusedBeforeAnyLineIsBuilt) {
  using pym::testing::error_of;
  // 10 / 1e-4 is 100,000 cells a side, 1e10 in all, against a limit of 2³¹. At 1e-300 the product
  // overflows to infinity, which must be refused as well and not turned into an integer. At 0.001
  // the 1e8 cells are under the limit.
  EXPECT_EQ(error_of([] { build_tensor_grid(domain_of(rectangle(0, 0, 10, 10)), 1e-4, "grid_surface"); }),
            "grid_surface: the grid would hold about 10000000000 cells, more than 2147483648");
  EXPECT_EQ(error_of([] { build_tensor_grid(domain_of(rectangle(0, 0, 10, 10)), 1e-300, "grid_surface"); }),
            "grid_surface: the grid would hold about inf cells, more than 2147483648");
  EXPECT_EQ(error_of([] { build_tensor_grid(domain_of(rectangle(0, 0, 10, 10)), 0.001, "grid_surface"); }), "");
}

// ---- Pruning, outline, band loops -------------------------------------------------------------

CellMask mask_of(const std::vector<std::string>& rows) {  // top row first, '#' kept
  CellMask m;
  // Mask rows run upwards from y = 0, so the strings are read from the last to the first. The test
  // `r-- > 0` lets an unsigned index reach 0 and stop.
  for (std::size_t r = rows.size(); r-- > 0;)
    for (const char ch : rows[r]) m.push_back(ch == '#');
  return m;
}

// The pruning rule run plainly: full passes until one changes nothing.
void prune_by_passes(CellMask& m, std::size_t nx, std::size_t ny) {
  // Left of column 0 `x - 1` wraps to a huge value, fails `x < nx` and counts as not kept; the
  // same holds below row 0.
  const auto kept = [&](std::size_t x, std::size_t y) { return x < nx && y < ny && m[y * nx + x]; };
  for (bool changed = true; changed;) {
    changed = false;
    // A cell with at most one kept side neighbour goes. Removal is in place, so a strip may
    // unravel within one pass or take several, depending on which end is open.
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t x = 0; x < nx; ++x)
        if (m[y * nx + x] && kept(x + 1, y) + kept(x - 1, y) + kept(x, y + 1) + kept(x, y - 1) <= 1)
          m[y * nx + x] = 0, changed = true;
    for (std::size_t y = 0; y + 1 < ny; ++y)
      for (std::size_t x = 0; x + 1 < nx; ++x) {
        // In a 2 × 2 window with just two diagonal cells kept, the lower one goes: the left for a
        // rising diagonal, the right for a falling one. Otherwise the two parts would touch at a
        // single vertex and the outline would pass it twice.
        const bool ll = kept(x, y), lr = kept(x + 1, y), ul = kept(x, y + 1), ur = kept(x + 1, y + 1);
        if (ll && ur && !lr && !ul) m[y * nx + x] = 0, changed = true;
        else if (lr && ul && !ll && !ur) m[y * nx + x + 1] = 0, changed = true;
      }
  }
}

TEST(PruneCoreMask, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> in, out;
  };
  // In the L case the lower-left block first loses (1, 1), which touches (2, 2) across a corner.
  // That leaves (0, 0), (1, 0) and (0, 1); the two ends have one neighbour each and go, then (0,
  // 0) has none. The closed ring survives because each of its cells has two neighbours.
  const Case cases[] = {
      {"a single cell", {"...", ".#.", "..."}, {"...", "...", "..."}},
      {"a straight strip", {"#####"}, {"....."}},
      {"a 2 x 2 block stays", {"##", "##"}, {"##", "##"}},
      {"three cells of a window stay", {"###", "###", "##."}, {"###", "###", "##."}},
      {"blocks meeting on the main diagonal: the lower-left cell goes",
       {"...###", "...###", "...###", "###...", "###...", "###..."},
       {"...###", "...###", "...###", "##....", "###...", "###..."}},
      {"blocks meeting on the other diagonal: the lower-right cell goes",
       {"###...", "###...", "###...", "...###", "...###", "...###"},
       {"###...", "###...", "###...", "....##", "...###", "...###"}},
      {"two-cell blocks left as an L are then eaten", {"..##", "..##", "##..", "##.."}, {"..##", "..##", "....", "...."}},
      {"a one-cell corridor with open ends is eaten", {"##......", "##......", ".#######"}, {"##......", "##......", "........"}},
      {"a closed one-cell ring survives", {"###", "#.#", "###"}, {"###", "#.#", "###"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CellMask m = mask_of(c.in);
    prune_core_mask(m, c.in[0].size(), c.in.size());
    EXPECT_EQ(m, mask_of(c.out));
  }
}

TEST(PruneCoreMask, MatchesFullPassesOnRandomMasks) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t nx = 1 + rng() % 30, ny = 1 + rng() % 30;
    const unsigned density = 40 + rng() % 50;
    CellMask m(nx * ny);
    for (auto& b : m) b = rng() % 100 < density;
    CellMask want = m;
    // The library version may take cells in another order, yet has to reach the same final mask.
    prune_by_passes(want, nx, ny);
    prune_core_mask(m, nx, ny);
    ASSERT_EQ(m, want) << "trial " << trial;
  }
}

// Vertex (ix, iy) as node 1000·ix + iy.
NodeMap numbered(std::size_t nx, std::size_t ny) {
  NodeMap n(nx + 1, ny + 1);
  for (std::size_t x = 0; x <= nx; ++x)
    for (std::size_t y = 0; y <= ny; ++y) n.set(x, y, static_cast<std::uint32_t>(1000 * x + y));
  return n;
}

TEST(CoreOutline, BlocksAndHoles) {
  const auto block = core_outline_loops(mask_of({"##", "##"}), 2, 2, numbered(2, 2));
  ASSERT_EQ(block.size(), 1u);
  // Clockwise around kept cells keeps the band on the left of the walk, as a counter-clockwise
  // contour keeps the domain on its left. That shared convention is what lets opposite edges
  // cancel in the band loops.
  EXPECT_EQ(block[0], (Ids{0, 1, 2, 1002, 2002, 2001, 2000, 1000}));  // clockwise from (0, 0)
  const auto holed = core_outline_loops(mask_of({"###", "#.#", "###"}), 3, 3, numbered(3, 3));
  ASSERT_EQ(holed.size(), 2u);
  EXPECT_EQ(holed[0].size(), 12u);
  EXPECT_EQ(holed[1], (Ids{1001, 2001, 2002, 1002}));  // the hole, counter-clockwise
  EXPECT_TRUE(core_outline_loops(mask_of({"..", ".."}), 2, 2, numbered(2, 2)).empty());
}

TEST(BandLoops, Table) {
  const Ids square{5, 3, 8, 1};
  // The reversed walk has 3 → 5 for 5 → 3 and so on: core edges that cover the contour cancel it
  // fully and nothing is left to pave.
  Ids back(square.rbegin(), square.rend());
  EXPECT_TRUE(band_loops(std::vector<Ids>{square}, std::vector<Ids>{back}).empty());
  const auto alone = band_loops(std::vector<Ids>{square}, {});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].nodes, (Ids{1, 5, 3, 8}));  // restarted at its smallest node
  // Frozen marks a loop built from the core outline alone, as in the second case below; the loops
  // here with contour edges are not frozen.
  EXPECT_FALSE(alone[0].frozen);
  const auto apart = band_loops(std::vector<Ids>{square}, std::vector<Ids>{{20, 21, 22, 23}});
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_FALSE(apart[0].frozen);
  EXPECT_EQ(apart[1].nodes, (Ids{20, 21, 22, 23}));
  EXPECT_TRUE(apart[1].frozen);
  // The outline runs along two contour edges: those cancel and the rest is one mixed loop.
  const auto mixed = band_loops(std::vector<Ids>{{0, 1, 2, 3, 4, 5}}, std::vector<Ids>{{1, 0, 10, 11, 3, 2}});
  ASSERT_EQ(mixed.size(), 1u);
  // What survives is 3 → 4 → 5 → 0 from the contour and 0 → 10 → 11 → 3 from the outline. They
  // meet at nodes 0 and 3 and close into one loop, started at its smallest node.
  EXPECT_EQ(mixed[0].nodes, (Ids{0, 10, 11, 3, 4, 5}));
  EXPECT_FALSE(mixed[0].frozen);
}

// ---- Grid cores of grid_surface ---------------------------------------------------------------

std::set<std::uint32_t> used_nodes(const PavingMesh& m) {
  std::set<std::uint32_t> s;
  for (const auto& q : m.quads) s.insert(q.begin(), q.end());
  return s;
}

TEST(GridCore, ALaidOutRectangleIsAllGrid) {
  Domain d(lattice_rectangle(0, 0, 10, 6));
  const auto loops = d.grid_core(1.0);
  // The core outline runs over the contour edge for edge, so both cancel and no band remains.
  EXPECT_TRUE(loops.empty());
  EXPECT_EQ(d.mesh.quads.size(), 60u);
  EXPECT_EQ(d.mesh.node_count(), 32u + 45u);  // the contour nodes reused, the 9 × 5 inner ones added
  const auto used = used_nodes(d.mesh);
  for (std::uint32_t v = 0; v < 32; ++v) EXPECT_TRUE(used.count(v));
  for (std::uint32_t v = 32; v < d.mesh.node_count(); ++v) EXPECT_EQ(d.mesh.movable[v], 0);
  for (const auto& q : d.mesh.quads) EXPECT_TRUE(pym::quad_is_convex(d.at(q[0]), d.at(q[1]), d.at(q[2]), d.at(q[3])));
}

TEST(GridCore, TheReflexCornerOfAnLLeavesASixNodeBandLoop) {
  // 6 × 6 with the notch [3, 6] × [3, 6]: reflex corner at vertex (3, 3).
  std::vector<Point2> l = polygon({{0, 0}, {6, 0}, {6, 3}, {3, 3}, {3, 6}, {0, 6}}, 0);
  Domain d(l);
  const auto loops = d.grid_core(1.0);
  EXPECT_EQ(d.mesh.quads.size(), 25u);  // 27 cells less (2, 2) and (3, 2)
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_FALSE(loops[0].frozen);
  std::vector<Point2> at;
  for (const std::uint32_t v : loops[0].nodes) at.push_back(d.at(v));
  ASSERT_EQ(at.size(), 6u);
  // The two missing cells form the rectangle [2, 4] × [2, 3], whose six boundary nodes are the
  // band loop.
  std::set<Point2> want{{2, 2}, {3, 2}, {4, 2}, {4, 3}, {3, 3}, {2, 3}};
  EXPECT_EQ(std::set<Point2>(at.begin(), at.end()), want);
  bool contour_edge = false;  // the contour edge from (4, 3) to (3, 3) is on the loop, that way
  // The contour runs along y = 3 towards smaller x here, so the loop must keep (4, 3) → (3, 3) in
  // that order.
  for (std::size_t k = 0; k < 6; ++k)
    contour_edge = contour_edge || (at[k] == Point2{4, 3} && at[(k + 1) % 6] == Point2{3, 3});
  EXPECT_TRUE(contour_edge);
}

TEST(GridCore, FourPocketsRoundALaidOutHole) {
  Domain d(lattice_rectangle(0, 0, 10, 10), {reversed(lattice_rectangle(3, 3, 4, 4))});
  const auto loops = d.grid_core(1.0);
  // The hole takes 16 cells, and at each of its corners two more go to the band. Such a pocket of
  // two cells has six boundary nodes.
  EXPECT_EQ(d.mesh.quads.size(), 100u - 16u - 8u);
  ASSERT_EQ(loops.size(), 4u);
  for (const FrontLoop& f : loops) {
    EXPECT_FALSE(f.frozen);
    EXPECT_EQ(f.nodes.size(), 6u);
    int on_hole = 0;
    // The 10 × 10 outer walk takes ids 0 to 39, so 40 and up are nodes of the hole.
    for (const std::uint32_t v : f.nodes) on_hole += v >= 40;
    EXPECT_GE(on_hole, 2);
  }
}

TEST(GridCore, ACircleLeavesItsContourAndAFrozenOutline) {
  std::vector<Point2> circle;
  for (int k = 0; k < 80; ++k) circle.push_back({5 * std::cos(2 * kPi * k / 80), 5 * std::sin(2 * kPi * k / 80)});
  std::size_t core[3];
  for (const std::uint64_t band : {0u, 2u}) {
    Domain d(circle);
    const auto loops = d.grid_core(0.5, band);
    core[band] = d.mesh.quads.size();
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_FALSE(loops[0].frozen);
    EXPECT_EQ(loops[0].nodes.size(), 80u);
    EXPECT_TRUE(loops[1].frozen);
    // The outline has no contour node: nothing cancels, and the core's loop stays whole and
    // frozen.
    for (const std::uint32_t v : loops[1].nodes) EXPECT_GE(v, 80u);
  }
  EXPECT_GT(core[0], core[2] + 60);  // two more rings of cells went to the band
}

TEST(GridCore, AVertexMatchesAContourNodeWithinAQuarterPercentOfTheSize) {
  // The node in the middle of the top side (node 13) is off its grid vertex (3, 4) by `shift`; the
  // bottom side, first in walk order, lays the lines.
  for (const double shift : {0.002, 0.003}) {
    SCOPED_TRACE(shift);
    auto p = lattice_rectangle(0, 0, 6, 4);
    ASSERT_EQ(p[13], (Point2{3, 4}));
    p[13][0] += shift;
    Domain d(p);
    const auto loops = d.grid_core(1.0);
    const bool matched = loops.empty();
    EXPECT_EQ(matched, shift < 0.0025);
    if (!matched) {  // cells (2, 3) and (3, 3) go to the band with the off-grid node
      EXPECT_EQ(loops.size(), 1u);
      EXPECT_EQ(d.mesh.quads.size(), 22u);
      EXPECT_TRUE(std::count(loops[0].nodes.begin(), loops[0].nodes.end(), 13u));
    }
  }
}

TEST(GridCore, ACoreEmptyAfterClearingPavesTheContourWhole) {
  Domain d(rectangle(0, 0, 3, 3));  // four nodes only: every inside cell has an unclean side
  const auto loops = d.grid_core(1.0);
  EXPECT_TRUE(d.mesh.quads.empty());
  // An emptied core must leave no grid nodes behind, just the four of the contour.
  EXPECT_EQ(d.mesh.node_count(), 4u);
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_EQ(loops[0].nodes, (Ids{0, 1, 2, 3}));
  EXPECT_FALSE(loops[0].frozen);
}

// ---- Masks against their plain definitions ----------------------------------------------------

TEST(GridMasks, BandClearanceIsTheChebyshevWindow) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 100; ++trial) {
    const std::size_t nx = 1 + rng() % 20, ny = 1 + rng() % 20;
    CellMask danger(nx * ny);
    for (auto& b : danger) b = rng() % 100 < 4;
    // The largest 64-bit value is there to catch sums such as x + band that would wrap.
    for (const std::uint64_t band : {0ull, 1ull, 2ull, 7ull, ~0ull}) {
      CellMask core(nx * ny, 1), want(nx * ny, 1);
      // Clears the cells within `band` of a danger cell along both axes, diagonals included; a
      // band of 0 clears the danger cell itself.
      clear_band(core, danger, nx, ny, band, {});
      // The reference loops would overflow at that value too; 100 is already wider than these
      // masks of at most 20 cells a side.
      const long b = static_cast<long>(std::min<std::uint64_t>(band, 100));
      for (long y = 0; y < static_cast<long>(ny); ++y)
        for (long x = 0; x < static_cast<long>(nx); ++x)
          for (long v = std::max(0l, y - b); v <= std::min<long>(ny - 1, y + b); ++v)
            for (long u = std::max(0l, x - b); u <= std::min<long>(nx - 1, x + b); ++u)
              if (danger[v * nx + u]) want[y * nx + x] = 0;
      ASSERT_EQ(core, want) << "trial " << trial << " band " << band;
    }
  }
}

bool even_odd(const std::vector<Point2>& p, const Point2& c) {
  bool in = false;
  // `j` trails `i`, starting at the last vertex so that the closing edge is included. Both height
  // tests are strict on the same side, so a vertex level with `c` falls on one definite side and a
  // level edge is skipped before its division by zero.
  for (std::size_t i = 0, j = p.size() - 1; i < p.size(); j = i++)
    if ((c[1] < p[i][1]) != (c[1] < p[j][1]) &&
        c[0] < p[i][0] + (p[j][0] - p[i][0]) * (c[1] - p[i][1]) / (p[j][1] - p[i][1]))
      in = !in;
  return in;
}

TEST(GridMasks, InsideCellsMatchTheEvenOddTestOfEveryEdge) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<std::vector<Point2>> loops(1 + trial % 3);
    for (std::size_t l = 0; l < loops.size(); ++l) {  // random star polygons, holes smaller
      // Holes fall where they may, even across each other or the outer outline, so the rule tested
      // is plain: in the first loop and in none of the others.
      const double r0 = l == 0 ? 8 : 2, cx = l == 0 ? 10 : 5 + 8 * u(rng), cy = l == 0 ? 10 : 5 + 8 * u(rng);
      const int n = 5 + static_cast<int>(rng() % 40);
      for (int k = 0; k < n; ++k) {
        const double phi = 2 * kPi * k / n, r = r0 * (0.5 + 0.5 * u(rng));
        loops[l].push_back({cx + r * std::cos(phi), cy + r * std::sin(phi)});
      }
    }
    const std::size_t nx = 25, ny = 23;
    // With `bent`, points of one row differ in height, so a single scan height per row would give
    // wrong answers.
    const bool bent = trial % 2;  // test points off a common row height
    const auto point = [&](std::size_t x, std::size_t y) {
      return Point2{0.8 * x + 0.4, 0.9 * y + 0.45 + (bent ? 0.3 * std::sin(double(x)) : 0.0)};
    };
    CellMask skip(nx * ny);
    for (auto& b : skip) b = rng() % 10 == 0;
    const CellMask got = inside_cells(loops, nx, ny, skip, [&](std::size_t y, std::span<Point2> out) {
      for (std::size_t x = 0; x < nx; ++x) out[x] = point(x, y);
    }, {});
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t x = 0; x < nx; ++x) {
        bool in = !skip[y * nx + x] && even_odd(loops[0], point(x, y));
        for (std::size_t l = 1; in && l < loops.size(); ++l) in = !even_odd(loops[l], point(x, y));
        ASSERT_EQ(got[y * nx + x], in) << "trial " << trial << " cell " << x << ", " << y;
      }
  }
}

// ---- grid_surface2 ----------------------------------------------------------------------------

TEST(Grid2Lines, GapsOfTwoToThreeSpacingsAreFilled) {
  struct Case {
    double gap;
    std::size_t added;
  };
  // The line count fits round(gap) − 1 above 2 and up to 3 spacings: 2.4 gets one line and pieces
  // of 1.2, 2.5 gets two and pieces of 0.83. Gaps of exactly 2 or above 3 are left as they are.
  const Case cases[] = {{2.0, 0}, {2.4, 1}, {2.5, 2}, {3.0, 2}, {3.01, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    const auto out = fill_wide_gaps(std::vector<double>{0.0, c.gap}, 1.0);
    ASSERT_EQ(out.size(), 2 + c.added);
    for (std::size_t k = 1; k < out.size(); ++k) EXPECT_NEAR(out[k] - out[k - 1], c.gap / (1 + c.added), 1e-15);
  }
  std::vector<double> lines{0.5, 0.0, 0.5 + 5e-13, 1.0};
  sort_dedup_lines(lines);
  EXPECT_EQ(lines, (std::vector<double>{0.0, 0.5, 1.0}));  // within 1e-12 of a kept value
  // Over a span of 100 the two upper values count as one, although 5e-11 is more than the 1e-12
  // that applied above.
  lines = {0.0, 100.0, 100.0 + 5e-11};
  sort_dedup_lines(lines);
  EXPECT_EQ(lines.size(), 2u);  // the tolerance grows with the span
}

// The collapse of one axis, on a grid of lines `c` (y) by {0, 1} (x), no contour point near.
PolylineGrid collapsed(std::vector<double> c, double h) {
  PolylineGrid g{{0.0, 1.0}, std::move(c), {}, 1.0, h};
  const std::vector<Point2> none{{50, 50}};
  collapse_thin_bands(g, true, ProximityGrid::from_points(none, 1.0), none);
  return g;
}

TEST(Grid2Lines, ThinBandsCollapseOntoTheLastKeptLine) {
  // Thinness is measured from the last line kept, not from the neighbour: 0.3 goes, 0.6 is far
  // enough from 0 and stays, 0.9 goes, and 1.2 stays. Chaining by neighbours would have eaten the
  // ladder.
  EXPECT_EQ(collapsed({0, 0.3, 0.6, 0.9, 1.2}, 1.0).y_lines, (std::vector<double>{0, 0.6, 1.2}));  // a ladder
  EXPECT_EQ(collapsed({0, 1, 1.2}, 1.0).y_lines, (std::vector<double>{0, 1.2}));  // the last line stays
  EXPECT_EQ(collapsed({0, 0.1, 0.2, 0.3}, 1.0).y_lines, (std::vector<double>{0.3}));  // all into the last
  EXPECT_EQ(collapsed({0, 0.1}, 1.0).y_lines, (std::vector<double>{0, 0.1}));  // two lines never collapse
  // The last line's nodes take the midpoints of the dropped line's and their own.
  const auto g = collapsed({0, 1, 2, 2.3}, 1.0);
  // `y_lines` still says 2.3; the shift to (2 + 2.3) / 2 = 2.15 sits with the nodes, so positions
  // have to be read through `grid_node_position`.
  EXPECT_EQ(g.y_lines, (std::vector<double>{0, 1, 2.3}));
  EXPECT_EQ(grid_node_position(g, 0, 2), (Point2{0, 2.15}));
  EXPECT_EQ(grid_node_position(g, 1, 2), (Point2{1, 2.15}));
  EXPECT_EQ(grid_node_position(g, 1, 1), (Point2{1, 1}));
}

TEST(Grid2Core, WallsOfTenAndElevenPiecesBendTheRows) {
  // Bottom cut into 10, top into 11, sides into 4: the x-lines of both walls, the thin bands collapsed.
  std::vector<Point2> p;
  for (int i = 0; i < 10; ++i) p.push_back({double(i), 0});
  for (int j = 0; j < 4; ++j) p.push_back({10, j * 1.0});
  for (int i = 11; i > 0; --i) p.push_back({10.0 * i / 11, 4});
  for (int j = 4; j > 0; --j) p.push_back({0, j * 1.0});
  const std::vector<std::vector<Point2>> loops{p};
  PolylineGrid g = polyline_grid_lines(loops);
  // The bottom gives 11 positions and the top 12, with 0 and 10 in common: 11 + 12 − 2 = 21. The
  // spacing 20 / 21 equals the mean length of the 21 horizontal edges.
  EXPECT_EQ(g.x_lines.size(), 21u);
  EXPECT_DOUBLE_EQ(g.hx, 20.0 / 21);
  EXPECT_EQ(g.y_lines, (std::vector<double>{0, 1, 2, 3, 4}));
  const ProximityGrid index = ProximityGrid::from_points(p, 0.5);
  collapse_thin_bands(g, true, index, p);
  EXPECT_TRUE(g.overrides.empty());  // no thin band across y
  // The flag picks the axis: `true` worked on the y-lines, which are a full spacing apart, and
  // `false` works on the x-lines, where 10 / 11 and 1 are too close.
  collapse_thin_bands(g, false, index, p);
  ASSERT_EQ(g.x_lines.size(), 12u);
  EXPECT_DOUBLE_EQ(g.x_lines[1], 10.0 / 11);
  // Line 1 took the bottom node at x = 1 from the dropped line; its top node is the top wall's own;
  // between the walls its nodes sit halfway.
  EXPECT_EQ(grid_node_position(g, 1, 0), (Point2{1, 0}));
  EXPECT_EQ(grid_node_position(g, 1, 4), (Point2{10.0 / 11, 4}));
  EXPECT_EQ(grid_node_position(g, 1, 2), (Point2{(1 + 10.0 / 11) / 2, 2}));
  Domain d(p);
  d.grid2_core(1.0);
  EXPECT_GT(d.mesh.quads.size(), 20u);
  for (const auto& q : d.mesh.quads) EXPECT_TRUE(pym::quad_is_convex(d.at(q[0]), d.at(q[1]), d.at(q[2]), d.at(q[3])));
}

TEST(Grid2Core, SnapTiesAndReleases) {
  PolylineGrid g{{0, 1, 2}, {0, 1, 2}, {}, 1.0, 1.0};
  // Node 0 halfway between x-lines 0 and 1 goes to the lower; nodes 1 and 2 tie for (2, 2): the
  // earlier wins; node 3 is farther than a quarter size from every grid node.
  const Ids ids{10, 11, 12, 13};
  const std::vector<Point2> pts{{0.5, 0.0}, {2.1, 2.0}, {2.0, 2.1}, {1.5, 1.4}};
  SnapMap snaps = snap_contour_nodes(g, ids, pts, 2.0);
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].key, grid_key(0, 0));
  EXPECT_EQ(snaps[0].node, 10u);
  EXPECT_EQ(snaps[1].key, grid_key(2, 2));
  EXPECT_EQ(snaps[1].node, 11u);
  EXPECT_TRUE(snap_contour_nodes(g, ids, pts, 1.0).size() == 1u);  // 0.5 > 0.25 · 1
  // A snap that spoils a cell goes, with every other snap of that cell.
  PolylineGrid g2{{0, 1, 2}, {0, 1, 2}, {}, 1.0, 1.0};
  // Moving (1, 1) to (1.45, 1.45) brings it almost onto the line from (2, 1) to (1, 2), so cell
  // (1, 1) is nearly a triangle.
  SnapMap bad{{grid_key(0, 0), 20, {0, 0}}, {grid_key(1, 1), 21, {1.45, 1.45}}, {grid_key(2, 2), 22, {2, 2}}};
  const std::vector<std::vector<Point2>> square{rectangle(0, 0, 2, 2, 2)};
  const CellMask kept = release_poor_snaps(g2, bad, square, 2, 2);
  EXPECT_EQ(kept, CellMask(4, 1));
  ASSERT_EQ(bad.size(), 1u);  // cell (1, 1) is poor: its snaps (1, 1) and (2, 2) went
  EXPECT_EQ(bad[0].key, grid_key(0, 0));
}

TEST(Grid2Core, CellsWiderThanTwoSpacingsAreNeverKept) {
  PolylineGrid g{{0, 1, 4, 5}, {0, 1}, {}, 1.0, 1.0};
  const std::vector<std::vector<Point2>> box{rectangle(0, 0, 5, 1)};
  EXPECT_EQ(classify_grid2_cells(g, {}, box, 3, 1), (CellMask{1, 0, 1}));
  // An edge along a line or through a corner does not cut; a hole's cells are out.
  const std::vector<std::vector<Point2>> holed{rectangle(0, 0, 5, 1), reversed(rectangle(4.2, 0.2, 0.6, 0.6))};
  EXPECT_EQ(classify_grid2_cells(g, {}, holed, 3, 1), (CellMask{1, 0, 0}));
}

TEST(Grid2Core, ClearanceGrowsOnlyAroundDangerCells) {
  // A laid-out 8 × 8 square: no danger cell, so no band at any clearance.
  for (const std::uint64_t band : {0u, 1u, 2u}) {
    Domain d(lattice_rectangle(0, 0, 8, 8));
    EXPECT_TRUE(d.grid2_core(1.0, band).empty());
    EXPECT_EQ(d.mesh.quads.size(), 64u);
  }
  // Its top side as a single edge: the top row is danger; each unit of band clears one more row.
  std::vector<Point2> p;
  for (int i = 0; i < 8; ++i) p.push_back({double(i), 0});
  // `j <= 8` adds the corner (8, 8), and the next loop starts at (0, 8), so the top is one edge of
  // length 8.
  for (int j = 0; j <= 8; ++j) p.push_back({8, double(j)});
  for (int j = 8; j > 0; --j) p.push_back({0, double(j)});
  for (const std::uint64_t band : {0u, 1u, 2u}) {
    Domain d(p);
    const auto loops = d.grid2_core(1.0, band);
    EXPECT_EQ(d.mesh.quads.size(), 8u * (7 - band)) << band;
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_FALSE(loops[0].frozen);
  }
}

// The cut rule on the corner positions: the edge meets the cell shrunk by 1e-9 on each side.
bool cuts(const Point2 (&c)[4], const Point2& p, const Point2& q) {
  // Clips the segment p + t (q − p) against the four inward half-planes of a counter-clockwise
  // cell; [t0, t1] is the part still inside.
  double t0 = 0, t1 = 1;
  for (int s = 0; s < 4; ++s) {
    const Point2 e{c[(s + 1) % 4][0] - c[s][0], c[(s + 1) % 4][1] - c[s][1]};
    const double len = std::sqrt(e[0] * e[0] + e[1] * e[1]);
    if (len == 0) continue;
    // `w` is how far p lies inside the side, times the side's length, after the 1e-9 margin. An
    // edge lying exactly on the side has w = −1e-9 · len and d = 0, so it counts as not cutting.
    const double w = e[0] * (p[1] - c[s][1]) - e[1] * (p[0] - c[s][0]) - 1e-9 * len;
    const double d = e[0] * (q[1] - p[1]) - e[1] * (q[0] - p[0]);
    if (d == 0) {
      if (w < 0) return false;
    } else if (d > 0) {
      // With d > 0 the segment is heading inwards and enters at −w / d, which can only raise `t0`;
      // with d < 0 it is leaving, which can only lower `t1`.
      t0 = std::max(t0, -w / d);
    } else {
      t1 = std::min(t1, -w / d);
    }
    if (t0 > t1) return false;
  }
  return true;
}

TEST(Grid2Core, ClassificationAndReleasesReadTheCornerPositions) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-0.45, 0.45);
  for (int trial = 0; trial < 30; ++trial) {
    const std::size_t nx = 3 + rng() % 12, ny = 3 + rng() % 12;
    // Spacings of 10 keep the width limit of two spacings out of play for these unit cells.
    PolylineGrid g{{}, {}, {}, 10.0, 10.0};
    for (std::size_t i = 0; i <= nx; ++i) g.x_lines.push_back(double(i));
    for (std::size_t j = 0; j <= ny; ++j) g.y_lines.push_back(double(j));
    SnapMap snaps;
    for (std::size_t i = 1; i < nx; ++i)
      for (std::size_t j = 1; j < ny; ++j) {
        // Inner vertices alone are moved, by at most 0.45 each way, so the border of the grid
        // stays straight. One vertex may get both an override and a snap.
        if (rng() % 2 == 0) g.overrides.push_back({grid_key(i, j), {i + u(rng), j + u(rng)}});
        if (rng() % 2 == 0) snaps.push_back({grid_key(i, j), 0, {i + u(rng), j + u(rng)}});
      }
    // The diamond stops at least 0.05 short of the grid's edge, so it never touches the outermost
    // lines.
    const double cx = nx / 2.0, cy = ny / 2.0, r = std::min(nx, ny) / 2.0 - 0.05;
    const std::vector<Point2> diamond{{cx, cy - r}, {cx + r, cy}, {cx, cy + r}, {cx - r, cy}};
    const std::vector<std::vector<Point2>> loops{diamond};
    const auto corners = [&](const SnapMap& sm, std::size_t i, std::size_t j, Point2 (&c)[4]) {
      // Corners go counter-clockwise from the lower left, the order that `cuts` needs.
      c[0] = corner_position(g, sm, i, j), c[1] = corner_position(g, sm, i + 1, j);
      c[2] = corner_position(g, sm, i + 1, j + 1), c[3] = corner_position(g, sm, i, j + 1);
    };
    const CellMask kept = classify_grid2_cells(g, snaps, loops, nx, ny);
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t i = 0; i < nx; ++i) {
        Point2 c[4];
        corners(snaps, i, j, c);
        bool cut = false;
        for (std::size_t e = 0; e < 4; ++e) cut = cut || cuts(c, diamond[e], diamond[(e + 1) % 4]);
        // The test point is the mean of the four moved corners, not the centre of the unmoved
        // cell.
        const Point2 m{(c[0][0] + c[1][0] + c[2][0] + c[3][0]) * 0.25, (c[0][1] + c[1][1] + c[2][1] + c[3][1]) * 0.25};
        ASSERT_EQ(kept[j * nx + i], !cut && even_odd(diamond, m)) << "trial " << trial << " cell " << i << ", " << j;
      }
    SnapMap released = snaps;
    const CellMask last = release_poor_snaps(g, released, loops, nx, ny);
    // The mask handed back has to be the one for the snaps that remain, not one from before the
    // last release.
    EXPECT_EQ(last, classify_grid2_cells(g, released, loops, nx, ny));
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t i = 0; i < nx; ++i) {
        if (!last[j * nx + i]) continue;
        Point2 c[4];
        corners(released, i, j, c);
        bool snapped = false;
        for (const auto& [a, b] : {std::pair{i, j}, {i + 1, j}, {i + 1, j + 1}, {i, j + 1}})
          snapped = snapped || find_snap(released, a, b);
        if (snapped) {
          // The quality floor is asked of kept cells with a snapped corner; cells moved by
          // overrides alone are not held to it.
          EXPECT_GE(pym::quad_quality(c[0], c[1], c[2], c[3]), 0.3);
        }
      }
  }
}

// ---- A seam onto a frozen outline -------------------------------------------------------------

TEST(SeamOntoOutline, LeavesNoFrozenEntry) {
  PavingMesh mesh;
  FrontStore store;
  Ids outer, outline;
  for (const Point2& q : rectangle(0, 0, 6, 6, 6)) outer.push_back(mesh.add_node(q, 1, 0));
  for (const Point2& q : reversed(rectangle(0.8, 0.8, 4.4, 4.4, 4))) outline.push_back(mesh.add_node(q, 1, 0));
  const std::uint32_t head = store.add_loop(outer);
  const std::uint32_t frozen = store.add_loop(outline);
  for (const std::uint32_t e : store.walk(frozen)) store.entries[e].frozen = 1;
  const auto pair = find_seam(store, mesh.points, head, 1.5, false);
  ASSERT_TRUE(pair);
  std::vector<FrontTask> stack;
  ASSERT_TRUE(seam_loop(mesh, store, pair->first, pair->second, stack));
  std::size_t live = 0;
  for (const FrontEntry& e : store.entries) {
    if (!e.alive) continue;
    ++live;
    // The seam makes one loop of the two, and the former outline entries must lose their flag with
    // it.
    EXPECT_EQ(e.frozen, 0);
  }
  EXPECT_EQ(live, outer.size() + outline.size());
}

}  // namespace
