// What the transfer terms (boundary transfer, radiation, interface transfer) share: their
// (primal, dual) pairs, the check of those pairs against the model they couple into, and the
// mass-like block h ∫ N_a N_b that their kernels accumulate.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/physics_category.hpp"
#include "containers/element_field.hpp"
#include "models/cell_geometry.hpp"
#include "models/model.hpp"

namespace pym {


using TransferPair = std::pair<std::string, std::string>;  // (primal, dual)

std::vector<std::string> transfer_primals(std::span<const TransferPair> pairs);
std::vector<std::string> transfer_duals(std::span<const TransferPair> pairs);

// The nature shared by the sub-models of `target` that assemble the pairs: for each pair, the
// first sub-model (model order, one read lock at a time) whose dual of the primal is the pair's
// dual. Fails, `name` opening every message, with "nothing to transfer — …" for no pair, "the model
// it couples into assembles no `p` paired with `d` — …" or "`(p, d)` belongs to a … physics and the
// pairs before it to a … one — …".
PhysicsCategory resolve_transfer_pairs(std::string_view name, const Model& target,
                                       std::span<const TransferPair> pairs);

// Adds Σ_g (N_a(g) · o_j(g)) · N_b(g) to entry (a·P + j, b·P + j) of the row-major block of
// (row nodes × P) × (column nodes × P) values, o_j(g) = coef(g, j) (weight included); N_a is the row
// cell's, N_b the column cell's at the same point, g over the row cell's points; a zero o adds
// nothing.
template <class Coef>
void accumulate_nn(const CellGeometry& row, const CellGeometry& col, std::size_t components, Coef&& coef,
                   std::span<double> out) {
  PYM_ASSERT(col.n_gauss() >= row.n_gauss(), "accumulate_nn: the column cell has fewer Gauss points");
  const std::size_t nr = row.nodes_per_cell(), nc = col.nodes_per_cell(), p = components;
  const std::size_t width = nc * p;
  PYM_ASSERT(out.size() >= nr * p * width, "accumulate_nn: output shorter than the block");
  double row_scratch[MAX_CELL_DOFS], col_scratch[MAX_CELL_DOFS];
  for (std::size_t g = 0; g < row.n_gauss(); ++g) {
    const auto nrow = row.shape_values(g, row_scratch);
    const auto ncol = &row == &col ? nrow : col.shape_values(g, col_scratch);
    for (std::size_t j = 0; j < p; ++j) {
      const double o = coef(g, j);
      if (o == 0.0) continue;
      for (std::size_t a = 0; a < nr; ++a) {
        const double na = nrow[a] * o;
        double* line = out.data() + (a * p + j) * width + j;
        for (std::size_t b = 0; b < nc; ++b) line[b * p] += na * ncol[b];
      }
    }
  }
}

// Adds c · Σ_g w_g · m_j(g) · N_a(g) · N_b(g) to entry (a·P + j, b·P + j) of the row-major block of
// (row nodes × P) × (column nodes × P) values, for P components whose coefficient m_j is read in
// `material` at the row cell and point through positions[j]. w_g and N_a are the row cell's, N_b
// the column cell's at the same point; a point where m_j·c·w_g is exactly zero adds nothing.
void accumulate_ntn_block(const CellGeometry& row, const CellGeometry& col, const SubElementField& material,
                          std::span<const std::uint32_t> positions, std::size_t components, double factor,
                          std::span<double> out);

// The exchange coefficient h_<primal> of every pair at every point of `cell`, read in `material`
// through positions[j]: refused as "<owner>: h_<primal> = <value> must be zero or positive" (h = 0
// exchanges nothing; h < 0 would pump against the difference).
void check_exchange_coefficients(std::string_view owner, std::span<const TransferPair> pairs, const CellGeometry& cell,
                                 const SubElementField& material, std::span<const std::uint32_t> positions);

// Adds Σ_g N_a(g) · x_j(g) to entry a·P + j, x_j(g) the product, in order, of the values read at
// `factors[f].positions[j]` in their zones (at the cell and point), times w_g, for P components; a
// product exactly zero adds nothing. The shared body of the film, exchange and radiation force vectors.
struct PointFactor {
  const SubElementField* zone = nullptr;
  std::span<const std::uint32_t> positions;  // P entries
};
void accumulate_n_vector(const CellGeometry& cell, std::span<const PointFactor> factors, std::size_t components,
                         std::span<double> out);

}  // namespace pym
