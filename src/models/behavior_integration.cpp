// Behaviour integration over a model: zones found by space identity, then each behaviour's
// common body (Behavior::integrate_behavior), sub-model after sub-model.
#include <string>

#include "base/error.hpp"
#include "models/model.hpp"
#include "models/parameter_check.hpp"
#include "models/sub_model.hpp"

namespace pym {
namespace {

const Behavior& behavior_or_fail(const Physics& p, const char* what) {
  const Behavior* b = p.behavior();
  if (b == nullptr) fail(std::string(p.name()) + ": no behaviour — " + what + " is undefined");
  return *b;
}

}  // namespace

SubElementField SubModel::initial_state(const SubElementFieldHandle& material) const {
  const Behavior& b = behavior_or_fail(*record_, "initial_state");
  // A copy: a behaviour builds its state on its space, whose lock comes before a zone's.
  const SubElementField zone = material.read()->clone();
  return b.initial_state(zone);
}

SubElementField SubModel::integrate_behavior(const SubElementFieldHandle& deformation,
                                             const SubElementFieldHandle& previous_state,
                                             const SubElementFieldHandle& material, double dt) const {
  return behavior_or_fail(*record_, "integrate_behavior").integrate_behavior(deformation, previous_state, material, dt);
}

std::vector<SubElementFieldHandle> Model::integrate_behavior(const ElementField& deformation,
                                                             const ElementField* previous_state,
                                                             const ElementField& materials,
                                                             std::optional<double> dt) const {
  std::vector<SubElementFieldHandle> out;
  for (const SubModelHandle& h : subs_) {
    SubSpaceHandle behavior_space, domain_space;
    std::vector<std::string> required;
    std::string name;
    {
      auto sub = h.read();
      const Physics& p = sub->record();
      name = p.name();
      if (const Behavior* b = p.behavior()) behavior_space = b->fespace();
      if (const Domain* d = p.domain()) {
        domain_space = d->fespace();
        required = d->material_components();
      }
    }
    if (!behavior_space) continue;
    const SubElementFieldHandle def = deformation.sub_for_fespace(behavior_space);
    if (!domain_space) fail(name + ": a behaviour without material data cannot be integrated");
    const SubElementFieldHandle material = materials.components_on_space(domain_space, required);
    const SubElementFieldHandle previous = previous_state != nullptr
                                               ? previous_state->sub_for_fespace(behavior_space)
                                               : SubElementFieldHandle::make(h.read()->initial_state(material));
    auto sub = h.read();
    const Behavior* b = sub->record().behavior();
    if (b != nullptr && b->is_rate_dependent() && !dt) {
      fail(name + ": this law is rate-dependent and needs a time increment — pass `dt` to integrate_behavior");
    }
    if (b != nullptr && dt) checked_parameter(ParameterOwner{{}, name}, "dt", *dt, ParameterRange::NonNegative);
    out.push_back(SubElementFieldHandle::make(sub->integrate_behavior(def, previous, material, dt.value_or(0.0))));
  }
  return out;
}

}  // namespace pym
