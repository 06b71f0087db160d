// Rules shared by the aggregates (ordered lists of zone handles: Mesh, FiniteElementSpace,
// NodeField, ElementField, Matrix, Model, Evolution). Each names itself and its zones with a
// `static constexpr AggregateNames kNames`. The union of two zone lists (`union_of_lists`) goes
// through the aggregate's own checked append.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace pym {

// What a refusal calls the aggregate and its zones: {"Mesh", "submesh(es)"}.
struct AggregateNames {
  std::string_view name;
  std::string_view zones;
};

// Fails with "expected a unitary <name> (exactly one <zones>), found <count>" unless count is 1.
void check_unitary(const AggregateNames& names, std::size_t count);

// The only zone of an aggregate that has exactly one, else check_unitary's failure.
template <class Agg>
const auto& unit(const Agg& a) {
  check_unitary(Agg::kNames, a.size());
  return a.subs()[0];
}

// The aggregate of a's zones, then b's not listed yet, each list appended through `extend` (the
// aggregate's extend_unique, with its checks).
template <class Agg, class Zone>
Agg union_of_lists(std::span<const Zone> a, std::span<const Zone> b, void (Agg::*extend)(std::span<const Zone>)) {
  Agg out;
  (out.*extend)(a);
  (out.*extend)(b);
  return out;
}

}  // namespace pym
