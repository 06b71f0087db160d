// Pairs held once: node-field zones that share (node, component) pairs, settled so that each pair
// is held by one zone, the first (in zone order) that holds the node and carries the name.
//
// The node-field operators on supports sharing nodes read their operands through one table of
// node holders and settle their results by the same rule: NodeField::psca and xty are defined in
// shared_pairs.cpp, with NodeField::settle_shared and same_supports, which NodeField::combine and
// merge_subfield (inline in node_field.hpp) call. Each pairs the layouts of its operands (supports
// and names, zone by zone) once into a plan, kept for a few recent pairs of layouts while their
// supports live, and reads and writes values by it on every later call.
#pragma once
#include <cstdint>
#include <vector>

namespace pym {

class NodeField;
class SubNodeField;

// How a (node, component) pair that several zones hold gets its one value.
enum class SharedPairs : std::uint8_t {
  Sum,    // the sum of the holders' values (zones of partial contributions)
  First,  // the first holder's value (zones that agree there)
};

// The zones with each (node, component) pair held by one zone: the first, in order, that holds
// the node and carries the name, which takes the pair's value. A zone that loses pairs keeps the
// rows it holds whole, on a new POI1 submesh of their nodes; the rows it holds in part follow it
// as zones of their own, one per set of names held, each on a new POI1 submesh carrying only
// those names; a zone left without pairs is dropped. Zones without a shared pair come back as
// they are, in order.
NodeField hold_pairs_once(std::vector<SubNodeField> zones, SharedPairs mode);

}  // namespace pym
