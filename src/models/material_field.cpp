/*
 * Builds zones of constant material values from name and value pairs. The overload for one
 * sub-model asks the Domain which components it reads, picks the matching pairs and passes
 * parallel lists to the field creation. The other two functions loop over sub-models, call that
 * overload under each one's read lock, and wrap the result in a handle after the lock is released.
 * Both may skip sub-models, so zone i of the result need not belong to sub-model i.
 */
#include "models/material_field.hpp"

#include <optional>

#include "containers/field.hpp"
#include "base/error.hpp"

namespace pym {
namespace {

// Points into the caller's pairs, or is null when the name is not there. With ("E", 1.0) followed
// by ("E", 2.0), the value used is 1.0.
const MaterialPair* first_pair(std::span<const MaterialPair> pairs, const std::string& name) {
  for (const MaterialPair& p : pairs)
    if (p.first == name) return &p;
  return nullptr;
}

}  // namespace

SubElementField material_field(const SubModel& sub, std::span<const MaterialPair> pairs) {
  const Domain* domain = sub.record().domain();
  if (domain == nullptr) fail("material_field: this sub-model does not need material data");
  SubSpaceHandle space = domain->fespace();
  const std::vector<std::string> required = domain->material_components();
  const std::vector<std::string> optional = domain->optional_material_components();

  // names[i] and values[i] describe the same component, so the two vectors must grow together.
  std::vector<std::string> names;
  std::vector<double> values;
  names.reserve(required.size() + optional.size());
  values.reserve(required.size() + optional.size());
  // Looping over the declared names, not the pairs, makes the component order independent of the
  // caller's. With required {"E", "nu"}, optional {"a", "rho"} and pairs given as rho, nu, E, the
  // zone carries E, nu, rho.
  for (const std::string& name : required) {
    const MaterialPair* p = first_pair(pairs, name);
    if (p == nullptr) {
      fail("material_field: missing required component '" + name + "' (this physics expects: " +
           name_list(required) + ")");
    }
    names.push_back(name);
    values.push_back(p->second);
  }
  for (const std::string& name : optional) {
    if (const MaterialPair* p = first_pair(pairs, name)) {
      names.push_back(name);
      values.push_back(p->second);
    }
  }
  return SubElementField::from_uniform_per_component(std::move(space), std::move(names), values);
}

ElementField material_field(const Model& model, std::span<const MaterialPair> pairs) {
  std::vector<SubElementFieldHandle> zones;
  for (const SubModelHandle& h : model.subs()) {
    // Declared outside the locked block so that the zone outlives the read lock and its handle is
    // made after the release.
    std::optional<SubElementField> zone;
    {
      auto sub = h.read();
      // The single sub-model overload fails without a Domain, so such sub-models must be passed
      // over before the call.
      if (sub->record().domain() == nullptr) continue;
      zone.emplace(material_field(*sub, pairs));
    }
    zones.push_back(SubElementFieldHandle::make(std::move(*zone)));
  }
  return ElementField::from_subs(std::move(zones));
}

ElementField material_field_per_sub_model(std::span<const SubModelHandle> subs,
                                          std::span<const std::vector<MaterialPair>> lists) {
  if (lists.size() != subs.size()) {
    fail("material_field_per_sub_model: " + std::to_string(lists.size()) + " list(s) supplied for " +
         std::to_string(subs.size()) + " sub-model(s)");
  }
  std::vector<SubElementFieldHandle> zones;
  for (std::size_t i = 0; i < subs.size(); ++i) {
    // Only an empty list leaves a sub-model out here; a non-empty list for one without a Domain
    // reaches the overload and fails.
    if (lists[i].empty()) continue;
    std::optional<SubElementField> zone;
    {
      auto sub = subs[i].read();
      // Each list is its sub-model's own: a refusal says whose list it read.
      try {
        zone.emplace(material_field(*sub, lists[i]));
      } catch (const Error& e) {
        // Errors of another kind are rethrown unchanged, since rewording them through fail() would
        // lose their kind. The read lock is still held here, so the name below can be read.
        if (e.kind() != Error::Kind::Message) throw;
        fail(e.text() + " \u2014 in sub-model " + std::to_string(i) + " (" + std::string(sub->record().name()) + ")");
      }
    }
    zones.push_back(SubElementFieldHandle::make(std::move(*zone)));
  }
  return ElementField::from_subs(std::move(zones));
}

}  // namespace pym
