// Pairs held once: node-field zones that share (node, component) pairs, settled so that each pair
// is held by one zone, the first (in zone order) that holds the node and carries the name.
//
// The node-field operators on supports sharing nodes read their operands through one table of
// node holders and settle their results by the same rule: NodeField::psca and xty are defined in
// shared_pairs.cpp, with NodeField::combine_written and same_supports, which NodeField::combine and
// merge_subfield (inline in node_field.hpp) call. Each pairs the layouts of its operands (supports
// and names, zone by zone) once into a plan, kept for a few recent pairs of layouts while their
// supports live, and reads and writes values by it on every later call. A plan holds the node ids
// of the supports it cuts, not the supports: those live with the zones cut and the results.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "containers/field.hpp"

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

// How NodeField::combine writes its result: each result zone once, in tasks of consecutive rows,
// every row from the same row of one zone of an operand and of its partner in the other; then
// the values of the pairs the zone holds first and later zones hold too, from the operands'
// first holders of the pair.
namespace combined {

inline constexpr std::uint32_t kNone = 0xffffffffu;

// A result column: its position in a row of the left zone and of the right one (kNone where that
// side does not carry the name).
struct Column {
  std::uint32_t left, right;
};
// Result rows [to, to + count) from the zones' rows [from, from + count).
struct Run {
  std::uint32_t from, to, count;
};
// The value at `at` of a result zone, from the operands' first holders of its pair (zone kNone:
// that operand holds none).
struct Settled {
  std::size_t at;
  std::uint32_t left_zone, right_zone;
  std::size_t left_at, right_at;
};

// Result rows [first, last) of one result zone.
struct Task {
  const double* left;   // the left zone's values; null for a zone of the right operand alone
  const double* right;  // its partner's; null for a zone without one
  std::size_t left_width, right_width, width;
  std::span<const Column> columns;
  bool aligned;               // each column at its own position in the zones that carry it
  std::span<const Run> runs;  // the runs over the rows, in row order
  std::size_t first, last;
  double* out;                          // the result zone's values
  std::span<const Settled> settled;     // in [first * width, last * width)
  std::span<const double* const> left_zones, right_zones;  // the operands' values
};

// op of two values; a value only one side holds alone (negated on the right of a subtraction).
template <class Op>
double pair_value(Op op, const double* l, const double* r) {
  if (l != nullptr && r != nullptr) return op(*l, *r);
  if (l != nullptr) return *l;
  if constexpr (negates_right<Op>()) {
    return 0.0 - *r;
  } else {
    return *r;
  }
}

template <class Op>
void write(const Task& t, Op op) {
  const std::size_t w = t.width;
  for (const Run& run : t.runs) {
    const std::size_t a = std::max<std::size_t>(run.to, t.first);
    const std::size_t b = std::min<std::size_t>(std::size_t{run.to} + run.count, t.last);
    if (a >= b) continue;
    const std::size_t src = run.from + (a - run.to);
    const double* l = t.left == nullptr ? nullptr : t.left + src * t.left_width;
    const double* r = t.right == nullptr ? nullptr : t.right + src * t.right_width;
    double* __restrict o = t.out + a * w;
    if (t.aligned) {
      const std::size_t m = (b - a) * w;
      if (l != nullptr && r != nullptr) {
        for (std::size_t i = 0; i < m; ++i) o[i] = op(l[i], r[i]);
      } else if (l != nullptr) {
        std::copy_n(l, m, o);
      } else if constexpr (negates_right<Op>()) {
        for (std::size_t i = 0; i < m; ++i) o[i] = 0.0 - r[i];
      } else {
        std::copy_n(r, m, o);
      }
      continue;
    }
    for (std::size_t i = 0; i < b - a; ++i) {
      for (std::size_t j = 0; j < w; ++j) {
        const Column c = t.columns[j];
        o[i * w + j] = pair_value(op, c.left == kNone ? nullptr : l + i * t.left_width + c.left,
                                  c.right == kNone ? nullptr : r + i * t.right_width + c.right);
      }
    }
  }
  for (const Settled& s : t.settled) {
    t.out[s.at] = pair_value(op, s.left_zone == kNone ? nullptr : t.left_zones[s.left_zone] + s.left_at,
                             s.right_zone == kNone ? nullptr : t.right_zones[s.right_zone] + s.right_at);
  }
}

}  // namespace combined

}  // namespace pym
