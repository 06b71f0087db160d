// HeatConduction: the thermal names and layout, shared with the other thermal physics.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/physics.hpp"
#include "models/physics_catalogue.hpp"
#include "models/scalar_transport.hpp"
#include "models/sub_model.hpp"

namespace pym {

std::vector<std::string> thermal_primal_vars();  // "T"
std::vector<std::string> thermal_dual_vars();    // "q"
// The rule of the thermal physics: "T" / "q" whatever the primals.
std::optional<VariableNames> thermal_variables(std::span<const std::string> primals);
// Single over one space and its support, NodesThenVars, symmetric.
BlockSpec thermal_layout(SubSpaceHandle space, SubMeshHandle support);
std::vector<std::string> heat_flux_names(std::size_t dim);  // "flux_x" …

}  // namespace pym

namespace pym {

// The heat-conduction record over one sub-space: temperature "T" balanced by the heat-flow row
// "q". Conductivity k (isotropic) or an oriented tensor (orthotropic, anisotropic) and a
// consistent capacity ρ·c_p (ρ, c_p zero or positive), each read at every Gauss point; flux K∇T at
// a point.
class HeatConduction final : public ScalarTransport {
 public:
  HeatConduction(SubSpaceHandle fespace, SubMeshHandle support, std::size_t dim, MaterialSymmetry symmetry)
      : ScalarTransport(kHeatConductionKind, std::move(fespace), std::move(support), dim, symmetry) {}

  std::vector<std::string> primal_vars() const override { return thermal_primal_vars(); }
  std::vector<std::string> dual_vars() const override { return thermal_dual_vars(); }
  std::string describe() const override { return describe_with_symmetry(); }

  std::vector<std::string> material_components() const override;
  std::vector<std::string> optional_material_components() const override { return {"rho", "cp"}; }
  void element_mass(const ElementArgs& args, std::span<double> out) const override;

  std::vector<std::string> stress_components() const override { return heat_flux_names(dim()); }
  std::vector<std::string> strain_components() const override;  // "grad_T_x" …

 protected:
  std::string_view law_name() const override { return "conduction"; }
};

// HeatConduction::new: the record over `fespace` and its submesh's POI1 support, as a sub-model.
// A MODEL_EMBEDDED space is refused (its capacity would read shape values it lacks); the error of
// the POI1 support passes through.
SubModelHandle heat_conduction(const SubSpaceHandle& fespace, MaterialSymmetry symmetry);

}  // namespace pym
