// The packed Voigt form of the continuum kernels: strain names by setting, the strain-displacement
// matrix of a cell at a point, and a strain read from a deformation field.
//
// Rows by setting: 2-D plane xx, yy, xy; 2-D axisymmetric xx (radial), yy (axial), zz (hoop), xy;
// any other dimension xx, yy, zz, yz, xz, xy. Shear rows hold engineering strains γ = 2ε.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/option_enums.hpp"
#include "containers/finite_element_space/sub_space.hpp"

namespace pym {

// Row stride of a strain-displacement block: at most 96 columns (nodes × dimension).
inline constexpr std::size_t kStrainRowStride = MAX_CELL_DOFS;
using StrainRows = std::array<double, 6 * kStrainRowStride>;

// 3, 4 or 6: the rows of the setting; any dimension other than 2 gives 6.
std::size_t strain_row_count(std::size_t dim, Kinematics kinematics);

// Positions among xx, yy, zz, yz, xz, xy of the setting's rows: {0, 1, 5} (2-D plane), {0, 1, 2, 5}
// (2-D axisymmetric), all six otherwise.
std::span<const std::size_t> setting_positions(std::size_t dim, Kinematics kinematics);

// "eps_xx", "eps_yy", "eps_xy" (2-D plane); "eps_xx", "eps_yy", "eps_zz", "eps_xy" (2-D
// axisymmetric); the six 3-D names otherwise.
std::vector<std::string> strain_component_names(std::size_t dim, Kinematics kinematics);

// The shape values N_i and the radius r the hoop row reads at the point (CellGeometry::hoop_sample).
struct HoopContext {
  std::span<const double> shape_values;
  double radius = 0.0;
};

// Writes B into the first rows of `out` (stride kStrainRowStride), column dim·i + c for node i
// and component c, from the physical gradients (node-major, dim per node). With a hoop context
// (2-D only) the rows are the axisymmetric ones, the hoop row holding N_i / r in the radial
// columns. Returns the row count. More than 96 columns
// is an internal error.
std::size_t strain_displacement_rows(std::span<const double> gradients, std::size_t nodes, std::size_t dim,
                                     const HoopContext* hoop, std::span<double> out);

// The packed strain of a deformation point: components read at `positions` (count of them, at
// most 6), shear entries doubled (the third in 2-D plane settings, the fourth to sixth always),
// entries beyond the count zero.
std::array<double, 6> engineering_strain(std::span<const double> values, std::span<const std::uint32_t> positions,
                                         std::size_t count, std::size_t dim, Kinematics kinematics);

}  // namespace pym
