#include "models/shell/thick/thick_element.hpp"

#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/shell/element_terms.hpp"

namespace pym {

void thick_shell_element_matrix(const ElementArgs& a, std::span<double> out) {
  PYM_ASSERT(a.cells.size() >= 2, "thick_shell_element_matrix: the shear space's cell is missing");
  PYM_ASSERT(a.kernel.material.size() >= 3 && a.kernel.optional_material.size() >= 2,
             "thick_shell_element_matrix: a kernel without the shell's material lists");
  const CellGeometry& cell = a.cells[0];
  const CellGeometry& shear = a.cells[1];
  const ShellSection s = element_section(a);
  const ShellFrame frame = shell_local_frame(cell);
  const std::size_t n = cell.nodes_per_cell(), m = 6 * n;
  double k[kShellMaxDofs * kShellMaxDofs] = {};
  accumulate_surface_terms(k, cell, frame, nullptr, s);
  ShellRows b;
  for (std::size_t q = 0; q < shear.n_gauss(); ++q) {
    const double w = shell_shear_rows(shear, frame, q, b);
    accumulate_rtr(k, b, 7, 2, s.shear, w, m);
  }
  shell_to_global(k, frame, n, out);
}

}  // namespace pym
