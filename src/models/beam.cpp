/*
 * Holds the per-configuration tables of the beams: primal and dual names, section strains and
 * optional material. The tables go from configuration to names, and beam_configuration_of goes
 * back by comparing a name list with them, which lets beam_variables complete a set of primals
 * with its duals. The space frame borrows the shell names, so a change there reaches beams too.
 */
#include "models/beam.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "models/shell/shell.hpp"

namespace pym {

std::vector<std::string> beam_primal_vars(BeamConfiguration config) {
  switch (config) {
    case BeamConfiguration::Planar1D:
      return {"w", "theta"};
    case BeamConfiguration::Frame2D:
      return {"u_x", "u_y", "r_z"};
    case BeamConfiguration::Frame3D:
      return shell_primal_vars();
  }
  panic("beam_primal_vars: unknown configuration");
}

std::vector<std::string> beam_dual_vars(BeamConfiguration config) {
  switch (config) {
    case BeamConfiguration::Planar1D:
      return {"f_w", "m_theta"};
    case BeamConfiguration::Frame2D:
      return {"f_x", "f_y", "m_z"};
    case BeamConfiguration::Frame3D:
      return shell_dual_vars();
  }
  panic("beam_dual_vars: unknown configuration");
}

// The four-iterator std::equal compares lengths as well as order, so {"w"} or {"theta", "w"} does
// not match Planar1D. Frame2D is left out of the loop because it is the fallback, which an empty
// list also reaches.
BeamConfiguration beam_configuration_of(std::span<const std::string> primals) {
  for (const BeamConfiguration c : {BeamConfiguration::Planar1D, BeamConfiguration::Frame3D}) {
    const std::vector<std::string> names = beam_primal_vars(c);
    if (std::equal(primals.begin(), primals.end(), names.begin(), names.end())) return c;
  }
  return BeamConfiguration::Frame2D;
}

// The optional is engaged on each path, since unmatched primals resolve to Frame2D.
std::optional<VariableNames> beam_variables(std::span<const std::string> primals) {
  const BeamConfiguration c = beam_configuration_of(primals);
  return VariableNames{beam_primal_vars(c), beam_dual_vars(c)};
}

BlockSpec beam_layout(SubSpaceHandle space, SubMeshHandle support, BeamConfiguration config) {
  return BlockSpec::single({std::move(space)}, beam_dual_vars(config), beam_primal_vars(config), std::move(support));
}

std::vector<std::string> beam_strain_names(BeamConfiguration config) {
  switch (config) {
    case BeamConfiguration::Planar1D:
      return {"kappa", "gamma"};
    case BeamConfiguration::Frame2D:
      return {"eps", "kappa", "gamma"};
    case BeamConfiguration::Frame3D:
      return {"eps", "kappa_y", "kappa_z", "torsion", "gamma_y", "gamma_z"};
  }
  panic("beam_strain_names: unknown configuration");
}

std::vector<std::string> beam_optional_material(BeamConfiguration config) {
  if (config == BeamConfiguration::Planar1D) return {"A", "rho"};
  return {"rho"};
}

}  // namespace pym
