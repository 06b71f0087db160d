// The closures the Gauss-point drivers (models/drivers) run, and the stock ones: node values
// interpolated, differentiated or turned into small strains at the Gauss points (nodal_pointwise),
// and thermal strains and radiative fluxes computed point by point (gauss_pointwise).
// Each closure keeps its parameters by value, reads fixed 96-value stack buffers and allocates
// nothing per cell or point.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "models/cell_geometry.hpp"

namespace pym {

// Fills one cell's output chunk (G points × n values) from the cell's geometry and its gathered
// node values (m nodes × k components, node-major).
using NodalClosure =
    std::function<void(const CellGeometry& cell, std::span<const double> gathered, std::span<double> chunk)>;
// Fills one point's output slice (n values, zero on entry) from the cell's geometry, the Gauss
// point and the point's slices of the deformation, previous-state and material zones.
using PointClosure = std::function<void(const CellGeometry& cell, std::size_t g, std::span<const double> deformation,
                                        std::span<const double> previous, std::span<const double> material,
                                        std::span<double> out)>;

// σ of the radiative flux when the material names none.
inline constexpr double kStefanBoltzmann = 5.670374419e-8;

// A pair (i, j) of gathered component indices, doubling as axes: the strain ½(∂u_i/∂x_j + ∂u_j/∂x_i).
using StrainPair = std::pair<std::uint32_t, std::uint32_t>;

// The small-strain components of a d-D space: "eps_" and two axes a ≤ b, row by row, with
// their pairs; with `zz` "eps_zz" (no pair) follows: the hoop strain in the axisymmetric frame,
// the out-of-plane strain of a plane body.
struct StrainLayout {
  std::vector<std::string> names;
  std::vector<StrainPair> pairs;
};
StrainLayout small_strain_layout(std::size_t dim, bool zz);

// Value j of a point = Σ_a N_a(g)·u_j(a), for j below both the output and gathered counts; N are
// the geometric shape values of the space on every interpolation.
NodalClosure interpolation_closure();
// One value per pair, then in the axisymmetric frame the hoop strain u_0 / r as
// CellGeometry::hoop_sample reads it; `stride` is the number of gathered components per node.
NodalClosure deformation_closure(std::vector<StrainPair> pairs, std::size_t stride, bool axisymmetric);
// Value j·d + c = ∂u_j/∂x_c for the k gathered components.
NodalClosure gradient_closure(std::size_t k);

// α·(T − t_ref) on the diagonal pairs (and at `zz_position` when `zz`), 0.0 elsewhere; T read at
// `temperature` in the deformation slice, α at `alpha` in the material slice.
PointClosure thermal_strain_closure(std::uint32_t temperature, std::uint32_t alpha, double t_ref,
                                    std::vector<StrainPair> pairs, bool zz, std::size_t zz_position);
// q = σ·ε·(T⁴ − T∞⁴) into value 0: T at `temperature` in the deformation slice, ε, T∞ and the
// optional σ in the material slice (kStefanBoltzmann without one).
double radiative_flux(double temperature, double emissivity, double ambient, double sigma);
PointClosure radiative_flux_closure(std::uint32_t temperature, std::uint32_t emissivity, std::uint32_t ambient,
                                    std::optional<std::uint32_t> sigma);
}  // namespace pym
