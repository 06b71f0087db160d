// Behaviour integration over a model: zones found by space identity, then each behaviour's
// common body (Behavior::integrate_behavior), sub-model after sub-model.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "models/model.hpp"
#include "models/naming.hpp"
#include "models/non_finite.hpp"
#include "models/parameter_check.hpp"
#include "models/sub_model.hpp"

namespace pym {
namespace {

// Turns a null behaviour into an error naming the physics and the refused operation, so callers
// use the reference without a test of their own.
const Behavior& behavior_or_fail(const Physics& p, const char* what) {
  const Behavior* b = p.behavior();
  if (b == nullptr) fail(std::string(p.name()) + ": no behaviour — " + what + " is undefined");
  return *b;
}

// Closing advice for input_zone_text, which picks one of these four texts by the input's name when
// its caller supplies none.
constexpr std::string_view kBuildInputs =
    "Build each behaviour's input on its own space and compose them with |, e.g. gradient(T, body space) | "
    "interp_to_gauss(T, boundary space) for heat_conduction with radiation";
constexpr std::string_view kPassState = "Pass the whole state integrate_behavior returned at the previous step";
constexpr std::string_view kPassThisState = "Pass the whole state integrate_behavior returned for this model";
constexpr std::string_view kBuildMaterials =
    "Build it with material_field (or material_field_per_sub_model) on the model given here";

std::string listed(std::span<const std::string> names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The zone of `field` on the behaviour's space; none or several fail naming the sub-model and the
// input it expects.
SubElementFieldHandle zone_on(const ElementField& field, const char* what, const std::string& name,
                              std::size_t index, const SubSpaceHandle& space, const std::vector<std::string>& expected) {
  // Zones are matched by space alone here; component names matter only when a state has several
  // zones on that space.
  const std::vector<SubElementFieldHandle> found = ElementField::subs_for_fespace(field.subs(), space);
  if (found.size() == 1) return found[0];
  // A state holds one zone per behaviour, so several on a space shared by behaviours.
  if (std::string_view(what) == "prev" && !found.empty()) {
    // Only `prev` is told apart by its components. A deformation with two zones on the space goes
    // straight to the error, even when just one of them carries the expected names.
    if (auto z = ElementField::zone_carrying(found, expected)) return *z;
  }
  fail(input_zone_text("integrate_behavior", sub_model_reader(index, name), what, space, expected, field.size(),
                       found));
}

}  // namespace

// Index 1 and the name Bernoulli read as "sub-model 1 (Bernoulli)" in the message, with the zone
// wanted on "its space".
ZoneReader sub_model_reader(std::size_t index, std::string_view name) {
  return {"sub-model " + std::to_string(index) + " (" + std::string(name) + ")", "its space"};
}

// The empty first field makes input_zone_text leave out the reader and name only the operation.
ZoneReader sub_space_reader(std::size_t sub_space) { return {{}, "fespace[" + std::to_string(sub_space) + "]"}; }

// Words one of three failures: several zones on the space with at least one complete, no zone on
// it at all, or zones that lack expected components. The first suggests fusing; the other two end
// with the advice.
std::string input_zone_text(std::string_view operation, const ZoneReader& reader, std::string_view what,
                            const SubSpaceHandle& space, std::span<const std::string> expected, std::size_t zones,
                            std::span<const SubElementFieldHandle> on_space, std::string_view advice) {
  if (advice.empty()) {
    advice = what == "deformation" ? kBuildInputs
             : what == "prev"      ? kPassState
             : what == "materials" ? kBuildMaterials
                                   : kPassThisState;
  }
  std::string text = std::string(operation) + (reader.who.empty() ? "" : ": " + reader.who) + " expects ";
  const std::string on = "`" + std::string(what) + "` on " + reader.where + " (" + space_words(space) + ")";
  // Counts the zones holding every expected name, in whatever order. An empty expected list is met
  // by each zone.
  std::size_t carrying = 0;
  for (const SubElementFieldHandle& h : on_space) {
    const auto z = h.read();
    const std::vector<std::string>& held = z->components();
    const auto has = [&](const std::string& n) { return std::find(held.begin(), held.end(), n) != held.end(); };
    if (std::all_of(expected.begin(), expected.end(), has)) ++carrying;
  }
  // One complete zone among several is enough for this branch: two zones on the space, one of them
  // complete, report "found 2".
  if (on_space.size() > 1 && carrying > 0) {
    return text + "one zone of " + on + ", found " + std::to_string(on_space.size()) +
           " (fuse them with consolidate_element)";
  }
  text += "a zone of " + on;
  if (!expected.empty()) text += " with the components " + listed(expected);
  if (on_space.empty()) {
    return text + "; none of the " + std::to_string(zones) + " zone(s) lies on it. " + std::string(advice);
  }
  return text + "; the " + std::to_string(on_space.size()) + " zone(s) on it do not carry them all. " +
         std::string(advice);
}

SubElementField SubModel::initial_state(const SubElementFieldHandle& material) const {
  // Resolved before the clone, so a physics without a behaviour fails before its material is
  // copied.
  const Behavior& b = behavior_or_fail(*record_, "initial_state");
  // A copy: a behaviour builds its state on its space, whose lock comes before a zone's.
  const SubElementField zone = material.read()->clone();
  // The read access to the material ended with the clone's statement, so the behaviour can take
  // its space's lock without holding a zone's.
  return b.initial_state(zone);
}

SubElementField SubModel::integrate_behavior(const SubElementFieldHandle& deformation,
                                             const SubElementFieldHandle& previous_state,
                                             const SubElementFieldHandle& material, double dt) const {
  return behavior_or_fail(*record_, "integrate_behavior").integrate_behavior(deformation, previous_state, material, dt);
}

// Returns one state zone per sub-model that has a behaviour, in sub-model order. The others are
// skipped, so a position in the result is not a sub-model index: if the second of three has no
// behaviour, the result holds two zones and the last belongs to sub-model 2.
std::vector<SubElementFieldHandle> Model::integrate_behavior(const ElementField& deformation,
                                                             const ElementField* previous_state,
                                                             const ElementField& materials,
                                                             std::optional<double> dt) const {
  std::vector<SubElementFieldHandle> out;
  for (std::size_t index = 0; index < subs_.size(); ++index) {
    const SubModelHandle& h = subs_[index];
    SubSpaceHandle behavior_space, domain_space;
    std::vector<std::string> required, inputs, states;
    std::string name;
    {
      // The sub-model is read only inside this block; names and space handles are copied out so
      // that the zone lookups below run without holding it.
      auto sub = h.read();
      const Physics& p = sub->record();
      name = p.name();
      if (const Behavior* b = p.behavior()) {
        behavior_space = b->fespace();
        inputs = b->strain_components();
        states = p.state_components();
      }
      if (const Domain* d = p.domain()) {
        domain_space = d->fespace();
        required = d->material_components();
      }
    }
    // The handle is still empty when the physics gave no behaviour, which leaves this sub-model
    // out without an error.
    if (!behavior_space) continue;
    const SubElementFieldHandle def = zone_on(deformation, "deformation", name, index, behavior_space, inputs);
    if (!domain_space) fail(name + ": a behaviour without material data cannot be integrated");
    // The material is sought on the domain's space by its required components, the deformation on
    // the behaviour's space; the two handles are kept apart because they come from separate
    // interfaces.
    const SubElementFieldHandle material =
        explained_zone([&] { return materials.components_on_space(domain_space, required); }, "integrate_behavior",
                       sub_model_reader(index, name), "materials", domain_space, required, materials);
    in_sub_model(index, name, [&] {
      // Without a previous state the step starts from the behaviour's initial state, built from
      // this sub-model's material. The read access taken for it ends with this statement, before
      // the next one is opened.
      const SubElementFieldHandle previous = previous_state != nullptr
                                                 ? zone_on(*previous_state, "prev", name, index, behavior_space, states)
                                                 : SubElementFieldHandle::make(h.read()->initial_state(material));
      auto sub = h.read();
      const Behavior* b = sub->record().behavior();
      // Only a missing dt is refused here. An explicit 0 has a value and passes, also for a
      // rate-dependent law.
      if (b != nullptr && b->is_rate_dependent() && !dt) {
        fail(name + ": this law is rate-dependent and needs a time increment — pass `dt` to integrate_behavior");
      }
      // A given dt is checked even when the law is not rate-dependent; an omitted one reaches such
      // a law as 0.0.
      if (b != nullptr && dt) checked_parameter(ParameterOwner{{}, name}, "dt", *dt, ParameterRange::NonNegative);
      SubElementField state = sub->integrate_behavior(def, previous, material, dt.value_or(0.0));
      // The check runs while the state is still a local value, so it joins the result only after
      // passing.
      check_finite_state(sub->record(), state, def, previous, material);
      out.push_back(SubElementFieldHandle::make(std::move(state)));
    });
  }
  return out;
}

}  // namespace pym
