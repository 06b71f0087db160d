#include "models/flux.hpp"

namespace pym {

std::vector<std::string> flux_material_components(std::string_view dual) { return {"phi_" + std::string(dual)}; }

std::string describe_flux(PhysicsCategory category, std::size_t cells, std::string_view dual) {
  return "Flux<" + std::string(physics_category_word(category)) + "> sur " + std::to_string(cells) +
         " maille(s) → " + std::string(dual);
}

extern constinit const PhysicsKind kFluxKind{PhysicsKind::Table{
    .name = "Flux",
    .domain = true,
    .load = true,
    .states = [](const NameContext&) { return std::vector<std::string>{}; },
    .material = [](const NameContext& c) { return flux_material_components(c.duals.empty() ? "" : c.duals[0]); },
}};

}  // namespace pym
