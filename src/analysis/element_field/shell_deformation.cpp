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

// The rows [first, first + count) of the shell's B at every point, times the local values; the
// bending rows of the discrete-Kirchhoff facet when `kirchhoff`.
NodalClosure rows_closure(bool shear, std::size_t count, bool kirchhoff) {
  return [shear, count, kirchhoff](const CellGeometry& cell, std::span<const double> gathered,
                                   std::span<double> chunk) {
    const std::size_t n = cell.nodes_per_cell();
    const ShellFrame frame = shell_local_frame(cell);
    std::optional<DkFacet> facet;
    if (kirchhoff) facet = dk_facet_prepare(cell, frame);
    double local[kShellMaxDofs];
    shell_local_dofs(n, frame, gathered, local);
    ShellRows b;
    const std::size_t first = shear ? 7 : 0;
    for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
      if (shear)
        shell_shear_rows(cell, frame, g, b);
      else
        shell_strain_rows(cell, frame, facet ? &*facet : nullptr, g, b);
      for (std::size_t r = 0; r < count; ++r) {
        double v = 0.0;
        for (std::size_t j = 0; j < 6 * n; ++j) v += b[(first + r) * kShellMaxDofs + j] * local[j];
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
    for (const std::string& c : gathered)
      if (std::find(names.begin(), names.end(), c) == names.end())
        fail(std::string(kWho) + ": the field must carry a '" + c + "' component (has: [" + joined + "])");
    std::vector<std::string> strains = shell_strain_components(kirchhoff);
    const std::vector<std::string> first(strains.begin(), strains.begin() + 7);
    SubElementField bending = nodal_pointwise(s, field, gathered, first, rows_closure(false, 7, kirchhoff), kWho);
    if (kirchhoff) {
      zones.push_back(SubElementFieldHandle::make(std::move(bending)));
      continue;
    }
    const SubSpaceHandle reduced = SubSpaceHandle::make(
        SubFiniteElementSpace::create(s.read()->submesh(), Interpolation::LAGRANGE1, Quadrature::REDUCED));
    const SubElementField shear =
        nodal_pointwise(reduced, field, gathered, {"gamma_xz", "gamma_yz"}, rows_closure(true, 2, false), kWho);
    SubElementField out = SubElementField::create(s, std::move(strains));
    for (std::size_t c = 0; c < out.cell_count(); ++c)
      for (std::size_t g = 0; g < out.gauss_count(); ++g) {
        auto row = out.point_slice_mut(c, g);
        const auto a = bending.point_slice(c, g);
        const auto q = shear.point_slice(c, 0);
        std::copy(a.begin(), a.end(), row.begin());
        row[7] = q[0];
        row[8] = q[1];
      }
    zones.push_back(SubElementFieldHandle::make(std::move(out)));
  }
  return ElementField::from_subs(std::move(zones));
}

}  // namespace pym
