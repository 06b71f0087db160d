// A node field summed zone by zone: a zone added on the support of a zone already held is added
// into it, component by component over the union of their names; a zone on another support is
// appended. The result never shares a zone with what was added.
#pragma once
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "containers/node_field.hpp"
#include "models/model.hpp"

namespace pym {

class ZoneSum {
 public:
  // A zone the sum takes over. Fails with "mismatched Coords" for a support on another registry
  // than the first zone's.
  void add(SubNodeField&& zone);
  // Every zone of `field`, each copied under its own read lock.
  void add_copies(const NodeField& field);
  std::size_t size() const { return zones_.size(); }
  // The zones, in the order their supports first came, each in a new handle.
  NodeField take();

 private:
  CoordsHandle coords_;
  std::vector<SubNodeField> zones_;
  std::unordered_map<const void*, std::size_t> by_support_;
};

// The sum of the zones that terms(physics, zones) appends for each sub-model of `model`, in
// order, under the sub-model's read lock; the zones join the sum once the lock is released.
template <class Terms>
NodeField sum_per_sub_model(const Model& model, Terms&& terms) {
  ZoneSum sum;
  std::vector<SubNodeField> zones;
  for (const SubModelHandle& h : model.subs()) {
    zones.clear();
    {
      const auto sub = h.read();
      terms(sub->record(), zones);
    }
    for (SubNodeField& z : zones) sum.add(std::move(z));
  }
  return sum.take();
}

}  // namespace pym
