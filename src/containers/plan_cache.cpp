/*
 * Captures a node-field layout zone by zone and compares two, names and zones in order, so a
 * cached plan is reused only while its supports live.
 */
#include "containers/plan_cache.hpp"

#include "containers/node_field.hpp"

namespace pym {

OperandLayout::OperandLayout(std::span<const SubNodeField* const> zones) {
  for (const SubNodeField* z : zones) {
    supports_.push_back(z->support().identity());
    watched_.push_back(z->support().watch());
    names_.push_back(z->components());
  }
}

bool OperandLayout::matches(const OperandLayout& o) const {
  if (supports_ != o.supports_ || names_ != o.names_) return false;
  // Equal pointers could belong to a new support at a freed one's address, so this side's watches
  // must be unexpired; those of `o` are not tested.
  return alive();
}

bool OperandLayout::alive() const {
  return std::none_of(watched_.begin(), watched_.end(), [](const auto& w) { return w.expired(); });
}

}  // namespace pym
