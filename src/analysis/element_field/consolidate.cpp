#include "analysis/element_field/consolidate.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/format.hpp"

namespace pym::element_field {

ElementField consolidate(const ElementField& field) {
  const auto groups = group_by_support(field);

  ElementField out;
  for (const auto& group : groups) {
    if (group.size() == 1) {
      out.add_sub(group[0]);
      continue;
    }
    std::optional<SubElementField> fused;
    std::optional<FuseConflict> conflict;
    {
      LockSet locks;
      std::vector<const SubElementField*> zones;
      locks.read_all(group);
      for (const auto& h : group) zones.push_back(&h.unlocked());
      std::vector<std::string> names;
      std::unordered_set<std::string_view> in_union;
      for (const auto* z : zones) {
        for (const auto& name : z->components()) {
          if (in_union.insert(name).second) names.push_back(name);
        }
      }
      fused = SubElementField::create(zones[0]->support(), std::move(names));
      conflict = SubElementField::fuse(zones, *fused);
    }
    if (conflict) {
      const std::size_t p = fused->gauss_count() == 0 ? 1 : fused->gauss_count();
      fail("incoherent ElementField on shared support: cell " + std::to_string(conflict->row / p) + ", gauss " +
           std::to_string(conflict->row % p) + ", component " + conflict->name + ": " +
           format_shortest(conflict->first) + " ≠ " + format_shortest(conflict->other));
    }
    out.add_sub(SubElementFieldHandle::make(std::move(*fused)));
  }
  return out;
}

}  // namespace pym::element_field
