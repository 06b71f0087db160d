/*
 * Builds the stiffness of one flat thick facet in the facet's own frame and adds it to `out` in
 * global axes. The surface terms and the transverse shear, summed point by point, share one local
 * matrix that shell_to_global turns once at the end.
 */
#include "models/shell/thick/thick_element.hpp"

#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/shell/element_terms.hpp"

namespace pym {

void thick_shell_element_matrix(const ElementArgs& a, std::span<double> out) {
  PYM_ASSERT(!a.cells.empty(), "thick_shell_element_matrix: no cell");
  PYM_ASSERT(a.kernel.material.size() >= 3 && a.kernel.optional_material.size() >= 2,
             "thick_shell_element_matrix: a kernel without the shell's material lists");
  const CellGeometry& cell = a.cells[0];
  ShellSection s = element_section(a);
  const ShellFrame frame = shell_local_frame(cell);
  // This has to precede accumulate_surface_terms, which receives the section with its drilling
  // stiffness already raised.
  s.drill += thick_drilling_stabilisation(s, shell_facet_area(frame));
  const std::size_t n = cell.nodes_per_cell(), m = 6 * n;
  double k[kShellMaxDofs * kShellMaxDofs] = {};
  accumulate_surface_terms(k, cell, frame, nullptr, s);
  ShellRows b;
  for (std::size_t p = 0; p < cell.n_gauss(); ++p) {
    const double w = shell_shear_rows(cell, frame, p, b);
    accumulate_rtr(k, b, 7, 2, s.shear, w, m);
  }
  shell_to_global(k, frame, n, out);
}

}  // namespace pym
