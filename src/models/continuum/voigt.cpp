/*
 * Defines the order of packed strain components and builds strain-displacement rows and strain
 * vectors that follow it. The row count, the positions and the names must stay in step, because
 * callers pair them entry by entry. The matrix builder picks its rows from the dimension and the
 * presence of a hoop context, not from the kinematics, so a caller must pass that context exactly
 * when the setting is axisymmetric.
 */
#include "models/continuum/voigt.hpp"

#include <algorithm>

#include "base/error.hpp"

namespace pym {

std::size_t strain_row_count(std::size_t dim, Kinematics kinematics) {
  if (dim != 2) return 6;
  return kinematics == Kinematics::Axisymmetric ? 4 : 3;
}

std::span<const std::size_t> setting_positions(std::size_t dim, Kinematics kinematics) {
  // Static storage keeps these tables alive after the call, which the returned spans depend on.
  // In-plane shear is the third plane row but maps to position 5 of the full tensor.
  static constexpr std::size_t kPlane[] = {0, 1, 5};
  static constexpr std::size_t kAxi[] = {0, 1, 2, 5};
  static constexpr std::size_t kFull[] = {0, 1, 2, 3, 4, 5};
  if (dim != 2) return kFull;
  return kinematics == Kinematics::Axisymmetric ? std::span<const std::size_t>(kAxi)
                                                : std::span<const std::size_t>(kPlane);
}

std::vector<std::string> strain_component_names(std::size_t dim, Kinematics kinematics) {
  switch (strain_row_count(dim, kinematics)) {
    case 3:
      return {"eps_xx", "eps_yy", "eps_xy"};
    case 4:
      return {"eps_xx", "eps_yy", "eps_zz", "eps_xy"};
    default:
      return {"eps_xx", "eps_yy", "eps_zz", "eps_yz", "eps_xz", "eps_xy"};
  }
}

std::size_t strain_displacement_rows(std::span<const double> gradients, std::size_t nodes, std::size_t dim,
                                     const HoopContext* hoop, std::span<double> out) {
  const std::size_t cols = nodes * dim;
  PYM_ASSERT(cols <= kStrainRowStride, "strain_displacement_rows: more than 96 columns");
  PYM_ASSERT(gradients.size() >= cols, "strain_displacement_rows: gradients too short");
  const std::size_t rows = dim == 3 ? 6 : (hoop != nullptr ? 4 : 3);
  PYM_ASSERT(dim == 2 || dim == 3, "strain_displacement_rows: a solid is 2-D or 3-D");
  PYM_ASSERT(out.size() >= rows * kStrainRowStride, "strain_displacement_rows: output too short");
  // Only the first `cols` entries of each row are cleared; the rest of the stride keeps whatever
  // the caller had there.
  for (std::size_t r = 0; r < rows; ++r) std::fill_n(out.begin() + r * kStrainRowStride, cols, 0.0);
  auto at = [&](std::size_t row, std::size_t col) -> double& { return out[row * kStrainRowStride + col]; };
  if (dim == 3) {
    for (std::size_t i = 0; i < nodes; ++i) {
      const double a = gradients[3 * i], b = gradients[3 * i + 1], c = gradients[3 * i + 2];
      const std::size_t u = 3 * i, v = u + 1, w = u + 2;
      at(0, u) = a;
      at(1, v) = b;
      at(2, w) = c;
      // Engineering shear γ_yz = ∂v/∂z + ∂w/∂y, so the v column takes the z gradient and the w
      // column the y gradient. The xz and xy rows follow the same crossing.
      at(3, v) = c;
      at(3, w) = b;
      at(4, u) = c;
      at(4, w) = a;
      at(5, u) = b;
      at(5, v) = a;
    }
    return rows;
  }
  // Shear is always the last 2-D row: row 2 in plane settings, row 3 when row 2 is taken by the
  // hoop strain.
  const std::size_t xy = rows - 1;
  for (std::size_t i = 0; i < nodes; ++i) {
    const double a = gradients[2 * i], b = gradients[2 * i + 1];
    const std::size_t u = 2 * i, v = u + 1;
    at(0, u) = a;
    at(1, v) = b;
    at(xy, u) = b;
    at(xy, v) = a;
    // For N_i = 0.5 and r = 2 the entry is 0.25.
    if (hoop != nullptr) at(2, u) = hoop->shape_values[i] / hoop->radius;
  }
  return rows;
}

std::array<double, 6> engineering_strain(std::span<const double> values, std::span<const std::uint32_t> positions,
                                         std::size_t count, std::size_t dim, Kinematics kinematics) {
  PYM_ASSERT(count <= 6 && positions.size() >= count, "engineering_strain: more than six components");
  std::array<double, 6> e{};
  for (std::size_t k = 0; k < count; ++k) {
    PYM_ASSERT(positions[k] < values.size(), "engineering_strain: component position outside the values");
    e[k] = values[positions[k]];
  }
  const bool plane = dim == 2 && kinematics != Kinematics::Axisymmetric;
  // In plane settings entry 2 is the xy shear, while in the axisymmetric one it is zz and must
  // stay as read. Plane tensor values 0.001, 0, 0.002 become 0.001, 0, 0.004; the loop below then
  // doubles only zeros.
  if (plane) e[2] *= 2.0;
  for (std::size_t k = 3; k < 6; ++k) e[k] *= 2.0;
  return e;
}

}  // namespace pym
