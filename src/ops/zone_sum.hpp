// Node-field zones summed on a list of supports, each (node, name) pair held once.
//
// A slot is one support with the names declared on it. Each (node, name) pair belongs to the
// first slot whose support holds the node and that carries the name: every term acting there is
// added into it. The result holds only the slots some term wrote into, each pair once
// (hold_pairs_once: a later slot keeps the pairs it owns, a row it owns in part moving to a zone
// of its own). Pairs no slot holds go to one more zone on a new POI1 submesh of their nodes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "containers/node_field.hpp"

namespace pym {

// One row support and the duals declared on it.
struct DualSupport {
  SubMeshHandle support;
  std::vector<std::string> names;
};

// Values of (node, name) pairs, each starting at 0.0, gathered into one zone on a new POI1
// submesh: its nodes ascending, its names in byte order, pairs not given 0.0.
class PairSum {
 public:
  // The index of a name, added on first use.
  std::uint32_t name(const std::string& n);
  void add(std::uint32_t node, std::uint32_t name, double v);
  bool empty() const { return sums_.empty(); }
  // f(node, name, value) for every pair given.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [key, v] : sums_)
      f(static_cast<std::uint32_t>(key >> 32), names_[static_cast<std::uint32_t>(key & 0xffffffffu)], v);
  }
  // Fails with "node <id> not found or collected" for a node no longer live.
  SubNodeField take(const CoordsHandle& coords);

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint32_t> name_index_;
  std::unordered_map<std::uint64_t, double> sums_;
  std::vector<std::uint32_t> nodes_;
};

class ForceSum {
 public:
  // Fails with "mismatched Coords" when the supports live on several registries.
  explicit ForceSum(const std::vector<DualSupport>& layout);
  // Adds a term's zone into the pairs' owners. Fails with "mismatched Coords" for a zone on
  // another registry than the layout's.
  void add(SubNodeField&& zone);
  // Adds the pairs a term acts on (a constraint's reactions) into their owners.
  void add(const PairSum& pairs);
  // The slots written into, each pair once, in layout order; then the
  // zone of the pairs no support holds.
  NodeField take();

 private:
  // Takes the Coords of the first support met; another one fails with "mismatched Coords".
  void check_coords(const SubMeshHandle& support);
  struct Slot {
    SubNodeField zone;
    // Per value: 1 where the slot owns the pair; empty when it owns every pair.
    std::vector<char> owned;
    bool touched = false;
  };
  struct Owner {
    std::size_t slot, row, col;
  };
  // The first slot holding (node, name).
  std::optional<Owner> owner(std::uint32_t node, const std::string& name) const;
  void add_at(const Owner& o, double v);
  // A zone on the slot's own support whose names the slot carries.
  void add_on_own_support(Slot& slot, const SubNodeField& zone);
  // Adds every value of `zone` whose entry of `done` is 0 (every value when done is null) into
  // its owner, or into rest_.
  void add_by_node(const SubNodeField& zone, const std::vector<char>* done);

  CoordsHandle coords_;
  std::vector<Slot> slots_;
  std::unordered_map<const void*, std::size_t> by_support_;
  // Per node id, the first slot holding it (plus one, 0 for none) and its row there; the later
  // holders (node, slot, row), sorted by node, then slot.
  struct Holder {
    std::uint32_t node, slot, row;
  };
  std::vector<std::uint32_t> first_slot_, first_row_;
  std::vector<Holder> more_;
  PairSum rest_;
};

// One term's values: a zone, or the pairs it acts on.
using ForceTerm = std::variant<SubNodeField, PairSum>;

}  // namespace pym
