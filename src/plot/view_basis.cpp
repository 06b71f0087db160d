/*
 * Turns yaw and pitch into right, up and forward unit vectors; yaw 0 and pitch 0 look along -X
 * with +Y to the right and +Z up.
 */
#include "plot/view_basis.hpp"

#include <cmath>

namespace pym {

namespace {
constexpr double kDegree = 0.017453292519943295;

Point3 normalized(const Point3& v) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / n, v[1] / n, v[2] / n};
}
}  // namespace

ViewBasis view_basis(const PlotRequest& request, Point3& centre) {
  // Overwrites the caller's centre too, so pass a copy if it must survive.
  if (request.target) centre = *request.target;
  const double y = request.yaw * kDegree, p = request.pitch * kDegree;
  ViewBasis b;
  b.forward = {-std::cos(p) * std::cos(y), -std::cos(p) * std::sin(y), -std::sin(p)};
  // forward x (0, 0, 1)
  Point3 r{b.forward[1], -b.forward[0], 0.0};
  // Looking straight up or down leaves no horizontal part to normalise, so right is fixed to +X.
  if (std::sqrt(r[0] * r[0] + r[1] * r[1]) < 1e-12) r = {1.0, 0.0, 0.0};
  b.right = normalized(r);
  const Point3& f = b.forward;
  const Point3& q = b.right;
  b.up = normalized({q[1] * f[2] - q[2] * f[1], q[2] * f[0] - q[0] * f[2], q[0] * f[1] - q[1] * f[0]});
  b.centre = centre;
  return b;
}

}  // namespace pym
