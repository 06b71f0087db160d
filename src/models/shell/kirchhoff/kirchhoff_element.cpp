/*
 * Integrates the discrete-Kirchhoff stiffness in the facet's axes, then rotates it and adds it to
 * the caller's matrix.
 */
#include "models/shell/kirchhoff/kirchhoff_element.hpp"

#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/shell/element_terms.hpp"
#include "models/shell/kirchhoff/dk_facet.hpp"

namespace pym {

void kirchhoff_shell_element_matrix(const ElementArgs& a, std::span<double> out) {
  PYM_ASSERT(!a.cells.empty(), "kirchhoff_shell_element_matrix: no cell");
  const CellGeometry& cell = a.cells[0];
  ShellSection s = element_section(a);
  const ShellFrame frame = shell_local_frame(cell);
  // Must precede the accumulation, which reads s.drill; Shell::internal_forces scales M_drill by
  // the same addition, keeping forces and stiffness consistent.
  s.drill += kirchhoff_warp_stabilisation(s, shell_twist_squared(frame));
  const DkFacet facet = dk_facet_prepare(cell, frame);
  double k[kShellMaxDofs * kShellMaxDofs] = {};
  accumulate_surface_terms(k, cell, frame, &facet, s);
  shell_to_global(k, frame, cell.nodes_per_cell(), out);
}

}  // namespace pym
