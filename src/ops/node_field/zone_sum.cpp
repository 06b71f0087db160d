/*
 * Sums node-field zones by support. by_support_ maps a support's identity to its position in
 * zones_, so add() either appends a zone or adds into the one held there; take() empties both
 * together, which leaves the object ready for a new sum.
 */
#include "ops/node_field/zone_sum.hpp"

#include <functional>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace pym {

void ZoneSum::add(SubNodeField&& zone) {
  const SubMeshHandle& support = zone.support();
  const auto [it, fresh] = by_support_.try_emplace(support.identity(), zones_.size());
  if (fresh) {
    const CoordsHandle coords = SubMesh::coords_of(support);
    if (!coords_) {
      coords_ = coords;
    } else if (!coords.same(coords_)) {
      // The entry made above points past the end of zones_, so it is removed before failing.
      by_support_.erase(it);
      fail("mismatched Coords");
    }
    zones_.push_back(std::move(zone));
    return;
  }
  SubNodeField& held = zones_[it->second];
  // With equal components the value arrays line up and are added in place, without building a
  // merged zone.
  if (held.components() == zone.components()) {
    par::transform(std::span<const double>(held.values_mut()), std::span<const double>(zone.values()),
                   held.values_mut(), std::plus<>());
  } else {
    held = SubNodeField::merge_components(held, zone, std::plus<>());
  }
}

void ZoneSum::add_copies(const NodeField& field) {
  for (const SubNodeFieldHandle& h : field.subs()) add(h.read()->clone());
}

NodeField ZoneSum::take() {
  std::vector<SubNodeFieldHandle> handles;
  handles.reserve(zones_.size());
  for (SubNodeField& z : zones_) handles.push_back(SubNodeFieldHandle::make(std::move(z)));
  zones_.clear();
  by_support_.clear();
  coords_ = CoordsHandle();
  return NodeField::from_subs(std::move(handles));
}

}  // namespace pym
