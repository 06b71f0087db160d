// Geometry of one cell at a reference point: Jacobian J = dx/dxi, its measure |J| and the
// physical derivatives of the geometry shape functions.
//
// Layouts (row-major):
//   X   node positions      nodes_per_cell rows of space_dim values
//   dN  reference derivs    nodes_per_cell rows of ref_dim values
//   J   Jacobian            space_dim rows of ref_dim values
//   G   metric JᵀJ          ref_dim × ref_dim
//   out physical derivs     nodes_per_cell rows of space_dim values
//
// Everything goes through the metric G, so cells of lower dimension than the space (a segment
// in 2-D or 3-D, a surface in 3-D) work like square ones, and |J| is never negative. None of
// these routines allocates: with space_dim ≤ 3 all matrices fit the 9-value SmallMat, and the
// cell buffers below hold the largest kind (HEX27 in 3-D).
#pragma once
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "atoms/element_type.hpp"
#include "base/error.hpp"

namespace pym {

class Coords;

// A dense matrix of at most 3 × 3 values.
using SmallMat = std::array<double, 9>;

// Buffers for the node positions X and the reference derivatives dN of one cell.
inline constexpr std::size_t kMaxCellPositions = static_cast<std::size_t>(kMaxNodesPerCell) * 3;
using CellBuffer = std::array<double, kMaxCellPositions>;

// C = Aᵀ·B for A of r rows × m and B of r rows × n (m·n ≤ 9); zeros when r = 0.
SmallMat small_matmul_tn(std::span<const double> a, std::span<const double> b, std::size_t m, std::size_t n,
                         std::size_t r);
// J into `j` (space_dim·ref_dim values): j[a·ref_dim + k] = Σ_p X(p, a)·dN(p, k). Any space_dim.
void jacobian_into(std::span<const double> x, std::span<const double> dn, std::size_t space_dim, std::size_t ref_dim,
                   std::size_t nodes_per_cell, std::span<double> j);
// G = JᵀJ (ref_dim ≤ 3, any space_dim); zeros when space_dim is 0.
SmallMat gram_matrix(std::span<const double> j, std::size_t space_dim, std::size_t ref_dim);
// Determinant of an n × n matrix, n ∈ {1, 2, 3} (anything else is an internal error).
double det_small(std::span<const double> a, std::size_t n);
// Inverse of an n × n matrix; fails with "inverse_small: singular matrix" unless
// |det| > 1e-12 · (largest |entry|)^n.
SmallMat inverse_small(std::span<const double> a, std::size_t n);
// The same at a size R ∈ {1, 2, 3} fixed when compiling: the determinant, and the inverse into
// `inv` (R·R values) of a matrix whose determinant is d.
template <std::size_t R>
double det_fixed(const double* a);
template <std::size_t R>
void inverse_fixed(const double* a, double d, double* inv);
// sqrt(max(det G, 0)); NaN for a NaN determinant (a non-finite node coordinate).
double jacobian_measure(std::span<const double> j, std::size_t space_dim, std::size_t ref_dim);
// out[i·space_dim + a] = Σ_t (J·G⁻¹)(a, t)·dN(i, t); fails with "inverse_small: singular matrix".
void physical_derivatives(std::span<const double> j, std::span<const double> dn, std::size_t space_dim,
                          std::size_t ref_dim, std::size_t nodes_per_cell, std::span<double> out);

// The positions of `ids` in the active configuration of a read-locked registry, node-major,
// into `out` (ids.size()·dim values); a node that is not live fails with
// "node <id> not found or collected".
void gather_positions(const Coords& coords, std::span<const std::uint32_t> ids, std::span<double> out);

// ---- fixed sizes, here for the per-cell loops to inline

template <std::size_t R>
inline double det_fixed(const double* m) {
  if constexpr (R == 1) return m[0];
  if constexpr (R == 2) return m[0] * m[3] - m[1] * m[2];
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

template <std::size_t R>
inline void inverse_fixed(const double* m, double d, double* inv) {
  double scale = 0.0;
  for (std::size_t k = 0; k < R * R; ++k) {
    const double v = std::fabs(m[k]);
    if (v > scale) scale = v;  // NaN never wins
  }
  double bound = 1e-12;
  for (std::size_t k = 0; k < R; ++k) bound *= scale;
  if (!(std::fabs(d) > bound)) fail("inverse_small: singular matrix");
  if constexpr (R == 1) {
    inv[0] = 1.0 / m[0];
  } else if constexpr (R == 2) {
    inv[0] = m[3] / d;
    inv[1] = -m[1] / d;
    inv[2] = -m[2] / d;
    inv[3] = m[0] / d;
  } else {
    inv[0] = (m[4] * m[8] - m[5] * m[7]) / d;
    inv[1] = (m[2] * m[7] - m[1] * m[8]) / d;
    inv[2] = (m[1] * m[5] - m[2] * m[4]) / d;
    inv[3] = (m[5] * m[6] - m[3] * m[8]) / d;
    inv[4] = (m[0] * m[8] - m[2] * m[6]) / d;
    inv[5] = (m[2] * m[3] - m[0] * m[5]) / d;
    inv[6] = (m[3] * m[7] - m[4] * m[6]) / d;
    inv[7] = (m[1] * m[6] - m[0] * m[7]) / d;
    inv[8] = (m[0] * m[4] - m[1] * m[3]) / d;
  }
}

}  // namespace pym
