#include "models/shell/shell.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Mechanical};

}  // namespace

std::vector<std::string> shell_primal_vars() { return {"u_x", "u_y", "u_z", "r_x", "r_y", "r_z"}; }
std::vector<std::string> shell_dual_vars() { return {"f_x", "f_y", "f_z", "m_x", "m_y", "m_z"}; }

std::vector<std::string> shell_optional_material(bool kirchhoff) {
  if (kirchhoff) return {"rho"};
  return {"rho", "k_s"};
}

std::vector<std::string> shell_state_components(bool kirchhoff) {
  std::vector<std::string> out = {"N_xx", "N_yy", "N_xy", "M_xx", "M_yy", "M_xy", "M_drill"};
  if (!kirchhoff) {
    out.emplace_back("Q_xz");
    out.emplace_back("Q_yz");
  }
  return out;
}

std::string_view shell_theory_text(std::uint8_t theory) { return theory == 0 ? "thick" : "kirchhoff"; }

extern constinit const PhysicsKind kShellKind{PhysicsKind::Table{
    .name = "Shell",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Own, LayoutShape::None, LayoutShape::None, LayoutShape::None},
    .optional_source = OptionalSource::ByShellTheory,
    .variables = [](std::span<const std::string>) {
      return std::optional<VariableNames>(VariableNames{shell_primal_vars(), shell_dual_vars()});
    },
}};

}  // namespace pym
