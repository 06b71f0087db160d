// Bulk position updates: set_positions and displace.
//
// Both check every node first (live, and a radius >= 0 in an axisymmetric registry) and then
// write them all under one write lock of the registry: a failure changes no position.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "containers/node_field.hpp"
#include "atoms/coords.hpp"

namespace pym {

// What the bulk updates read of a node field.
class NodeValues {
 public:
  virtual ~NodeValues() = default;
  // The field's registry (fails for a field without zones).
  virtual CoordsHandle coords() const = 0;
  // The union of the zones' component names, in first-seen order.
  virtual std::vector<std::string> components() const = 0;
  // The distinct nodes of all zones, in order of first appearance.
  virtual std::vector<std::uint32_t> distinct_nodes() const = 0;
  // The value of a component at a node, from the first zone defining both; throws otherwise.
  virtual double value(std::uint32_t node, const std::string& component) const = 0;
};

// A node field as the bulk updates read it, through one view (every zone and support
// read-locked while it lives).
class NodeFieldValues final : public NodeValues {
 public:
  explicit NodeFieldValues(const NodeField& field) : view_(field) {}
  CoordsHandle coords() const override { return view_.coords(); }
  std::vector<std::string> components() const override { return view_.components(); }
  std::vector<std::uint32_t> distinct_nodes() const override { return view_.distinct_nodes(); }
  double value(std::uint32_t node, const std::string& component) const override { return view_.at(node, component); }

 private:
  NodeFieldView view_;
};

// Moves every node of the field to the values of the named components, one name per axis
// ("X", "Y", "Z" by default). Fails with
// "expected <dim> component name(s) (one per axis), got <count>",
// "component '<name>' not in field (has: [<names>])", the field's own lookup errors,
// "node <id> not found or collected" or set_position's negative-radius message.
void set_positions(const NodeValues& field, const std::optional<std::vector<std::string>>& names = std::nullopt);
// The same, adding the values to the current positions ("ux", "uy", "uz" by default).
void displace(const NodeValues& field, const std::optional<std::vector<std::string>>& names = std::nullopt);

// The write step alone: node ids[i] moves to (or by) rows[i * dim ...]. Targets are computed
// from the positions before the call; an id listed twice takes its last row.
void set_positions(const CoordsHandle& coords, std::span<const std::uint32_t> ids, std::span<const double> rows);
void displace(const CoordsHandle& coords, std::span<const std::uint32_t> ids, std::span<const double> rows);

}  // namespace pym
