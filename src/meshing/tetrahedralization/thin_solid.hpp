// The thin-solid rule of triangulate_volume's shape stages. A solid thinner than its cells are
// wide has most cells flat by the thickness, which no edge removal or inner point mends; a stage
// meant for the cells below its own bar then goes to the cells poor beside those: below a share
// of the median cell's smallest dihedral angle, when that is lower than the bar.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace pym::mesh_ops::internal::tet {

// The share of the median cell's angle below which the improvement's edge removal goes (its own
// bar: 12 degrees).
inline constexpr double kThinRemovalShare = 0.8;
// The share below which cells of envelope points alone get an inner point (their own bar: 10
// degrees).
inline constexpr double kThinSliverShare = 0.93;

// The threshold a stage meant for cells below `bar` degrees applies, given the smallest angles of
// the live inside cells (reordered): `bar`, or `share` times their median when that is lower. The
// median stands while fewer than half of the cells are degenerate.
inline double poor_bar(std::vector<double>& angles, double bar, double share) {
  if (angles.empty()) return bar;
  const auto middle = angles.begin() + static_cast<std::ptrdiff_t>(angles.size() / 2);
  std::nth_element(angles.begin(), middle, angles.end());
  return std::fmin(bar, share * *middle);
}

}  // namespace pym::mesh_ops::internal::tet
