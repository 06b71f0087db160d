#include "ops/mesh/tetrahedralization/smooth.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.hpp"

namespace pym::mesh_ops::tet {
namespace {

Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

const Point3& at(std::span<const Point3> points, std::uint32_t v) {
  PYM_ASSERT(v < points.size(), "quality: vertex id out of range");
  return points[v];
}

}  // namespace

double min_dihedral_angle(std::span<const Point3> points, const Quad& cell) {
  const std::array<Point3, 4> q{at(points, cell[0]), at(points, cell[1]), at(points, cell[2]), at(points, cell[3])};
  constexpr int kEdges[6][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}, {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}};
  double best = std::numeric_limits<double>::infinity();
  for (const auto& [i, j, k, l] : kEdges) {
    const Point3 e = sub(q[j], q[i]);
    const double ee = dot(e, e);
    if (ee == 0) return 0.0;
    const double len = std::sqrt(ee);
    const Point3 u{e[0] / len, e[1] / len, e[2] / len};
    Point3 x = sub(q[k], q[i]), y = sub(q[l], q[i]);
    const double xu = dot(x, u), yu = dot(y, u);
    for (int a = 0; a < 3; ++a) {
      x[a] -= xu * u[a];
      y[a] -= yu * u[a];
    }
    const double xx = dot(x, x), yy = dot(y, y);
    if (xx == 0 || yy == 0) return 0.0;
    const double c = std::clamp(dot(x, y) / (std::sqrt(xx) * std::sqrt(yy)), -1.0, 1.0);
    const double angle = std::acos(c) * 57.29577951308232;
    if (angle < best) best = angle;  // NaN ignored
  }
  return best;
}

double mean_ratio_quality(std::span<const Point3> points, const Quad& cell) {
  const Point3 &a = at(points, cell[0]), &b = at(points, cell[1]), &c = at(points, cell[2]), &d = at(points, cell[3]);
  const double v = std::fabs(orient3d(a, b, c, d)) / 6.0;
  double s = 0.0;
  for (const auto& [p, q] : {std::pair{&a, &b}, std::pair{&a, &c}, std::pair{&a, &d}, std::pair{&b, &c}, std::pair{&b, &d},
                             std::pair{&c, &d}}) {
    const Point3 e = sub(*q, *p);
    s += dot(e, e);
  }
  if (s == 0) return 0.0;
  return 12.0 * std::cbrt((3.0 * v) * (3.0 * v)) / s;
}

}  // namespace pym::mesh_ops::tet
