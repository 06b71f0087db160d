#include "models/shell/thick/thick_element.hpp"

#include <optional>

#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/kernel.hpp"
#include "models/shell/frame.hpp"
#include "models/shell/section.hpp"

namespace pym {

void thick_shell_element_matrix(const ElementArgs& a, std::span<double> out) {
  PYM_ASSERT(a.cells.size() >= 2, "thick_shell_element_matrix: the shear space's cell is missing");
  PYM_ASSERT(a.kernel.material.size() >= 3 && a.kernel.optional_material.size() >= 2,
             "thick_shell_element_matrix: a kernel without the shell's material lists");
  const CellGeometry& cell = a.cells[0];
  const CellGeometry& shear = a.cells[1];
  const auto row = a.material.point_slice(cell.cell(), 0);
  const std::uint32_t ks = a.kernel.optional_material[1];
  const ShellSection s =
      shell_section(row[a.kernel.material[0]], row[a.kernel.material[1]], row[a.kernel.material[2]],
                    ks == kAbsentComponent ? std::nullopt : std::optional<double>(row[ks]));
  const ShellFrame frame = shell_local_frame(cell);
  const std::size_t n = cell.nodes_per_cell(), m = 6 * n;
  double k[kShellMaxDofs * kShellMaxDofs] = {};
  ShellRows b;
  for (std::size_t p = 0; p < cell.n_gauss(); ++p) {
    shell_strain_rows(cell, frame, p, b);
    const double w = cell.integration_weight(p);
    accumulate_btdb(k, b, 0, s.dm, w, m);
    accumulate_btdb(k, b, 3, s.db, w, m);
    accumulate_rtr(k, b, 6, 1, s.drill, w, m);
  }
  for (std::size_t q = 0; q < shear.n_gauss(); ++q) {
    shell_shear_rows(shear, frame, q, b);
    accumulate_rtr(k, b, 7, 2, s.shear, shear.integration_weight(q), m);
  }
  shell_to_global(k, frame, n, out);
}

}  // namespace pym
