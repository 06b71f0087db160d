#include "models/continuum/internal_forces.hpp"

#include <array>
#include <vector>

#include "base/error.hpp"
#include "models/cell_geometry.hpp"

namespace pym {

void continuum_internal_forces(const ForceArgs& args, std::span<double> out) {
  PYM_ASSERT(!args.cells.empty() && args.state != nullptr, "continuum_internal_forces: no cell or no state");
  const CellGeometry& cell = args.cells[0];
  const SubElementField& state = *args.state;
  const std::size_t d = cell.dim(), npc = cell.nodes_per_cell();
  const bool hoop = cell.axisymmetric();
  const std::size_t n_tensor = d * (d + 1) / 2;
  PYM_ASSERT(d <= 3 && args.state_indices.size() >= n_tensor + (hoop ? 1 : 0),
             "continuum_internal_forces: the state indices do not address the stress");
  PYM_ASSERT(out.size() >= npc * d && npc * d <= MAX_CELL_DOFS, "continuum_internal_forces: output too short");
  std::array<double, MAX_CELL_DOFS> grad{};
  for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
    cell.shape_gradients(g, grad);
    const double w = cell.integration_weight(g);
    const std::span<const double> s = state.point_slice(cell.cell(), g);
    double sigma[3][3] = {};
    std::size_t k = 0;
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t j = i; j < d; ++j, ++k) sigma[i][j] = sigma[j][i] = s[args.state_indices[k]];
    for (std::size_t a = 0; a < npc; ++a) {
      for (std::size_t i = 0; i < d; ++i) {
        double f = 0.0;
        for (std::size_t j = 0; j < d; ++j) f += grad[a * d + j] * sigma[i][j];
        out[d * a + i] += w * f;
      }
    }
    if (!hoop) continue;
    const double c = s[args.state_indices[n_tensor]] / cell.radius_at(g);
    const std::vector<double>& n = cell.tables().n[g];
    for (std::size_t a = 0; a < npc; ++a) out[d * a] += w * n[a] * c;
  }
}

}  // namespace pym
