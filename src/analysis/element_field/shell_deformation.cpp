/*
 * Evaluates the generalised strains of a shell at each Gauss point, as strain rows times the
 * cell's degrees of freedom in its local frame. The entry point checks the sub-spaces, then runs
 * nodal_pointwise on each with the closure from rows_closure and gathers the zones into one field.
 * The closure and the component names must get the same Kirchhoff flag, since both settle how many
 * values a point holds.
 */
#include "analysis/element_field/shell_deformation.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "models/drivers.hpp"
#include "models/shell/frame.hpp"
#include "models/shell/kirchhoff/dk_facet.hpp"

namespace pym {
namespace {

constexpr const char* kWho = "shell_deformation";

// The strains of the formulation at every point of the cell's space: rows 0 … 6 (the bending rows
// of the discrete-Kirchhoff facet when `kirchhoff`), then for a thick shell the assumed shear rows
// 7, 8, times the local values.
NodalClosure rows_closure(bool kirchhoff) {
  return [kirchhoff](const CellGeometry& cell, std::span<const double> gathered, std::span<double> chunk) {
    // The count is also the stride of chunk: with 9 values per point, row 2 of point 1 lands at
    // index 11.
    const std::size_t n = cell.nodes_per_cell(), count = kirchhoff ? 7 : 9;
    const ShellFrame frame = shell_local_frame(cell);
    std::optional<DkFacet> facet;
    // Prepared once per cell, outside the point loop; for a thick shell it stays empty and the
    // strain rows receive a null pointer.
    if (kirchhoff) facet = dk_facet_prepare(cell, frame);
    double local[kShellMaxDofs];
    shell_local_dofs(n, frame, gathered, local);
    ShellRows b;
    for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
      shell_strain_rows(cell, frame, facet ? &*facet : nullptr, g, b);
      if (!kirchhoff) shell_shear_rows(cell, frame, g, b);
      for (std::size_t r = 0; r < count; ++r) {
        double v = 0.0;
        // Rows lie kShellMaxDofs apart whatever the cell, but only the first 6·n entries are used:
        // 18 for 3 nodes.
        for (std::size_t j = 0; j < 6 * n; ++j) v += b[r * kShellMaxDofs + j] * local[j];
        chunk[g * count + r] = v;
      }
    }
  };
}

}  // namespace

ElementField shell_deformation(const NodeField& field, const FiniteElementSpace& space, ShellModel model) {
  const std::vector<std::string> names = field.components();
  const std::vector<std::string> gathered = shell_primal_vars();
  const bool kirchhoff = model == ShellModel::Kirchhoff;
  for (const SubSpaceHandle& s : space.subs()) check_shell_space(*s.read(), model, kWho);
  std::vector<SubElementFieldHandle> zones;
  for (const SubSpaceHandle& s : space.subs()) {
    check_not_model_embedded(s, "shape values");
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
    // Only a missing primal name is refused; other components the field carries are accepted and
    // not gathered.
    for (const std::string& c : gathered)
      if (std::find(names.begin(), names.end(), c) == names.end())
        fail(std::string(kWho) + ": the field must carry a '" + c + "' component (has: [" + joined + "])");
    zones.push_back(SubElementFieldHandle::make(
        nodal_pointwise(s, field, gathered, shell_strain_components(kirchhoff), rows_closure(kirchhoff), kWho)));
  }
  return ElementField::from_subs(std::move(zones));
}

}  // namespace pym
