/*
 * Combines node fields so that zones sharing a support become one. The merge, union and slice
 * functions gather zone handles into a fresh field and pass it to consolidate, which keeps lone
 * zones and sends larger groups to fuse_group. The combined field is checked as a whole before it
 * is returned.
 */
#include "analysis/node_field/consolidate.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/format.hpp"

namespace pym::node_field {

namespace {

SubNodeField fuse_group(const std::vector<SubNodeFieldHandle>& group) {
  std::vector<std::string> names;
  std::unordered_set<std::string> in_union;
  SubMeshHandle support;
  for (const auto& h : group) {
    const auto z = h.read();
    if (!support) support = z->support();
    for (const auto& name : z->components()) {
      // Names keep the order in which they are first met: zones with {a, b} and {b, c} give a, b,
      // c.
      if (in_union.insert(name).second) names.push_back(name);
    }
  }
  SubNodeField fused = SubNodeField::on_submesh(support, std::move(names));
  // A conflict reports a row, and this list turns the row back into a node id for the message.
  const std::vector<std::uint32_t> nodes = fused.support_nodes();
  std::optional<FuseConflict> conflict;
  {
    LockSet locks;
    std::vector<const SubNodeField*> zones;
    // The whole group stays locked while its values are compared and copied; the block releases it
    // before the message is built.
    locks.read_all(group);
    for (const auto& h : group) zones.push_back(&h.unlocked());
    conflict = SubNodeField::fuse(zones, fused);
  }
  if (conflict) {
    fail("incoherent NodeField on shared support: node " + std::to_string(nodes[conflict->row]) + ", component " +
         conflict->name + ": " + format_number(conflict->first) + " ≠ " + format_number(conflict->other));
  }
  return fused;
}

}  // namespace

NodeField consolidate(const NodeField& field) {
  NodeField out;
  for (const auto& group : group_by_support(field)) {
    if (group.size() == 1) {
      out.add_sub(group[0]);
    } else {
      out.add_sub(SubNodeFieldHandle::make(fuse_group(group)));
    }
  }
  out.check();
  return out;
}

namespace {

// a's zones, then b's not held yet, each list checked against the field's Coords; consolidated.
NodeField united(std::span<const SubNodeFieldHandle> a, std::span<const SubNodeFieldHandle> b) {
  NodeField out;
  // A handle present in both lists enters once. Fused with itself, a zone holding NaN would be
  // reported as a conflict, because NaN equals nothing.
  out.extend_unique(a);
  out.extend_unique(b);
  return consolidate(out);
}

}  // namespace

NodeField merge(const NodeField& a, const NodeField& b) { return united(a.subs(), b.subs()); }

NodeField union_of(const SubNodeFieldHandle& a, const SubNodeFieldHandle& b) { return united({&a, 1}, {&b, 1}); }

NodeField union_with_sub(const NodeField& field, const SubNodeFieldHandle& zone) {
  return united(field.subs(), {&zone, 1});
}

NodeField sub_union(const SubNodeFieldHandle& zone, const NodeField& field) { return united({&zone, 1}, field.subs()); }

NodeField slice(const NodeField& field, std::span<const std::size_t> indices) {
  NodeField out;
  // Positions are followed in the order given, so {2, 0} adds zone 2 before zone 0.
  for (std::size_t i : indices) out.add_sub(field.zone(i));
  return consolidate(out);
}

}  // namespace pym::node_field
