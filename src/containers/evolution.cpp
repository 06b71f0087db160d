/*
 * Turns sorted (abscissa, value) samples into curves and reads them back, where a value is a
 * number or a whole field zone. SubEvolution::create checks and sorts the samples; after that,
 * reads at an abscissa go through locate, which finds the bracket and weight, and then a linear
 * blend of the two samples around it. A scalar curve can also be applied to one component of a
 * field, row by row and in parallel. Evolution groups curves behind shared, lockable handles:
 * field steps are split into one curve per zone of the first step, and frames or interpolated
 * fields are put together again zone by zone.
 */
#include "containers/evolution.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <unordered_map>

#include "base/format.hpp"
#include "base/lerp.hpp"
#include "base/parallel.hpp"

namespace pym {

namespace {

constexpr const char* kScalarOnly = "evolution: a field can only be mapped through a scalar-valued evolution";

// The kind of a curve read under its lock; a curve without values breaks an invariant.
ValueKind kind_of(const SubEvolution& c) {
  // The first value speaks for the whole curve, which holds because create refuses samples of
  // mixed kinds.
  const auto k = c.kind();
  PYM_ASSERT(k.has_value(), "SubEvolution: no sample");
  return *k;
}
// The read lock lives in a temporary, so it is gone once the kind has been returned.
ValueKind kind_of(const SubEvolutionHandle& h) { return kind_of(*h.read()); }

// A zone type other than SubNodeField counts as an element zone.
template <class Z>
constexpr ValueKind kind_of_zone() {
  return std::is_same_v<Z, SubNodeField> ? ValueKind::Node : ValueKind::Element;
}

}  // namespace

const char* value_kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Scalar: return "scalar";
    case ValueKind::Node: return "node";
    default: return "element";
  }
}

const char* out_of_range_word(OutOfRange policy) {
  switch (policy) {
    case OutOfRange::Error: return "error";
    case OutOfRange::Clamp: return "clamp";
    default: return "extrapolate";
  }
}

// The variant index is cast straight to the enum, so the order of the alternatives in
// EvolutionValue must match the order of the ValueKind enumerators. Reordering one without the
// other would mislabel values.
ValueKind value_kind(const EvolutionValue& v) { return static_cast<ValueKind>(v.index()); }

// The index test comes first because the branches below read `b` with std::get of the type found
// in `a`, which would throw a bare variant error on a mismatch.
EvolutionValue lerp(const EvolutionValue& a, const EvolutionValue& b, double t) {
  if (a.index() != b.index()) fail("evolution: cannot interpolate between values of different kinds");
  if (const double* x = std::get_if<double>(&a)) return lerp_value(*x, std::get<double>(b), t);
  if (const auto* z = std::get_if<SubNodeField>(&a)) return SubNodeField::blend(*z, std::get<SubNodeField>(b), t);
  return SubElementField::blend(std::get<SubElementField>(a), std::get<SubElementField>(b), t);
}

// What the refusal of an abscissa outside the range says to do about it.
constexpr const char* kOutOfRangeRemedy =
    " — out_of_range=\"clamp\" holds the end value, \"extrapolate\" extends the end segment";

// Needs `a` ascending without duplicates. A hit means the sample at `lo` is the answer and `t` is
// unused; otherwise the answer lies on the line through `lo` and `hi` at weight `t`. With the grid
// 0, 10, 20, x = 5 gives lo 0, hi 1, t 0.5; x = 10 is a hit at 1; under Extrapolate x = 25 gives
// lo 1, hi 2, t 1.5, and x = -5 gives lo 0, hi 1, t -0.5.
GridPoint locate(std::span<const double> a, double x, OutOfRange policy) {
  PYM_ASSERT(!a.empty(), "SubEvolution: no sample");
  // NaN compares false with everything, so it would pass both range tests, get position 0 from the
  // search, and make `i - 1` wrap around below.
  if (std::isnan(x)) throw NanAbscissa();
  const std::size_t n = a.size();
  const bool below = x < a[0];
  if (below || x > a[n - 1]) {
    switch (policy) {
      case OutOfRange::Error:
        fail("evolution: abscissa " + format_number(x) + " is outside the tabulated range [" +
             format_number(a[0]) + ", " + format_number(a[n - 1]) + "]" + kOutOfRangeRemedy);
      case OutOfRange::Clamp:
        // `hi` is unused by a hit, but scalar_at reads the value at `hi` before it looks at the
        // flag, so it has to be a valid index; 0 is one for a non-empty grid.
        return {below ? 0 : n - 1, 0, 0.0, true};
      case OutOfRange::Extrapolate:
        // A single sample has no segment to extend, so its value is held on both sides.
        if (n == 1) return {0, 0, 0.0, true};
        if (below) return {0, 1, (x - a[0]) / (a[1] - a[0]), false};
        return {n - 2, n - 1, (x - a[n - 2]) / (a[n - 1] - a[n - 2]), false};
    }
  }
  // Here x lies within the first and last abscissas, so the search finds a sample not below x and
  // `i` is in range. If `i` is 0, x equals the first abscissa and the hit test returns, which
  // keeps `i - 1` from wrapping.
  const std::size_t i = static_cast<std::size_t>(std::lower_bound(a.begin(), a.end(), x) - a.begin());
  if (a[i] == x) return {i, i, 0.0, true};
  return {i - 1, i, (x - a[i - 1]) / (a[i] - a[i - 1]), false};
}

// NaN abscissas must be refused before this call, since they would break the ordering
// std::stable_sort relies on.
void sort_samples_by_abscissa(std::vector<std::pair<double, EvolutionValue>>& samples) {
  std::stable_sort(samples.begin(), samples.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
}

// `values` holds rows of `width` numbers, and the column `at` of a row is its abscissa. With width
// 3 and at 1, the rows read values[1], values[4], values[7], and so on. The result has one number
// per row, in row order. Without a policy the curve's own applies.
std::vector<double> map_rows_through_curve(std::span<const double> values, std::size_t width, std::size_t at,
                                           const SubEvolution& curve, std::optional<OutOfRange> policy,
                                           std::size_t min_rows) {
  PYM_ASSERT(width > 0 && at < width, "map_rows_through_curve: component outside the row");
  const std::size_t rows = values.size() / width;
  // The curve's floats in one array, when every sample is one; else each row asks scalar_at.
  const auto xs = curve.abscissas();
  std::vector<double> ys;
  ys.reserve(xs.size());
  // Stops at the first sample that is not a number, which leaves `ys` shorter than `xs` and sends
  // the rows to scalar_at, where the proper error is raised.
  for (std::size_t k = 0; k < xs.size() && k < curve.values().size(); ++k) {
    const double* y = std::get_if<double>(&curve.values()[k]);
    if (!y) break;
    ys.push_back(*y);
  }
  if (xs.empty() || ys.size() != xs.size()) {
    return par::collect<double>(rows, min_rows,
                                [&](std::size_t r) { return curve.scalar_at(values[r * width + at], policy); });
  }
  // Resolved once here, as locate takes a definite policy.
  const OutOfRange p = policy.value_or(curve.out_of_range());
  const std::size_t n = xs.size();
  std::vector<double> out(rows);
  par::try_for_ranges(rows, min_rows, [&](std::size_t first, std::size_t last, const par::FirstError& errors) {
    // Neighbouring rows often fall in one bracket: x strictly inside the last bracket found needs
    // no search (and is no hit); anything else, NaN included, goes through locate.
    std::size_t hi = 0;
    // `hi` is the upper end of the remembered bracket and 0 means none, so `hi - 1` stays valid.
    // It is local to the range, so tasks share nothing but the input and write separate rows of
    // `out`. On the grid 0, 10, 20, a row at 12 goes through locate and sets hi to 2; a following
    // 17 then gets t = 0.7 without a search.
    for (std::size_t r = first; r < last && !errors.stopped(); ++r) {
      const double x = values[r * width + at];
      if (hi > 0 && xs[hi - 1] < x && x < xs[hi]) {
        const double t = (x - xs[hi - 1]) / (xs[hi] - xs[hi - 1]);
        out[r] = lerp_value(ys[hi - 1], ys[hi], t);
        continue;
      }
      const GridPoint g = locate(xs, x, p);
      if (g.hit) {
        out[r] = ys[g.lo];
      } else {
        out[r] = lerp_value(ys[g.lo], ys[g.hi], g.t);
        // An extrapolated x lies outside the end segment it was computed from, so the remembered
        // bracket is dropped. A hit leaves the bracket as it was.
        hi = g.hi < n && xs[g.lo] <= x && x <= xs[g.hi] ? g.hi : 0;
      }
    }
  });
  return out;
}

// ---- SubEvolution ---------------------------------------------------------------------------

SubEvolution SubEvolution::create(std::vector<Sample> samples, OutOfRange policy) {
  // An empty curve has no kind and no bracket; kind_of and locate both assert that there is a
  // sample.
  if (samples.empty()) fail("SubEvolution requires at least one sample");
  // Has to come before the sort, whose comparison cannot order NaN.
  for (const auto& s : samples) {
    if (std::isnan(s.first)) fail("SubEvolution: NaN abscissa");
  }
  sort_samples_by_abscissa(samples);
  // Sorting has put equal abscissas side by side, so comparing neighbours finds them. A duplicate
  // left in would give a bracket of zero width and a division by zero in locate. 0.0 and -0.0
  // count as equal.
  for (std::size_t k = 1; k < samples.size(); ++k) {
    if (samples[k - 1].first == samples[k].first) {
      fail("SubEvolution: duplicate abscissa " + format_number(samples[k - 1].first));
    }
  }
  // Must precede the support check, which reads `first` as the same variant alternative as the
  // sample in hand.
  const EvolutionValue& first = samples[0].second;
  const ValueKind kind = value_kind(first);
  for (const auto& s : samples) {
    const ValueKind k = value_kind(s.second);
    if (k != kind) {
      fail(std::string("SubEvolution: mixed value kinds (") + value_kind_name(kind) + " and " + value_kind_name(k) +
           ")");
    }
  }
  // Compares supports and the number of components, which gives the zones to be blended matching
  // value layouts; names do not enter the test.
  const auto same_zone = [](const auto& a, const auto& b) {
    return a.same_support(b) && a.component_count() == b.component_count();
  };
  // Numbers match neither branch and keep `same` true.
  for (const auto& s : samples) {
    bool same = true;
    if (const auto* z = std::get_if<SubNodeField>(&s.second)) same = same_zone(*z, std::get<SubNodeField>(first));
    if (const auto* z = std::get_if<SubElementField>(&s.second)) {
      same = same_zone(*z, std::get<SubElementField>(first));
    }
    if (!same) {
      fail(std::string("SubEvolution: ") + value_kind_name(kind) +
           " values must share the same support and components");
    }
  }
  // The samples are split into two parallel arrays, so position k in one belongs to position k in
  // the other. Moving the values out ends the use of `first`, which refers into `samples`.
  SubEvolution out;
  out.out_of_range_ = policy;
  out.abscissas_.reserve(samples.size());
  out.values_.reserve(samples.size());
  for (auto& s : samples) {
    out.abscissas_.push_back(s.first);
    out.values_.push_back(std::move(s.second));
  }
  return out;
}

// Takes the arrays as given, without sorting or the checks of create. The caller must supply
// ascending, distinct abscissas with a value for each, since locate searches by bisection.
SubEvolution SubEvolution::restore(std::vector<double> abscissas, std::vector<EvolutionValue> values,
                                   OutOfRange policy, std::optional<std::string> abscissa_type,
                                   std::optional<std::string> ordinate_type) {
  SubEvolution out;
  out.abscissas_ = std::move(abscissas);
  out.values_ = std::move(values);
  out.out_of_range_ = policy;
  out.abscissa_type_ = std::move(abscissa_type);
  out.ordinate_type_ = std::move(ordinate_type);
  return out;
}

std::optional<ValueKind> SubEvolution::kind() const {
  if (values_.empty()) return std::nullopt;
  return value_kind(values_[0]);
}

// Clearing the text is accepted for every kind; only setting one requires a scalar curve, and
// therefore a curve that has a value.
void SubEvolution::set_ordinate_type(std::optional<std::string> text) {
  if (text) {
    const ValueKind k = kind_of(*this);
    if (k != ValueKind::Scalar) {
      fail(std::string("ordinate type applies to scalar evolutions only (this one is ") + value_kind_name(k) + ")");
    }
  }
  ordinate_type_ = std::move(text);
}

// Extra values are tolerated because positions come from locate, which stays below the number of
// abscissas.
void SubEvolution::check_samples() const {
  PYM_ASSERT(!abscissas_.empty() && values_.size() >= abscissas_.size(), "SubEvolution: missing samples");
}

// On a hit the stored sample is returned without blending, so a tabulated abscissa gives back
// exactly what was put in.
EvolutionValue SubEvolution::interpolate(double x, std::optional<OutOfRange> policy) const {
  check_samples();
  const GridPoint g = locate(abscissas_, x, policy.value_or(out_of_range_));
  if (g.hit) return values_[g.lo];
  return lerp(values_[g.lo], values_[g.hi], g.t);
}

// The position is found before the kind is tested, so a NaN or out-of-range abscissa is reported
// ahead of a field-valued curve.
double SubEvolution::scalar_at(double x, std::optional<OutOfRange> policy) const {
  check_samples();
  const GridPoint g = locate(abscissas_, x, policy.value_or(out_of_range_));
  if (!std::holds_alternative<double>(values_[0])) fail(kScalarOnly);
  const double* lo = std::get_if<double>(&values_[g.lo]);
  const double* hi = std::get_if<double>(&values_[g.hi]);
  if (!lo || !hi) fail("evolution: cannot interpolate between values of different kinds");
  if (g.hit) return *lo;
  return lerp_value(*lo, *hi, g.t);
}

// `i` counts in the stored order, which for a curve from create is ascending abscissa and not the
// order the samples were supplied in. The bound is the shorter of the two arrays, so both have an
// entry at `i`.
EvolutionValue SubEvolution::value_at(std::size_t i) const {
  const std::size_t n = std::min(abscissas_.size(), values_.size());
  if (i >= n) {
    fail("SubEvolution: frame " + std::to_string(i) + " out of range (len=" + std::to_string(abscissas_.size()) + ")");
  }
  return values_[i];
}

// Meant for curves already known to be scalar: a field value trips an assertion here instead of
// raising the usual error.
std::vector<std::pair<double, double>> SubEvolution::scalar_pairs() const {
  check_samples();
  std::vector<std::pair<double, double>> out;
  out.reserve(abscissas_.size());
  for (std::size_t k = 0; k < abscissas_.size(); ++k) {
    const double* y = std::get_if<double>(&values_[k]);
    PYM_ASSERT(y != nullptr, "scalar_pairs: a field value in a scalar curve");
    out.emplace_back(abscissas_[k], *y);
  }
  return out;
}

// The abscissa type names the component to look up, and the zone's rows go through the curve on
// that column. The result stands on the zone's own support with a single component, named after
// the ordinate type or "value" when there is none. A missing abscissa type or component is an
// error, as there would be no column to read.
template <class Z>
Z SubEvolution::map_zone(const Z& zone, std::optional<OutOfRange> policy) const {
  if (kind_of(*this) != ValueKind::Scalar) fail(kScalarOnly);
  if (!abscissa_type_) {
    fail("evolution: set the abscissa type to map a field (it selects which field component to look up)");
  }
  const auto at = zone.find_component(*abscissa_type_);
  if (!at) fail("evolution: the field has no component '" + *abscissa_type_ + "' matching the abscissa type");
  const std::size_t n = zone.component_count();
  std::vector<double> ys = map_rows_through_curve(zone.values(), n, *at, *this, policy, par::rows_per_task(n));
  return zone.with_contents({ordinate_type_.value_or("value")}, std::move(ys));
}

SubNodeField SubEvolution::map_node_field(const SubNodeField& zone, std::optional<OutOfRange> policy) const {
  return map_zone(zone, policy);
}

SubElementField SubEvolution::map_element_field(const SubElementField& zone, std::optional<OutOfRange> policy) const {
  return map_zone(zone, policy);
}

// ---- Evolution ------------------------------------------------------------------------------

namespace {

// The zones of one step, indexed by support: positions in field order.
template <class A>
struct StepZones {
  // `support` is an identity used only as a key and is not dereferenced. The names are sorted so
  // that two zones listing the same components in different orders compare equal.
  struct Entry {
    const void* support;
    std::vector<std::string> name_set;  // sorted
  };
  std::vector<Entry> entries;
  std::unordered_map<const void*, std::vector<std::size_t>> on_support;

  explicit StepZones(const A& field) {
    entries.reserve(field.size());
    for (std::size_t q = 0; q < field.size(); ++q) {
      Entry e;
      {
        // The inner block drops the zone's read lock before the sort, so the constructor holds one
        // zone's lock at a time.
        const auto z = field.subs()[q].read();
        e.support = z->support().identity();
        e.name_set = z->components();
      }
      std::sort(e.name_set.begin(), e.name_set.end());
      // Positions are appended in field order, which match relies on when it counts zones.
      on_support[e.support].push_back(q);
      entries.push_back(std::move(e));
    }
  }
  // The k-th zone on `support` with these names, else the j-th zone on it.
  std::optional<std::size_t> match(const void* support, const std::vector<std::string>& name_set, std::size_t j,
                                   std::size_t k) const {
    // Names win over position so that a step listing its zones in another order still pairs
    // correctly. `k` tells apart several zones with the same support and names.
    const auto it = on_support.find(support);
    if (it == on_support.end()) return std::nullopt;
    std::size_t seen = 0;
    for (std::size_t q : it->second) {
      // `seen` advances only when the names agree, because the right side of the && is skipped
      // otherwise.
      if (entries[q].name_set == name_set && seen++ == k) return q;
    }
    // No k-th zone has these names, so position on the support decides. SubEvolution::create still
    // refuses the pick if its component count differs.
    if (j < it->second.size()) return it->second[j];
    return std::nullopt;
  }
};

// The first step in the list, not the one with the smallest abscissa, fixes how many curves there
// are and their order. Zones that a later step has in addition are left out, while a zone with no
// counterpart is an error.
template <class A>
Evolution from_field_steps(std::span<const std::pair<double, A>> steps, OutOfRange policy, const std::string& fn) {
  using Z = std::decay_t<decltype(*steps[0].second.subs()[0].read())>;
  if (steps.empty()) fail(fn + ": no sample");
  if (steps[0].second.empty()) fail(fn + ": the first field has no zone");
  std::vector<StepZones<A>> index;
  index.reserve(steps.size());
  // Indexed once per step, so the loop over zones below does not have to lock and sort names again
  // for each lookup.
  for (const auto& s : steps) index.emplace_back(s.second);
  const StepZones<A>& first = index[0];
  std::vector<SubEvolutionHandle> subs;
  for (std::size_t q = 0; q < first.entries.size(); ++q) {
    const auto& e = first.entries[q];
    const auto& peers = first.on_support.at(e.support);
    // `j` is the rank of this zone among those on its support, and `k` the number of earlier ones
    // with the same names. If one support carries zones named T, P, T, the last has j = 2 and k =
    // 1; in a step ordered T, T, P it then pairs with position 1, the second T.
    const std::size_t j = static_cast<std::size_t>(std::find(peers.begin(), peers.end(), q) - peers.begin());
    std::size_t k = 0;
    for (std::size_t p = 0; p < j; ++p) k += first.entries[peers[p]].name_set == e.name_set ? 1 : 0;
    std::vector<SubEvolution::Sample> samples;
    for (std::size_t s = 0; s < steps.size(); ++s) {
      const auto pick = index[s].match(e.support, e.name_set, j, k);
      if (!pick) fail(fn + ": a step is missing a zone present in the first step");
      // The zone is cloned under its read lock, and the curve receives the clone, not the step's
      // handle.
      Z copy = steps[s].second.subs()[*pick].read()->clone();
      samples.emplace_back(steps[s].first, EvolutionValue(std::move(copy)));
    }
    // create sorts by abscissa, so the steps may be supplied in any order.
    subs.push_back(SubEvolutionHandle::make(SubEvolution::create(std::move(samples), policy)));
  }
  return Evolution(std::move(subs), policy);
}

}  // namespace

// Gives an evolution of exactly one curve, the form that map_field requires.
Evolution Evolution::from_scalars(std::vector<std::pair<double, double>> steps, OutOfRange policy) {
  std::vector<SubEvolution::Sample> samples;
  samples.reserve(steps.size());
  for (const auto& [x, y] : steps) samples.emplace_back(x, EvolutionValue(y));
  std::vector<SubEvolutionHandle> subs{SubEvolutionHandle::make(SubEvolution::create(std::move(samples), policy))};
  return Evolution(std::move(subs), policy);
}

Evolution Evolution::from_node_fields(std::span<const std::pair<double, NodeField>> steps, OutOfRange policy) {
  return from_field_steps(steps, policy, "Evolution::from_node_fields");
}

Evolution Evolution::from_element_fields(std::span<const std::pair<double, ElementField>> steps,
                                         OutOfRange policy) {
  return from_field_steps(steps, policy, "Evolution::from_element_fields");
}

// Const because the list of handles stays the same; the curves behind them do change, and another
// evolution holding the same handles sees the new text.
void Evolution::set_abscissa_type(const std::optional<std::string>& text) const {
  for (const auto& h : subs_) h.write()->set_abscissa_type(text);
}

void Evolution::set_ordinate_type(const std::optional<std::string>& text) const {
  // Each curve tests its own kind under its write lock. When the curves are field-valued, the
  // first one refuses a text before anything has been written.
  for (const auto& h : subs_) h.write()->set_ordinate_type(text);
}

// The first curve answers for the evolution; the others are not compared with it.
std::optional<std::string> Evolution::abscissa_type() const {
  if (subs_.empty()) return std::nullopt;
  return subs_[0].read()->abscissa_type();
}

std::optional<std::string> Evolution::ordinate_type() const {
  if (subs_.empty()) return std::nullopt;
  return subs_[0].read()->ordinate_type();
}

ValueKind Evolution::value_kind() const {
  if (subs_.empty()) fail("Evolution: empty evolution");
  return kind_of(subs_[0]);
}

// Grids must match exactly, with no tolerance, because a frame index stands for the same abscissa
// only if they do.
std::vector<double> Evolution::shared_abscissas() const {
  if (subs_.empty()) fail("Evolution: empty evolution");
  std::vector<double> grid;
  {
    // The grid is copied out so that this lock is released before the next curve is locked.
    const auto c = subs_[0].read();
    grid.assign(c->abscissas().begin(), c->abscissas().end());
  }
  for (std::size_t k = 1; k < subs_.size(); ++k) {
    const auto c = subs_[k].read();
    if (!std::ranges::equal(c->abscissas(), grid)) {
      fail("Evolution: sub-evolutions have different abscissa grids — a frame index is ambiguous");
    }
  }
  return grid;
}

// Builds the field from sample `i` of each curve, with zones in curve order. `i` is checked
// against each curve's own length, and the grids are not compared here.
template <class A>
A Evolution::frame(std::size_t i) const {
  using Z = typename A::ZoneHandle::value_type;
  A out;
  for (const auto& h : subs_) {
    EvolutionValue v = h.read()->value_at(i);
    Z* z = std::get_if<Z>(&v);
    if (!z) {
      fail(kind_of_zone<Z>() == ValueKind::Node ? "Evolution: expected node-field values"
                                                : "Evolution: expected element-field values");
    }
    // `v` is a local value, so moving the zone out of it leaves the curve's sample intact.
    out.add_sub(A::ZoneHandle::make(std::move(*z)));
  }
  return out;
}

NodeField Evolution::node_frame(std::size_t i) const { return frame<NodeField>(i); }
ElementField Evolution::element_frame(std::size_t i) const { return frame<ElementField>(i); }

std::vector<NodeField> Evolution::node_frames() const {
  // Supplies the frame count and also refuses differing grids, so position i means one abscissa
  // throughout the loop. An empty evolution fails here.
  const std::size_t n = shared_abscissas().size();
  std::vector<NodeField> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(node_frame(i));
  return out;
}

std::vector<ElementField> Evolution::element_frames() const {
  const std::size_t n = shared_abscissas().size();
  std::vector<ElementField> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(element_frame(i));
  return out;
}

InterpolatedValues Evolution::interpolate(double x, std::optional<OutOfRange> policy) const {
  if (subs_.empty()) fail("Evolution: cannot interpolate an empty evolution");
  // The evolution's policy is the fallback and is passed on explicitly, so the curves' own
  // policies play no part.
  const OutOfRange p = policy.value_or(out_of_range_);
  constexpr const char* kInconsistent = "Evolution: inconsistent value kinds across sub-evolutions";
  // The curve's lock covers only the interpolation; `take` runs after its release and may move
  // from `v`.
  const auto each = [&](auto&& take) {
    for (const auto& h : subs_) {
      EvolutionValue v = h.read()->interpolate(x, p);
      take(v);
    }
  };
  // The first curve's kind selects the result type, and the other curves are tested against it as
  // their values arrive.
  switch (value_kind()) {
    case ValueKind::Scalar: {
      std::vector<double> out;
      out.reserve(subs_.size());
      each([&](EvolutionValue& v) {
        const double* y = std::get_if<double>(&v);
        if (!y) fail(kInconsistent);
        out.push_back(*y);
      });
      return out;
    }
    case ValueKind::Node: {
      NodeField out;
      each([&](EvolutionValue& v) {
        auto* z = std::get_if<SubNodeField>(&v);
        if (!z) fail(kInconsistent);
        out.add_sub(SubNodeFieldHandle::make(std::move(*z)));
      });
      return out;
    }
    default: {
      ElementField out;
      each([&](EvolutionValue& v) {
        auto* z = std::get_if<SubElementField>(&v);
        if (!z) fail(kInconsistent);
        out.add_sub(SubElementFieldHandle::make(std::move(*z)));
      });
      return out;
    }
  }
}

template <class A>
A Evolution::map_field(const A& field, std::optional<OutOfRange> policy) const {
  using Z = typename A::ZoneHandle::value_type;
  if (subs_.size() != 1) {
    fail("evolution: mapping a field needs a single-curve evolution, but this one has " +
         std::to_string(subs_.size()) + " curve(s)");
  }
  // Works on a clone, so no lock on the shared curve is held while the field is mapped. The kind
  // is tested first to avoid cloning a curve full of fields only to refuse it.
  const SubEvolution curve = [&] {
    const auto c = subs_[0].read();
    if (kind_of(*c) != ValueKind::Scalar) fail(kScalarOnly);
    return c->clone();
  }();
  // As in interpolate, the evolution's policy takes precedence over the one stored in the curve.
  const OutOfRange p = policy.value_or(out_of_range_);
  return field.map_zones([&](const Z& z) -> Z {
    if constexpr (std::is_same_v<Z, SubNodeField>) {
      return curve.map_node_field(z, p);
    } else {
      return curve.map_element_field(z, p);
    }
  });
}

NodeField Evolution::map_node_field(const NodeField& field, std::optional<OutOfRange> policy) const {
  return map_field(field, policy);
}

ElementField Evolution::map_element_field(const ElementField& field, std::optional<OutOfRange> policy) const {
  return map_field(field, policy);
}

// An empty evolution accepts either kind of curve, and the first one added sets the kind.
// Comparing with the first curve is enough as long as additions go through this check.
void Evolution::check_same_kind(const SubEvolutionHandle& sub) const {
  if (subs_.empty()) return;
  const ValueKind mine = kind_of(subs_[0]);
  const ValueKind theirs = kind_of(sub);
  if (mine != theirs) {
    fail(std::string("Evolution: cannot mix ") + value_kind_name(mine) + " and " + value_kind_name(theirs) +
         " sub-evolutions");
  }
}

void Evolution::add_sub(SubEvolutionHandle sub) {
  check_same_kind(sub);
  subs_.push_back(std::move(sub));
}

// Only the first new curve is tested, so `more` must itself be of one kind. The unions below pass
// a single curve or another evolution's list. The early return protects `more[0]`.
void Evolution::extend_unique(std::span<const SubEvolutionHandle> more) {
  if (more.empty()) return;
  check_same_kind(more[0]);
  append_unique(subs_, more);
}

Evolution Evolution::union_of_lists(std::span<const SubEvolutionHandle> a, std::span<const SubEvolutionHandle> b) {
  // The qualification is needed because the member of the same name hides the free function.
  // Passing extend_unique applies the kind check when the lists are joined.
  return pym::union_of_lists(a, b, &Evolution::extend_unique);
}

Evolution Evolution::pair(const SubEvolutionHandle& a, const SubEvolutionHandle& b) {
  // A span of length one over the caller's handle lets a single curve be treated as a list.
  return union_of_lists({&a, 1}, {&b, 1});
}

Evolution Evolution::sub_union(const SubEvolutionHandle& a, const Evolution& b) {
  return union_of_lists({&a, 1}, b.subs_);
}

Evolution Evolution::union_of(const Evolution& a, const Evolution& b) { return union_of_lists(a.subs_, b.subs_); }

Evolution Evolution::union_with_sub(const Evolution& a, const SubEvolutionHandle& b) {
  return union_of_lists(a.subs_, {&b, 1});
}

// Keeps the order asked for, and a repeated position gives a repeated curve: positions 2, 0, 2
// give three entries. The handles are shared with this evolution, so a later change to a curve
// shows in both.
Evolution Evolution::select(std::span<const std::size_t> positions) const {
  Evolution out;
  for (std::size_t i : positions) {
    if (i >= subs_.size()) fail(out_of_bounds(i, subs_.size()));
    out.add_sub(subs_[i]);
  }
  return out;
}

}  // namespace pym
