// Evolutions: tabulated curves of numbers or field zones against an abscissa (a time, a load).
//
// A SubEvolution is one curve: strictly increasing abscissas, one value per abscissa, all of one
// kind (floats, node-field zones or element-field zones on one support), interpolated linearly.
// Zones are held by value: a curve copies what it is built from and hands out copies, sharing
// only the support handle. A scalar curve also maps a field component through itself (a
// temperature-dependent property, say): the component named by its abscissa type is looked up
// row by row.
//
// An Evolution is an ordered list of curve handles, one per zone of the fields it was built
// from, with a policy of its own that overrides the curves' in its queries. Curves built from
// field steps share one abscissa grid, so the Evolution cuts back into whole fields, one per
// abscissa: the frames.
//
// Locking: SubEvolution members run under the lock the caller holds on the curve (the setters
// under the write lock). Evolution members lock each curve while they read it, one curve at a
// time, and zones of input fields while they copy them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/handle.hpp"
#include "base/option_enums.hpp"
#include "containers/aggregate.hpp"
#include "containers/element_field.hpp"
#include "containers/node_field.hpp"

namespace pym {

enum class ValueKind : std::uint8_t { Scalar = 0, Node = 1, Element = 2 };

// "scalar", "node", "element".
const char* value_kind_name(ValueKind kind);
// "error", "clamp", "extrapolate".
const char* out_of_range_word(OutOfRange policy);

// One sample value: a float, or a zone held by value.
using EvolutionValue = std::variant<double, SubNodeField, SubElementField>;

ValueKind value_kind(const EvolutionValue& v);
// (1 - t)·a + t·b. Fails with "evolution: cannot interpolate between values of different kinds"
// or the check_same_components messages of two zones.
EvolutionValue lerp(const EvolutionValue& a, const EvolutionValue& b, double t);

// A NaN query abscissa. Derived from Panic: a core caller that lets it through reports an
// internal failure ("non-NaN abscissas"); the Python layer refuses the argument instead.
class NanAbscissa : public Panic {
 public:
  NanAbscissa() : Panic("non-NaN abscissas") {}
};

// Where a query falls on a grid: the sample `lo` itself (hit), or between samples lo and hi at
// t, which is outside [0, 1] when extrapolating.
struct GridPoint {
  std::size_t lo = 0;
  std::size_t hi = 0;
  double t = 0.0;
  bool hit = true;
};

// Places x on strictly increasing abscissas (at least one) by binary search under the policy.
// Throws NanAbscissa for NaN, and under Error outside the range fails with
// "evolution: abscissa <x> is outside the tabulated range [<first>, <last>] — out_of_range="clamp"
// holds the end value, "extrapolate" extends the end segment".
GridPoint locate(std::span<const double> abscissas, double x, OutOfRange policy);

class SubEvolution;

// The ordering step of construction: a stable sort by abscissa alone (-0.0 and +0.0 equal).
// The abscissas must not be NaN.
void sort_samples_by_abscissa(std::vector<std::pair<double, EvolutionValue>>& samples);

// Rows of `width` values, component `at` of each mapped through a scalar curve (scalar_at), on
// the pool in runs of at least min_rows rows; one value per row, in row order. The first failure
// stored in time is thrown and nothing is returned.
std::vector<double> map_rows_through_curve(std::span<const double> values, std::size_t width, std::size_t at,
                                           const SubEvolution& curve, std::optional<OutOfRange> policy,
                                           std::size_t min_rows);

class SubEvolution {
 public:
  static constexpr const char* kTypeName = "SubEvolution";
  static constexpr LockRank kLockRank = LockRank::SubEvolution;
  using Sample = std::pair<double, EvolutionValue>;

  // Sorts the samples by abscissa and checks them. Fails with
  // "SubEvolution requires at least one sample", "SubEvolution: NaN abscissa",
  // "SubEvolution: duplicate abscissa <x>", "SubEvolution: mixed value kinds (<k> and <k>)",
  // "SubEvolution: node|element values must share the same support and components".
  static SubEvolution create(std::vector<Sample> samples, OutOfRange policy);
  // The stored fields as they are (archive).
  static SubEvolution restore(std::vector<double> abscissas, std::vector<EvolutionValue> values, OutOfRange policy,
                              std::optional<std::string> abscissa_type, std::optional<std::string> ordinate_type);

  std::span<const double> abscissas() const { return abscissas_; }
  const std::vector<EvolutionValue>& values() const { return values_; }
  std::size_t size() const { return abscissas_.size(); }
  OutOfRange out_of_range() const { return out_of_range_; }
  const std::optional<std::string>& abscissa_type() const { return abscissa_type_; }
  const std::optional<std::string>& ordinate_type() const { return ordinate_type_; }
  // The kind of the first value; none for a curve without values.
  std::optional<ValueKind> kind() const;

  void set_abscissa_type(std::optional<std::string> text) { abscissa_type_ = std::move(text); }
  // A text on a field-valued curve fails with
  // "ordinate type applies to scalar evolutions only (this one is node|element)".
  void set_ordinate_type(std::optional<std::string> text);

  // The value at x under the override, or the curve's own policy: a copy of the sample at a hit,
  // else the combination of the two bracketing samples.
  EvolutionValue interpolate(double x, std::optional<OutOfRange> policy) const;
  // The same for a scalar result; a field fails with
  // "evolution: a field can only be mapped through a scalar-valued evolution".
  double scalar_at(double x, std::optional<OutOfRange> policy) const;
  // A copy of sample i; fails with "SubEvolution: frame <i> out of range (len=<n>)".
  EvolutionValue value_at(std::size_t i) const;
  // (abscissa, value) in abscissa order; a field value is an internal error.
  std::vector<std::pair<double, double>> scalar_pairs() const;
  SubEvolution clone() const { return *this; }

  // A one-component zone on the zone's support: the component named by the abscissa type
  // mapped through the curve, row by row on the pool. Fails with the scalar message above,
  // "evolution: set the abscissa type to map a field (it selects which field component to look
  // up)", "evolution: the field has no component '<name>' matching the abscissa type", or the
  // lookup's own failure (one row's). The result's component is the ordinate type, else "value".
  SubNodeField map_node_field(const SubNodeField& zone, std::optional<OutOfRange> policy) const;
  SubElementField map_element_field(const SubElementField& zone, std::optional<OutOfRange> policy) const;

 private:
  SubEvolution() = default;
  void check_samples() const;
  template <class Z>
  Z map_zone(const Z& zone, std::optional<OutOfRange> policy) const;

  std::vector<double> abscissas_;
  std::vector<EvolutionValue> values_;
  OutOfRange out_of_range_ = OutOfRange::Error;
  std::optional<std::string> abscissa_type_;
  std::optional<std::string> ordinate_type_;
};

using SubEvolutionHandle = Handle<SubEvolution>;

// The result of interpolating every curve: one float per curve, or one zone per curve.
using InterpolatedValues = std::variant<std::vector<double>, NodeField, ElementField>;

class Evolution {
 public:
  static constexpr AggregateNames kNames{"Evolution", "sub-evolution(s)"};

  Evolution() = default;
  Evolution(std::vector<SubEvolutionHandle> subs, OutOfRange policy) : subs_(std::move(subs)), out_of_range_(policy) {}

  // One curve of the steps. Fails as SubEvolution::create.
  static Evolution from_scalars(std::vector<std::pair<double, double>> steps, OutOfRange policy);
  // One curve per zone of the first step's field. Zone j on support S of the first field is
  // matched in every step with the zone on S of the same component set (the k-th such when the
  // first field has several), else with the j-th zone on S. Fails with
  // "Evolution::from_node_fields: no sample", "...: the first field has no zone",
  // "...: a step is missing a zone present in the first step", or as SubEvolution::create.
  static Evolution from_node_fields(std::span<const std::pair<double, NodeField>> steps, OutOfRange policy);
  static Evolution from_element_fields(std::span<const std::pair<double, ElementField>> steps, OutOfRange policy);

  const std::vector<SubEvolutionHandle>& subs() const { return subs_; }
  std::size_t size() const { return subs_.size(); }
  bool empty() const { return subs_.empty(); }
  OutOfRange out_of_range() const { return out_of_range_; }

  // Written into every curve, each under its write lock; the ordinate type stops at the first
  // refusal, the curves before it keeping the new text.
  void set_abscissa_type(const std::optional<std::string>& text) const;
  void set_ordinate_type(const std::optional<std::string>& text) const;
  // The first curve's texts; none without curves.
  std::optional<std::string> abscissa_type() const;
  std::optional<std::string> ordinate_type() const;
  // The first curve's kind; fails with "Evolution: empty evolution".
  ValueKind value_kind() const;

  // The abscissas every curve has, compared exactly: the times of a series. Fails with
  // "Evolution: empty evolution" or "Evolution: sub-evolutions have different abscissa grids —
  // a frame index is ambiguous". Copies one grid, nothing else.
  std::vector<double> shared_abscissas() const;
  // The whole field at sample i: zone k a new handle holding a copy of curve k's sample i.
  // Fails with the curve's index message, "Evolution: expected node-field values" (or
  // element-field), or "mismatched Coords".
  NodeField node_frame(std::size_t i) const;
  ElementField element_frame(std::size_t i) const;
  // The frames at every shared abscissa, in order; the first failure ends them.
  std::vector<NodeField> node_frames() const;
  std::vector<ElementField> element_frames() const;

  // Every curve at x under the override, else the Evolution's own policy (the curves' own
  // policies play no part). Fails with "Evolution: cannot interpolate an empty evolution",
  // a curve's failure, or "Evolution: inconsistent value kinds across sub-evolutions".
  InterpolatedValues interpolate(double x, std::optional<OutOfRange> policy) const;
  // Every zone mapped through the single scalar curve, zones side by side on the pool. Fails with
  // "evolution: mapping a field needs a single-curve evolution, but this one has <n> curve(s)",
  // the scalar message, or a zone's failure.
  NodeField map_node_field(const NodeField& field, std::optional<OutOfRange> policy) const;
  ElementField map_element_field(const ElementField& field, std::optional<OutOfRange> policy) const;

  // Appends in place (shared, repeats allowed) after the kind check:
  // "Evolution: cannot mix <kind> and <kind> sub-evolutions".
  void add_sub(SubEvolutionHandle sub);
  // The compositions with |: a new Evolution, policy Error, holding each curve once.
  static Evolution pair(const SubEvolutionHandle& a, const SubEvolutionHandle& b);
  static Evolution sub_union(const SubEvolutionHandle& a, const Evolution& b);
  static Evolution union_of(const Evolution& a, const Evolution& b);
  static Evolution union_with_sub(const Evolution& a, const SubEvolutionHandle& b);
  // The curves at the positions, in order (repeats repeat), policy Error; fails with
  // "index <i> out of bounds (len=<n>)".
  Evolution select(std::span<const std::size_t> positions) const;

 private:
  void check_same_kind(const SubEvolutionHandle& sub) const;
  void extend_unique(std::span<const SubEvolutionHandle> more);
  // The curves of a, then those of b not listed yet; each list's first is kind-checked.
  static Evolution union_of_lists(std::span<const SubEvolutionHandle> a, std::span<const SubEvolutionHandle> b);
  template <class A>
  A frame(std::size_t i) const;
  template <class A>
  A map_field(const A& field, std::optional<OutOfRange> policy) const;

  std::vector<SubEvolutionHandle> subs_;
  OutOfRange out_of_range_ = OutOfRange::Error;
};

}  // namespace pym
