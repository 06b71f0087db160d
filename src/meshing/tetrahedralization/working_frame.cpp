#include "meshing/tetrahedralization/working_frame.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace pym::mesh_ops::internal::tet {

std::pair<Point3, Point3> bounding_box(std::span<const Point3> points) {
  const double inf = std::numeric_limits<double>::infinity();
  Point3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
  for (const Point3& p : points)
    for (std::size_t a = 0; a < 3; ++a) {
      lo[a] = std::fmin(lo[a], p[a]);
      hi[a] = std::fmax(hi[a], p[a]);
    }
  return {lo, hi};
}

WorkingFrame WorkingFrame::of(std::span<const Point3> points) {
  WorkingFrame frame;
  const auto [lo, hi] = bounding_box(points);
  // Centred on every axis, so that the working points of a model are the same wherever it sits.
  // On an axis whose box stays within a factor 2 of one side of the origin the differences are
  // exact (Sterbenz); elsewhere they round to half a unit in the last place of the working
  // coordinates, as the model's own coordinates would round were it moved there.
  for (std::size_t a = 0; a < 3; ++a) {
    const bool exact = (lo[a] > 0 && hi[a] <= 2 * lo[a]) || (hi[a] < 0 && lo[a] >= 2 * hi[a]);
    frame.centre[a] = exact ? lo[a] + (hi[a] - lo[a]) * 0.5 : 0.5 * lo[a] + 0.5 * hi[a];
  }
  double largest = 0.0;
  for (const Point3& p : points)
    for (std::size_t a = 0; a < 3; ++a) largest = std::fmax(largest, std::fabs(p[a] - frame.centre[a]));
  if (!(largest > 0) || !std::isfinite(largest)) return frame;
  int e = 0;
  (void)std::frexp(largest, &e);  // largest = f 2^e, f in [0.5, 1)
  frame.scale = std::ldexp(1.0, 1 - e);
  return frame;
}

}  // namespace pym::mesh_ops::internal::tet
