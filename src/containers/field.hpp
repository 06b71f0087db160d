// Field zones and field aggregates: what node fields and element fields share.
//
// A zone holds named components (distinct, at least one) and a flat array of values,
// point-major: component c of point p is at p * n + c, n being the component count. A point is
// a node of a SubNodeField, a (cell, Gauss point) pair of a SubElementField. A zone keeps a
// shared handle to its support; two zones are on the same support when the handles are the
// same (identity), never by equal contents.
//
// FieldZone<Z, S> is the common base of the two zone types: every operation that works on
// names and values alone (component selection and renaming, scalar updates, sums, extrema,
// element-wise maps, zone-wise algebra, scalar products, masks) is written here once.
// FieldAggregate<A, Z> is the common base of NodeField and ElementField: an ordered list of
// zone handles with the aggregate forms of those operations.
//
// Locking: zone members run under the lock the caller holds on the zone (read for const
// members, write for the in-place updates). Aggregate members lock zones themselves, one zone at
// a time on the calling thread; the zone-parallel ones (sum, extremum, map_zones) read-lock each
// zone inside the task that handles it, so their caller holds no zone lock; combine and xty
// read-lock every zone of both operands together (LockSet::read_all) and read them in place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/handle.hpp"
#include "base/parallel.hpp"
#include "base/value_buffer.hpp"

namespace pym {

// A function of one value, and an operator with the field's value on the left. The element-wise
// operations take any such callable; functors inline into the loops.
using RealFn = double (*)(double);
using BinaryOp = double (*)(double, double);

// A subtraction declares `static constexpr bool kNegatesRight = true`: what only its right
// operand carries (a component of a paired zone, an unpaired zone) then enters negated, so that
// a - b is a + (-1)·b. Every other operation copies such values unchanged.
template <class Op>
constexpr bool negates_right() {
  if constexpr (requires { Op::kNegatesRight; }) {
    return Op::kNegatesRight;
  } else {
    return false;
  }
}

// Names as messages show them: ["a", "b"], each quoted with backslash escapes.
std::string name_list(std::span<const std::string> names);
// Copies of names[positions[k]], in the order of the positions.
std::vector<std::string> component_names_at(std::span<const std::string> names,
                                            std::span<const std::size_t> positions);
// Fails with "<type_name> requires at least one component" for an empty list, or with
// "duplicate component name: <name>" naming the first name that occurs again later.
void check_component_names(std::span<const std::string> names, std::string_view type_name);

// The first position of each name of a list: a scan for short lists, a hash map for long ones.
class NameIndex {
 public:
  explicit NameIndex(std::span<const std::string> names);
  std::optional<std::size_t> find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name).has_value(); }

 private:
  static constexpr std::size_t kScanLimit = 16;
  std::span<const std::string> names_;
  std::unordered_map<std::string_view, std::size_t> map_;
};

// The distinct zones of an aggregate grouped by support (identity), groups in order of their
// first zone; a zone held twice joins its group once.
template <class Agg>
auto group_by_support(const Agg& field) {
  using H = std::decay_t<decltype(field.subs()[0])>;
  std::vector<std::vector<H>> groups;
  std::unordered_map<const void*, std::size_t> group_of;
  IdentitySet seen;
  for (const auto& h : field.subs()) {
    if (!seen.insert(h.identity())) continue;
    const void* support = h.read()->support().identity();
    const auto [it, fresh] = group_of.emplace(support, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(h);
  }
  return groups;
}

// f(*l, *r) for two zone handles, never holding two zone locks: r is copied under its own lock
// first, then l is read-locked; when both are one zone, it is read under the one lock.
template <class Z, class F>
auto read_pair(const Handle<Z>& l, const Handle<Z>& r, F&& f) {
  if (l.same(r)) {
    const auto z = l.read();
    return f(*z, *z);
  }
  const Z copy = r.read()->clone();
  const auto z = l.read();
  return f(*z, copy);
}

// A value interval: an optional lower and upper bound, each inclusive or strict.
struct ValueBand {
  std::optional<double> lower;
  std::optional<double> upper;
  bool lower_strict = false;
  bool upper_strict = false;

  // From the keywords ge, gt, le, lt. Fails with the "value band: ..." messages: two lower or
  // two upper bounds, no bound at all, or a lower bound above the upper one.
  static ValueBand from_bounds(std::optional<double> ge, std::optional<double> gt, std::optional<double> le,
                               std::optional<double> lt);
  static ValueBand at_least(double x) { return {x, std::nullopt, false, false}; }
  static ValueBand above(double x) { return {x, std::nullopt, true, false}; }
  static ValueBand at_most(double x) { return {std::nullopt, x, false, false}; }
  static ValueBand below(double x) { return {std::nullopt, x, false, true}; }

  bool bounded() const { return lower.has_value() || upper.has_value(); }
  // Every bound passes; a NaN value or a NaN bound never does.
  bool passes(double v) const {
    if (lower && !(lower_strict ? v > *lower : v >= *lower)) return false;
    if (upper && !(upper_strict ? v < *upper : v <= *upper)) return false;
    return true;
  }
};

// Absent: every component; a list: the named ones.
using ComponentSelection = std::optional<std::vector<std::string>>;

// The positions to test in a zone with these names: all of them without a list, none for an
// empty list, the listed names' positions in list order otherwise. Absent (skip the zone) when
// a listed name is not a component of the zone.
std::optional<std::vector<std::size_t>> resolve_tested_components(std::span<const std::string> names,
                                                                   const ComponentSelection& components);

// "min" or "max".
const char* extremum_name(Extremum which);
// The larger-of or smaller-of rule: NaN loses to any number; of equal values, b.
double extremum_pick(double a, double b, Extremum which);

// A disagreement found while fusing zones: the row, the component, the value already in the
// fused zone and the other zone's value.
struct FuseConflict {
  std::size_t row = 0;
  std::string name;
  double first = 0.0;
  double other = 0.0;
};

template <class Z, class S>
class FieldZone {
 public:
  using Support = Handle<S>;

  const std::vector<std::string>& components() const { return components_; }
  std::size_t component_count() const { return components_.size(); }
  std::span<const double> values() const { return values_; }
  std::span<double> values_mut() { return values_; }
  const Support& support() const { return support_; }
  bool same_support(const FieldZone& o) const { return support_.same(o.support_); }
  // Points of the zone: values / components.
  std::size_t point_count() const { return values_.size() / components_.size(); }

  // A copy: names and values copied, the support shared.
  Z clone() const;

  // First position of a name.
  std::optional<std::size_t> find_component(std::string_view name) const;
  // The same; an absent name fails with "unknown component: <name>".
  std::size_t component_index(std::string_view name) const;

  // A new zone on the same support with the zone's components that the request names, in the
  // zone's order; fails with "select_components: this sub-field carries none of [...]".
  Z select_components(std::span<const std::string> names) const;
  Z select_components_owned(std::vector<std::string> names) const { return select_components(names); }
  // A copy with `old` renamed in place; fails with "unknown component: <old>" or
  // "rename_component: target `<new>` already names another component".
  Z rename_component(std::string_view old_name, std::string_view new_name) const;

  // One component updated in place at every point (the caller holds the write lock).
  // Fails with "unknown component: <name>"; the division first refuses ±0 with
  // "div_to_component: division by zero".
  void add_to_component(std::string_view name, double x) { update_component(name, MapOp::Add, x); }
  void sub_to_component(std::string_view name, double x) { update_component(name, MapOp::Subtract, x); }
  void mul_to_component(std::string_view name, double x) { update_component(name, MapOp::Multiply, x); }
  void div_to_component(std::string_view name, double x) { update_component(name, MapOp::Divide, x); }
  void update_component(std::string_view name, MapOp op, double x);

  // Sum of one component over the points; -0.0 without points.
  double sum(std::string_view name) const;
  // Smallest or largest value of one component, or of every value without a name; NaN loses
  // to any number, and of equal values the later one wins. Fails with
  // "unknown component: <name>", "<op>: no value for component <name> (empty support)" or
  // "<op>: the field holds no value".
  double extremum(const std::optional<std::string>& name, Extremum which) const;

  // Copies with every value v replaced by f(v), or by op(v, c).
  template <class F>
  Z map(F f) const {
    ValueBuffer out(values_.size());
    par::transform(values_, out, f);
    return self().with_contents(components_, std::move(out));
  }
  template <class Op>
  Z map_with(Op op, double c) const {
    return map([op, c](double v) { return op(v, c); });
  }

  // Union of names (left's first); op(l, r) where both carry a name, the carrying side's value
  // otherwise (negated for a right-only name under a subtraction). Fails with
  // "mismatched Coords" for zones on two registries, else "merge_components: operands are not on
  // the same support"; likewise check_same_components, pscal and dot.
  template <class Op>
  static Z merge_components(const Z& left, const Z& right, Op op);
  // Fails with "check_same_components: operands are not on the same support" or
  // "check_same_components: mismatched components ([...] vs [...])" (names in any order).
  static void check_same_components(const Z& a, const Z& b);
  // (1 - t)·a + t·b after check_same_components, components paired by name, in one pass; the
  // result has a's component order and support.
  static Z blend(const Z& a, const Z& b, double t);
  // One component "psca": the point-wise sum of products over the names both carry. Fails with
  // "pscal: operands are not on the same support".
  static Z pscal(const Z& x, const Z& y);
  // Sum of pscal over every point; 0.0 when no name is shared. Fails with
  // "dot: operands are not on the same support".
  static double dot(const Z& x, const Z& y);
  // The same on two handles, each distinct zone read-locked once (x and y may be one zone).
  static Z pscal(const Handle<Z>& x, const Handle<Z>& y);
  static double dot(const Handle<Z>& x, const Handle<Z>& y);
  // Sum of the squares of every value.
  double xtx() const;
  // Sum of the squares of the named components (each counted once, however often it is named);
  // fails with "xtx_components: none of [...] present in this sub-field".
  double xtx_components(std::span<const std::string> names) const;

  // Every tested value becomes 1.0 inside the band and 0.0 outside; every other value 1.0.
  Z mask(const ValueBand& band, const ComponentSelection& components) const;

  // Fuses zones of one support into `fused`, whose names are the union of theirs: each name is
  // written by the first zone carrying it and compared (exactly) in the later ones. Returns the
  // conflict of the lowest row, if any.
  static std::optional<FuseConflict> fuse(std::span<const Z* const> zones, Z& fused);

 protected:
  FieldZone() = default;
  FieldZone(Support support, std::vector<std::string> components, ValueBuffer values)
      : support_(std::move(support)), components_(std::move(components)), values_(std::move(values)) {}

  Support support_;
  std::vector<std::string> components_;
  ValueBuffer values_;

 private:
  const Z& self() const { return static_cast<const Z&>(*this); }
  // The plan of merge_components: the union of names and, per name, its position in each side.
  struct MergePlan {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::string> names;
    std::vector<std::pair<std::size_t, std::size_t>> from;  // (left, right), kNone where absent
    bool same_names = false;                                 // left and right carry the same list
  };
  static MergePlan merge_plan(const Z& left, const Z& right);
  // Fails with "mismatched Coords" for zones on two registries, else with "<op>: operands are
  // not on the same support" unless they share one; registries are read on failure only.
  static void require_same_support(const Z& a, const Z& b, const char* op);
  // The pairs (position in x, position in y) of the names both carry, in x's order.
  static std::vector<std::pair<std::size_t, std::size_t>> pairs(const Z& x, const Z& y);
};

// Aggregates: an ordered list of zone handles. A derived class appends results with
// collect(handle): NodeField checks the Coords, ElementField appends directly.
template <class A, class Z>
class FieldAggregate {
 public:
  using ZoneHandle = Handle<Z>;

  const std::vector<ZoneHandle>& subs() const { return subs_; }
  std::size_t size() const { return subs_.size(); }
  bool empty() const { return subs_.empty(); }
  // A new reference to zone i; fails with "index <i> out of bounds (len=<n>)".
  ZoneHandle zone(std::size_t i) const;

  // Results never share a zone with the source, so writing into them leaves the source as it
  // was: every zone carrying a requested name gives a new zone with those it carries, in its own
  // order; zones carrying none are left out. Fails with "filter_components: no zone carries any
  // of [...]".
  A filter_components(std::span<const std::string> names) const;
  A filter_components_owned(std::vector<std::string> names) const { return filter_components(names); }
  A filter_component(const std::string& name) const { return filter_components(std::span(&name, 1)); }
  // Zones carrying `old` are renamed into new zones, the others copied into new zones. Fails
  // with the zone's clash or "rename_component: no zone carries component `<old>`".
  A rename_component(std::string_view old_name, std::string_view new_name) const;

  // In place in every distinct zone carrying the component (each write-locked in turn). Fails
  // with "no sub-field defines component <name>" (nothing changed).
  void add_to_component(std::string_view name, double x) { update_component(name, MapOp::Add, x); }
  void sub_to_component(std::string_view name, double x) { update_component(name, MapOp::Subtract, x); }
  void mul_to_component(std::string_view name, double x) { update_component(name, MapOp::Multiply, x); }
  void div_to_component(std::string_view name, double x) { update_component(name, MapOp::Divide, x); }
  void update_component(std::string_view name, MapOp op, double x);

  // The zone sums added in zone order; "sum: no sub-field defines component <name>".
  double sum(std::string_view name) const;
  // The zone extrema combined in zone order; "<op>: no sub-field defines component <name>",
  // "<op>: the field holds no value", or a zone's own failure.
  double extremum(const std::optional<std::string>& name, Extremum which) const;

  // One result per zone, computed side by side on the pool (each zone read-locked by its
  // worker), gathered in zone order into new handles.
  A map_zones(const std::function<Z(const Z&)>& per_zone) const;
  template <class F>
  A map(F f) const {
    return map_zones([f](const Z& z) { return z.map(f); });
  }
  template <class Op>
  A scalar_op(Op op, double c) const {
    return map_zones([op, c](const Z& z) { return z.map_with(op, c); });
  }
  A mask(const ValueBand& band, const ComponentSelection& components) const;

  // Zones paired by support: merge_components for a pair, copies of the rest (left's zones,
  // then right's unpaired ones, negated under a subtraction), computed side by side on the pool.
  template <class Op>
  static A combine(const A& left, const A& right, Op op) {
    return combine_zones(
        left, right, [op](const Z& l, const Z& r) { return Z::merge_components(l, r, op); }, negates_right<Op>());
  }
  // Every zone on sub's support merged with sub, copies of the others; fails with
  // "merge_subfield: no zone shares the sub-field's support".
  template <class Op>
  static A merge_subfield(const A& field, const Z& sub, Op op) {
    return merge_zones(field, sub, [op](const Z& l, const Z& r) { return Z::merge_components(l, r, op); });
  }
  // pscal of each zone of x with the first zone of y on its support; zones without a partner
  // are left out.
  static A psca(const A& x, const A& y);
  // Sum of dot over the zones of x and the first zone of y on the same support, every distinct
  // zone read-locked once and read in place.
  static double xty(const A& x, const A& y);
  double xtx() const;
  // Fails with "xtx_components: no zone defines any of [...]".
  double xtx_components(std::span<const std::string> names) const;

 protected:
  FieldAggregate() = default;
  explicit FieldAggregate(std::vector<ZoneHandle> subs) : subs_(std::move(subs)) {}
  // sum over the zones whose column of the name `counted(zone index, column)` keeps.
  double sum_counted(std::string_view name, const std::function<bool(std::size_t, std::size_t)>& counted) const;

  std::vector<ZoneHandle> subs_;

 private:
  using PairMerge = std::function<Z(const Z&, const Z&)>;
  static A combine_zones(const A& left, const A& right, const PairMerge& merge, bool negate_unpaired);
  static A merge_zones(const A& field, const Z& sub, const PairMerge& merge);
};

template <class Z, class S>
template <class Op>
Z FieldZone<Z, S>::merge_components(const Z& left, const Z& right, Op op) {
  const MergePlan plan = merge_plan(left, right);
  const std::size_t points = left.point_count();
  const std::size_t n = plan.names.size();
  ValueBuffer out(n * points);
  if (plan.same_names) {
    par::transform(left.values_, right.values_, out, op);
    return left.with_contents(plan.names, std::move(out));
  }
  const std::size_t nl = left.components_.size();
  const std::size_t nr = right.components_.size();
  const double* lv = left.values_.data();
  const double* rv = right.values_.data();
  double* o = out.data();
  par::for_ranges(points, par::rows_per_task(n), [&](std::size_t a, std::size_t b) {
    for (std::size_t p = a; p < b; ++p) {
      for (std::size_t e = 0; e < n; ++e) {
        const auto [l, r] = plan.from[e];
        double v;
        if (l != MergePlan::kNone && r != MergePlan::kNone) {
          v = op(lv[p * nl + l], rv[p * nr + r]);
        } else if (l != MergePlan::kNone) {
          v = lv[p * nl + l];
        } else if constexpr (negates_right<Op>()) {
          v = 0.0 - rv[p * nr + r];
        } else {
          v = rv[p * nr + r];
        }
        o[p * n + e] = v;
      }
    }
  });
  return left.with_contents(plan.names, std::move(out));
}

}  // namespace pym
