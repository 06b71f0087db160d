#include "models/continuum/continuum.hpp"

#include "models/naming.hpp"

namespace pym {

std::vector<std::string> displacement_vars(std::size_t dim) { return axis_names("u_", dim); }
std::vector<std::string> force_vars(std::size_t dim) { return axis_names("f_", dim); }

std::optional<VariableNames> continuum_variables(std::span<const std::string> primals) {
  if (primals.size() > 3) return std::nullopt;
  return VariableNames{displacement_vars(primals.size()), force_vars(primals.size())};
}

BlockSpec continuum_layout(SubSpaceHandle space, SubMeshHandle support, std::size_t dim) {
  return BlockSpec::single({std::move(space)}, force_vars(dim), displacement_vars(dim), std::move(support));
}

std::vector<std::string> stress_component_names(std::size_t dim, Kinematics kinematics) {
  if (dim != 2) return {"sigma_xx", "sigma_yy", "sigma_zz", "sigma_yz", "sigma_xz", "sigma_xy"};
  if (kinematics == Kinematics::Axisymmetric) return {"sigma_xx", "sigma_yy", "sigma_zz", "sigma_xy"};
  return {"sigma_xx", "sigma_yy", "sigma_xy"};
}

std::vector<std::string> continuum_state_components(std::size_t dim, bool axisymmetric) {
  std::vector<std::string> out = tensor_component_names("sigma", dim);
  if (axisymmetric) out.emplace_back("sigma_zz");
  return out;
}

}  // namespace pym
