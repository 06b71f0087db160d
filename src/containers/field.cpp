/*
 * Implements the arithmetic on field zones and on aggregates of zones. A zone stores its values
 * point by point, so component k of point p among n components sits at k + n * p, and the loops
 * here rely on that layout. Zone operations check names and supports first, then work on whole
 * value buffers, mostly through the par helpers. Aggregate operations take read or write locks on
 * their zones, pair zones of two operands by support identity, delegate to the zone operations and
 * collect new zone handles. Zone methods that take plain references lock nothing themselves, so
 * locking is left to their callers.
 */
#include "containers/field.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>

#include "containers/element_field.hpp"
#include "containers/node_field.hpp"
#include "base/format.hpp"
#include "base/lerp.hpp"

namespace pym {

// ---- names --------------------------------------------------------------------------------

namespace {

// Appends s between double quotes with escapes, so that control characters in a name can't break
// up a message. Bytes from 0x80 up pass through unchanged, which keeps UTF-8 names readable.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // The range test below needs the unsigned value: where char is signed, a UTF-8 byte such as
    // 0xC3 is negative and would count as a control character.
    const auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(u));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

// Gives ["UX", "UY"] for two names and [] for an empty list; the failure messages below use it.
std::string name_list(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, names[i]);
  }
  return out + "]";
}

// The names come out in the order of the positions, which must be below names.size(): nothing is
// checked here.
std::vector<std::string> component_names_at(std::span<const std::string> names,
                                            std::span<const std::size_t> positions) {
  std::vector<std::string> out;
  out.reserve(positions.size());
  for (std::size_t p : positions) out.push_back(names[p]);
  return out;
}

void check_component_names(std::span<const std::string> names, std::string_view type_name) {
  if (names.empty()) fail(std::string(type_name) + " requires at least one component");
  const std::size_t n = names.size();
  // Short lists are compared pair by pair, which needs no allocation. Both branches report the
  // first name in list order that occurs again: for a, b, b, a that is a, not b.
  if (n <= 16) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (names[i] == names[j]) fail("duplicate component name: " + names[i]);
      }
    }
    return;
  }
  // The keys are views into names, so the map must not outlive the span.
  std::unordered_map<std::string_view, std::size_t> count;
  count.reserve(n);
  for (const auto& s : names) ++count[s];
  for (const auto& s : names) {
    if (count[s] > 1) fail("duplicate component name: " + s);
  }
}

NameIndex::NameIndex(std::span<const std::string> names) : names_(names) {
  // Up to kScanLimit names the map stays empty and find scans the list, so both functions must
  // test the same limit.
  if (names.size() <= kScanLimit) return;
  map_.reserve(names.size());
  // emplace leaves an existing key alone, so a repeated name keeps its first position, the same
  // answer the scan in find gives.
  for (std::size_t i = 0; i < names.size(); ++i) map_.emplace(names[i], i);
}

std::optional<std::size_t> NameIndex::find(std::string_view name) const {
  if (names_.size() <= kScanLimit) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return i;
    }
    return std::nullopt;
  }
  const auto it = map_.find(name);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// ---- value bands --------------------------------------------------------------------------

ValueBand ValueBand::from_bounds(std::optional<double> ge, std::optional<double> gt, std::optional<double> le,
                                 std::optional<double> lt) {
  // Giving both forms of one bound is refused rather than letting one win. The optionals are
  // tested for presence, so a bound of 0 counts as given.
  if (ge && gt) fail("value band: give at most one lower bound (`ge` or `gt`, not both)");
  if (le && lt) fail("value band: give at most one upper bound (`le` or `lt`, not both)");
  ValueBand band;
  if (ge) {
    band.lower = ge;
  } else if (gt) {
    band.lower = gt;
    band.lower_strict = true;
  }
  if (le) {
    band.upper = le;
  } else if (lt) {
    band.upper = lt;
    band.upper_strict = true;
  }
  if (!band.bounded()) fail("value band: at least one bound (`ge`/`gt`/`le`/`lt`) must be given");
  // Equal bounds are accepted even when one is strict: ge = 2 with lt = 2 makes a valid band that
  // no value satisfies.
  if (band.lower && band.upper && *band.lower > *band.upper) {
    fail("value band: lower bound (" + format_number(*band.lower) + ") is greater than upper bound (" +
         format_number(*band.upper) + ")");
  }
  return band;
}

// Turns a selection into positions, in the order of the selection and with repeats kept. No
// selection means all components, an empty selection gives an empty list, and a single name that
// isn't found makes the whole result nullopt, which callers must tell apart from the empty list.
std::optional<std::vector<std::size_t>> resolve_tested_components(std::span<const std::string> names,
                                                                   const ComponentSelection& components) {
  std::vector<std::size_t> out;
  if (!components) {
    out.resize(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = i;
    return out;
  }
  if (components->empty()) return out;
  if (names.empty()) return std::nullopt;
  const NameIndex index(names);
  out.reserve(components->size());
  for (const auto& name : *components) {
    const auto k = index.find(name);
    if (!k) return std::nullopt;
    out.push_back(*k);
  }
  return out;
}

const char* extremum_name(Extremum which) { return which == Extremum::Largest ? "max" : "min"; }

// A NaN loses against a number, so NaN comes out only when both arguments are NaN. This lets
// partial results be folded in any grouping without a NaN hiding a number.
double extremum_pick(double a, double b, Extremum which) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  if (which == Extremum::Largest) return a > b ? a : b;
  return a < b ? a : b;
}

// ---- zones --------------------------------------------------------------------------------

namespace {

// A zone and an aggregate refuse ±0 the same way, before anything changes.
void refuse_zero_divisor(MapOp op, double x) {
  // The comparison is also true for -0.0, so both zeros are refused.
  if (op == MapOp::Divide && x == 0.0) fail("div_to_component: division by zero");
}

}  // namespace

// The values go into a buffer of their own, so a later update_component on the clone leaves this
// zone's values as they were.
template <class Z, class S>
Z FieldZone<Z, S>::clone() const {
  ValueBuffer out(values_.size());
  par::copy(values_, out);
  return self().with_contents(components_, std::move(out));
}

template <class Z, class S>
std::optional<std::size_t> FieldZone<Z, S>::find_component(std::string_view name) const {
  for (std::size_t i = 0; i < components_.size(); ++i) {
    if (components_[i] == name) return i;
  }
  return std::nullopt;
}

template <class Z, class S>
std::size_t FieldZone<Z, S>::component_index(std::string_view name) const {
  const auto k = find_component(name);
  if (!k) fail("unknown component: " + std::string(name));
  return *k;
}

// The result keeps the zone's component order, not the order of the request, and requested names
// the zone lacks are ignored as long as one is found.
template <class Z, class S>
Z FieldZone<Z, S>::select_components(std::span<const std::string> names) const {
  const NameIndex request(names);
  std::vector<std::size_t> kept;
  for (std::size_t j = 0; j < components_.size(); ++j) {
    if (request.contains(components_[j])) kept.push_back(j);
  }
  if (kept.empty()) fail("select_components: this sub-field carries none of " + name_list(names));
  const std::size_t n = components_.size();
  const std::size_t k = kept.size();
  const std::size_t points = point_count();
  ValueBuffer out(k * points);
  for (std::size_t p = 0; p < points; ++p) {
    // With components UX, UY, UZ and a request for UZ, UX, kept is {0, 2}, so UZ of point p moves
    // from values_[2 + 3 * p] to out[1 + 2 * p].
    for (std::size_t q = 0; q < k; ++q) out[q + k * p] = values_[kept[q] + n * p];
  }
  return self().with_contents(component_names_at(components_, kept), std::move(out));
}

template <class Z, class S>
Z FieldZone<Z, S>::rename_component(std::string_view old_name, std::string_view new_name) const {
  const std::size_t k = component_index(old_name);
  // Renaming a component to its own name is allowed and yields a plain copy; only a clash with a
  // different component is refused, since names must stay distinct within a zone.
  if (new_name != old_name && find_component(new_name)) {
    fail("rename_component: target `" + std::string(new_name) + "` already names another component");
  }
  std::vector<std::string> names = components_;
  names[k] = std::string(new_name);
  ValueBuffer out(values_.size());
  par::copy(values_, out);
  return self().with_contents(std::move(names), std::move(out));
}

// Changes the values in place, so the caller needs exclusive access. The divisor and the name are
// checked before the first write, and an unknown name fails even on a zone without values.
template <class Z, class S>
void FieldZone<Z, S>::update_component(std::string_view name, MapOp op, double x) {
  refuse_zero_divisor(op, x);
  const std::size_t k = component_index(name);
  if (values_.empty()) return;
  par_map_chunks(values_, components_.size(), k, op, x);
}

template <class Z, class S>
double FieldZone<Z, S>::sum(std::string_view name) const {
  const std::size_t k = component_index(name);
  const std::size_t n = components_.size();
  // Starting at the component's offset leaves a plain stride of n: for k = 1 and n = 3 the sum
  // reads positions 1, 4, 7. With one component the stride disappears and the values are read
  // contiguously.
  const double* v = values_.data() + k;
  if (n == 1) return par::blocked_sum(point_count(), [v](std::size_t p) { return v[p]; });
  return par::blocked_sum(point_count(), [v, n](std::size_t p) { return v[p * n]; });
}

// With a name the search covers that component, without one it covers all values. Having no value
// to compare is a failure rather than a default number, so the aggregate version filters its zones
// before calling this.
template <class Z, class S>
double FieldZone<Z, S>::extremum(const std::optional<std::string>& name, Extremum which) const {
  if (name) {
    const std::size_t k = component_index(*name);
    const auto r = field_extremum_chunks(values_, components_.size(), k, which);
    if (!r) fail(std::string(extremum_name(which)) + ": no value for component " + *name + " (empty support)");
    return *r;
  }
  const auto r = field_extremum_chunks(values_, which);
  if (!r) fail(std::string(extremum_name(which)) + ": the field holds no value");
  return *r;
}

template <class Z, class S>
void FieldZone<Z, S>::require_same_support(const Z& a, const Z& b, const char* op) {
  if (a.same_support(b)) return;
  // Runs ahead of the general failure so that a coordinates mismatch, where this check finds one,
  // is reported with its own message.
  Z::check_support_coords(a.support(), b.support());
  fail(std::string(op) + ": operands are not on the same support");
}

// Works out where each merged component comes from, as pairs (position in left, position in right)
// with kNone for an absent side. Left's components come first in their order, then those found in
// right alone. For left A, B and right B, C the names are A, B, C and from is (0, kNone), (1, 0),
// (kNone, 1).
template <class Z, class S>
typename FieldZone<Z, S>::MergePlan FieldZone<Z, S>::merge_plan(const Z& left, const Z& right) {
  require_same_support(left, right, "merge_components");
  PYM_ASSERT(right.point_count() == left.point_count(), "merge_components: zones on one support differ in point count");
  MergePlan plan;
  plan.names = left.components_;
  plan.same_names = left.components_ == right.components_;
  const NameIndex in_right(right.components_);
  // The size of from before the insertion is the position of the current left component, which
  // saves a separate counter.
  for (const auto& name : left.components_) plan.from.emplace_back(plan.from.size(), in_right.find(name).value_or(MergePlan::kNone));
  const NameIndex in_left(left.components_);
  for (std::size_t j = 0; j < right.components_.size(); ++j) {
    if (in_left.contains(right.components_[j])) continue;
    plan.names.push_back(right.components_[j]);
    plan.from.emplace_back(MergePlan::kNone, j);
  }
  return plan;
}

// Compares the components as sets: their order may differ. Equal sizes plus inclusion in one
// direction are enough because names are distinct within a zone.
template <class Z, class S>
void FieldZone<Z, S>::check_same_components(const Z& a, const Z& b) {
  require_same_support(a, b, "check_same_components");
  bool same = a.components_.size() == b.components_.size();
  if (same) {
    const NameIndex in_b(b.components_);
    same = std::all_of(a.components_.begin(), a.components_.end(),
                       [&](const std::string& n) { return in_b.contains(n); });
  }
  if (!same) {
    fail("check_same_components: mismatched components (" + name_list(a.components_) + " vs " +
         name_list(b.components_) + ")");
  }
}

// Interpolates between two zones value by value, matching components by name. The result takes its
// component order from a.
template <class Z, class S>
Z FieldZone<Z, S>::blend(const Z& a, const Z& b, double t) {
  check_same_components(a, b);
  const std::size_t n = a.components_.size();
  PYM_ASSERT(a.values_.size() == b.values_.size(), "blend: zones on one support differ in point count");
  // Position in b of each of a's components; the identity when the orders agree.
  std::vector<std::size_t> at(n);
  bool same_order = true;
  const NameIndex in_b(b.components_);
  for (std::size_t c = 0; c < n; ++c) {
    // The lookup can be dereferenced without a test because check_same_components has established
    // that b has each of a's names.
    at[c] = *in_b.find(a.components_[c]);
    same_order = same_order && at[c] == c;
  }
  ValueBuffer out(a.values_.size());
  const double* av = a.values_.data();
  const double* bv = b.values_.data();
  double* o = out.data();
  // When the orders agree, values match index for index and the buffers are walked as flat arrays.
  // Otherwise b is read through at: for a = X, Y and b = Y, X it is {1, 0}, so X of point p blends
  // av[2 * p] with bv[2 * p + 1].
  if (same_order) {
    par::for_ranges(out.size(), par::kTaskGrain, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) o[i] = lerp_value(av[i], bv[i], t);
    });
  } else {
    par::for_ranges(a.point_count(), par::rows_per_task(n), [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p) {
        for (std::size_t c = 0; c < n; ++c) o[p * n + c] = lerp_value(av[p * n + c], bv[p * n + at[c]], t);
      }
    });
  }
  return a.with_contents(a.components_, std::move(out));
}

// Matches components by name, as (position in x, position in y) in x's order. A component found in
// one zone alone has no pair and so adds nothing to pscal or dot.
template <class Z, class S>
std::vector<std::pair<std::size_t, std::size_t>> FieldZone<Z, S>::pairs(const Z& x, const Z& y) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const NameIndex in_y(y.components_);
  for (std::size_t i = 0; i < x.components_.size(); ++i) {
    if (const auto j = in_y.find(x.components_[i])) out.emplace_back(i, *j);
  }
  return out;
}

namespace {

// Sums the products of the paired components at point p. Without pairs the result is 0.0, which is
// how pscal yields a zero field for zones that share no component.
double pointwise_dot(const double* x, std::size_t nx, const double* y, std::size_t ny,
                     std::span<const std::pair<std::size_t, std::size_t>> pairs, std::size_t p) {
  double s = 0.0;
  for (const auto& [ix, iy] : pairs) s += x[p * nx + ix] * y[p * ny + iy];
  return s;
}

}  // namespace

template <class Z, class S>
Z FieldZone<Z, S>::pscal(const Z& x, const Z& y) {
  require_same_support(x, y, "pscal");
  const auto pl = pairs(x, y);
  const std::size_t points = x.point_count();
  PYM_ASSERT(y.point_count() == points, "pscal: zones on one support differ in point count");
  ValueBuffer out(points);
  const std::size_t nx = x.components_.size();
  const std::size_t ny = y.components_.size();
  // The pair count matters here: two single components with different names must give zeros from
  // the general loop, not the product of their values.
  if (nx == 1 && ny == 1 && pl.size() == 1) {
    par::transform(x.values_, y.values_, out, [](double a, double b) { return a * b; });
    return x.with_contents({"psca"}, std::move(out));
  }
  par::for_ranges(points, par::rows_per_task(nx), [&](std::size_t a, std::size_t b) {
    for (std::size_t p = a; p < b; ++p) out[p] = pointwise_dot(x.values_.data(), nx, y.values_.data(), ny, pl, p);
  });
  return x.with_contents({"psca"}, std::move(out));
}

template <class Z, class S>
double FieldZone<Z, S>::dot(const Z& x, const Z& y) {
  require_same_support(x, y, "dot");
  const auto pl = pairs(x, y);
  if (pl.empty()) return 0.0;
  const std::size_t points = x.point_count();
  PYM_ASSERT(y.point_count() == points, "dot: zones on one support differ in point count");
  const std::size_t nx = x.components_.size();
  const std::size_t ny = y.components_.size();
  // The flat product is valid only if each component pairs with the same position on both sides
  // and none is left over. With x = A, B and y = A, B, C the strides differ, so the sum goes point
  // by point through the pairs.
  bool same_layout = nx == ny && pl.size() == nx;
  for (std::size_t k = 0; k < pl.size() && same_layout; ++k) same_layout = pl[k].first == k && pl[k].second == k;
  if (same_layout) {
    // Equal component lists: one contiguous product over the values.
    const double* xv = x.values_.data();
    const double* yv = y.values_.data();
    return par::blocked_sum(points * nx, [xv, yv](std::size_t i) { return xv[i] * yv[i]; });
  }
  return par::blocked_sum(points, [&](std::size_t p) {
    return pointwise_dot(x.values_.data(), nx, y.values_.data(), ny, pl, p);
  });
}

template <class Z, class S>
Z FieldZone<Z, S>::pscal(const Handle<Z>& x, const Handle<Z>& y) {
  // Both locks are taken together and held until the result is computed, since the overload for
  // plain zones reads through the unlocked references.
  LockSet locks;
  locks.read_all(x, y);
  return pscal(x.unlocked(), y.unlocked());
}

template <class Z, class S>
double FieldZone<Z, S>::dot(const Handle<Z>& x, const Handle<Z>& y) {
  LockSet locks;
  locks.read_all(x, y);
  return dot(x.unlocked(), y.unlocked());
}

template <class Z, class S>
double FieldZone<Z, S>::xtx() const {
  const double* v = values_.data();
  return par::blocked_sum(values_.size(), [v](std::size_t i) { return v[i] * v[i]; });
}

template <class Z, class S>
double FieldZone<Z, S>::xtx_components(std::span<const std::string> names) const {
  const std::size_t n = components_.size();
  // A name given twice selects its component once.
  std::vector<std::size_t> selected;
  std::vector<char> taken(n, 0);
  for (const auto& name : names) {
    const auto k = find_component(name);
    if (k && !taken[*k]) {
      taken[*k] = 1;
      selected.push_back(*k);
    }
  }
  if (selected.empty()) fail("xtx_components: none of " + name_list(names) + " present in this sub-field");
  // With all components selected the sum runs over the contiguous values. The test on the count is
  // sound because repeated names were dropped above.
  if (selected.size() == n) return xtx();
  const double* v = values_.data();
  return par::blocked_sum(point_count(), [&](std::size_t p) {
    double s = -0.0;
    for (std::size_t k : selected) s += v[p * n + k] * v[p * n + k];
    return s;
  });
}

// Builds a zone of the same layout holding 1.0 where a value passes the band and 0.0 where it
// fails. Components that aren't tested get 1.0.
template <class Z, class S>
Z FieldZone<Z, S>::mask(const ValueBand& band, const ComponentSelection& components) const {
  const std::size_t n = components_.size();
  std::vector<char> tested(n, 0);
  // If one selected name is missing from this zone, the resolution gives nullopt and nothing is
  // tested, so the whole zone becomes 1.0 even for the selected names it does have.
  if (const auto positions = resolve_tested_components(components_, components)) {
    for (std::size_t k : *positions) {
      PYM_ASSERT(k < n, "mask: tested position outside the zone");
      tested[k] = 1;
    }
  }
  ValueBuffer out(values_.size());
  // Without any bound there is nothing to fail, so even NaN values get 1.0. A band from
  // from_bounds doesn't reach this branch, as it has at least one bound.
  if (!band.bounded()) {
    par::fill(out, 1.0);
    return self().with_contents(components_, std::move(out));
  }
  // An absent bound becomes an infinite inclusive one: with the other bound present, NaN still
  // fails and every number passes it.
  const double lo = band.lower.value_or(-std::numeric_limits<double>::infinity());
  const double hi = band.upper.value_or(std::numeric_limits<double>::infinity());
  const double* in = values_.data();
  double* o = out.data();
  const bool every = std::all_of(tested.begin(), tested.end(), [](char t) { return t != 0; });
  // The strictness is a template parameter so that the loops contain no run-time test for it; the
  // four combinations are chosen once, below.
  auto run = [&]<bool kLowStrict, bool kHighStrict>() {
    // Each value stands on its own, so the points are split over the pool.
    par::for_ranges(point_count(), par::rows_per_task(n), [&](std::size_t a, std::size_t b) {
      if (every) {
        for (std::size_t i = a * n; i < b * n; ++i) {
          const double v = in[i];
          // The single & evaluates both comparisons without a branch. For ge = 1 and lt = 3, the
          // value 1 gives 1.0 and the value 3 gives 0.0; NaN gives 0.0 because its comparisons are
          // false.
          o[i] = static_cast<double>((kLowStrict ? v > lo : v >= lo) & (kHighStrict ? v < hi : v <= hi));
        }
        return;
      }
      for (std::size_t p = a; p < b; ++p) {
        for (std::size_t c = 0; c < n; ++c) {
          const double v = in[p * n + c];
          const bool pass = (kLowStrict ? v > lo : v >= lo) & (kHighStrict ? v < hi : v <= hi);
          o[p * n + c] = tested[c] ? static_cast<double>(pass) : 1.0;
        }
      }
    });
  };
  const bool low_strict = band.lower && band.lower_strict;
  const bool high_strict = band.upper && band.upper_strict;
  if (low_strict) {
    high_strict ? run.template operator()<true, true>() : run.template operator()<true, false>();
  } else {
    high_strict ? run.template operator()<false, true>() : run.template operator()<false, false>();
  }
  return self().with_contents(components_, std::move(out));
}

// Writes the zones into fused in list order. The first zone that has a component supplies its
// values, and later zones must agree with them. The caller provides fused with the union of all
// component names and the right number of points. When a conflict is returned, fused is left
// partly written and must not be used as a result.
template <class Z, class S>
std::optional<FuseConflict> FieldZone<Z, S>::fuse(std::span<const Z* const> zones, Z& fused) {
  struct Entry {
    std::size_t src, dst;
    bool compare;
  };
  const std::size_t nu = fused.components_.size();
  const NameIndex in_union(fused.components_);
  std::vector<char> written(nu, 0);
  std::vector<std::vector<Entry>> plans(zones.size());
  for (std::size_t z = 0; z < zones.size(); ++z) {
    const auto& names = zones[z]->components_;
    for (std::size_t j = 0; j < names.size(); ++j) {
      const auto t = in_union.find(names[j]);
      PYM_ASSERT(t.has_value(), "consolidate: a zone name is missing from the union");
      // A component is compared rather than written once an earlier zone has supplied it. For the
      // union A, B with zones (A) and (B, A), the second plan is 0 to 1 as a write and 1 to 0 as a
      // comparison.
      plans[z].push_back({j, *t, written[*t] != 0});
      written[*t] = 1;
    }
  }
  const std::size_t points = fused.point_count();
  double* fv = fused.values_.data();
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // The zones go one after another because a comparison needs the slots written by earlier zones;
  // only the rows within a zone are split up.
  for (std::size_t z = 0; z < zones.size(); ++z) {
    const Z& zone = *zones[z];
    PYM_ASSERT(zone.point_count() == points, "consolidate: zones on one support differ in point count");
    const std::size_t nz = zone.components_.size();
    const double* zv = zone.values_.data();
    const auto& plan = plans[z];
    // The lowest conflicting row; runs past it stop, runs before it go on, so the row found
    // does not depend on the split.
    std::atomic<std::size_t> worst{kNone};
    par::for_ranges(points, par::rows_per_task(nu), [&](std::size_t a, std::size_t b) {
      for (std::size_t r = a; r < b; ++r) {
        // Rows rise within a run, so once a lower or equal row has been recorded, nothing further
        // in this run can improve on it.
        if (r >= worst.load(std::memory_order_relaxed)) return;
        for (const Entry& e : plan) {
          const double v = zv[r * nz + e.src];
          double& slot = fv[r * nu + e.dst];
          if (!e.compare) {
            // The values must be equal exactly: +0.0 and -0.0 agree, while a NaN conflicts even
            // with another NaN.
            slot = v;
          } else if (!(slot == v)) {
            std::size_t cur = worst.load(std::memory_order_relaxed);
            // Lowers worst to r unless a smaller row is already there. A failed exchange reloads
            // cur, so the loop ends either with r stored or with a smaller row seen.
            while (r < cur && !worst.compare_exchange_weak(cur, r, std::memory_order_relaxed)) {
            }
            return;
          }
        }
      }
    });
    const std::size_t r = worst.load();
    if (r == kNone) continue;
    // Finds the conflicting component again from the row alone. Compared slots aren't overwritten,
    // so fused still holds the first value, and following the plan's order gives the same
    // component as the task found.
    for (const Entry& e : plan) {
      const double v = zv[r * nz + e.src];
      const double first = fv[r * nu + e.dst];
      if (e.compare && !(first == v)) return FuseConflict{r, fused.components_[e.dst], first, v};
    }
    PYM_ASSERT(false, "consolidate: conflict row without a conflict");
  }
  return std::nullopt;
}

// ---- aggregates ---------------------------------------------------------------------------

namespace {

// The first zone on each support (support identity → position), each zone read-locked in turn.
template <class H>
std::unordered_map<const void*, std::size_t> first_on_support(const std::vector<H>& zones) {
  std::unordered_map<const void*, std::size_t> out;
  out.reserve(zones.size());
  // When several zones lie on one support, emplace keeps the first. The lock is released at the
  // end of each statement, so no two zones are locked at once.
  for (std::size_t i = 0; i < zones.size(); ++i) out.emplace(zones[i].read()->support().identity(), i);
  return out;
}

// The partners of one operation: zone j of the other operand, copied under its own lock the
// first time it is needed, so that a zone and its partner are never locked together; a partner
// that is the zone itself is read under the one lock instead.
template <class Z>
class Partners {
 public:
  // Keeps a reference to the list of handles, so the list must outlive this object and stay
  // unchanged: the positions in by_support_ refer to it.
  Partners(const std::vector<Handle<Z>>& zones) : zones_(zones), by_support_(first_on_support(zones)), copies_(zones.size()) {}

  std::optional<std::size_t> find(const void* support) const {
    const auto it = by_support_.find(support);
    if (it == by_support_.end()) return std::nullopt;
    return it->second;
  }
  // f(zone, partner j) with h read-locked.
  template <class F>
  auto with(const Handle<Z>& h, std::size_t j, F&& f) {
    if (h.same(zones_[j])) {
      const auto z = h.read();
      return f(*z, *z);
    }
    // The partner's read lock ends with this statement, before h is locked on the next line. Later
    // zones with the same partner reuse the copy.
    if (!copies_[j]) copies_[j] = zones_[j].read()->clone();
    const auto z = h.read();
    return f(*z, *copies_[j]);
  }

 private:
  const std::vector<Handle<Z>>& zones_;
  std::unordered_map<const void*, std::size_t> by_support_;
  // One slot per zone of the other operand, empty until that zone is first needed.
  std::vector<std::optional<Z>> copies_;
};

template <class Z>
const void* support_of(const Handle<Z>& h) {
  // The lock is released on return, so the pointer serves as a key for lookup, not for reading the
  // support.
  return h.read()->support().identity();
}

}  // namespace

template <class A, class Z>
typename FieldAggregate<A, Z>::ZoneHandle FieldAggregate<A, Z>::zone(std::size_t i) const {
  if (i >= subs_.size()) fail(out_of_bounds(i, subs_.size()));
  // Hands out the handle itself, not a copy of the zone, so changes made through it show in this
  // aggregate.
  return subs_[i];
}

// Builds new zones from those that carry a requested component and drops the rest. Since a zone is
// tested before select_components runs, its failure for a zone with no match can't occur here.
template <class A, class Z>
A FieldAggregate<A, Z>::filter_components(std::span<const std::string> names) const {
  const NameIndex request(names);
  A out;
  for (const auto& h : subs_) {
    ZoneHandle pick;
    {
      const auto z = h.read();
      const bool carries = std::any_of(z->components().begin(), z->components().end(),
                                       [&](const std::string& c) { return request.contains(c); });
      if (!carries) continue;
      pick = ZoneHandle::make(z->select_components(names));
    }
    out.collect(std::move(pick));
  }
  if (out.empty()) fail("filter_components: no zone carries any of " + name_list(names));
  return out;
}

// Zones without the old name are cloned, so the result holds new zones throughout. A zone that
// already has the new name as another component makes the whole call fail, with this aggregate
// unchanged.
template <class A, class Z>
A FieldAggregate<A, Z>::rename_component(std::string_view old_name, std::string_view new_name) const {
  A out;
  bool found = false;
  for (const auto& h : subs_) {
    ZoneHandle pick;
    {
      const auto z = h.read();
      if (z->find_component(old_name)) {
        pick = ZoneHandle::make(z->rename_component(old_name, new_name));
        found = true;
      } else {
        pick = ZoneHandle::make(z->clone());
      }
    }
    out.collect(std::move(pick));
  }
  if (!found) fail("rename_component: no zone carries component `" + std::string(old_name) + "`");
  return out;
}

template <class A, class Z>
void FieldAggregate<A, Z>::update_component(std::string_view name, MapOp op, double x) {
  refuse_zero_divisor(op, x);
  bool found = false;
  // A zone held twice is updated once.
  IdentitySet done;
  for (const auto& h : subs_) {
    if (!done.insert(h.identity())) continue;
    // The name is looked up under the same write lock as the update, so the component can't
    // disappear in between. Zones are locked one at a time, which means a reader may see some
    // updated and others not yet.
    const auto z = h.write();
    if (!z->find_component(name)) continue;
    z->update_component(name, op, x);
    found = true;
  }
  if (!found) fail("no sub-field defines component " + std::string(name));
}

template <class A, class Z>
double FieldAggregate<A, Z>::sum(std::string_view name) const {
  return sum_counted(name, [](std::size_t, std::size_t) { return true; });
}

// Sums a component over the zones for which counted(zone position, component position) is true.
// The callback runs under the zone's read lock and may be called for several zones at once.
template <class A, class Z>
double FieldAggregate<A, Z>::sum_counted(std::string_view name,
                                         const std::function<bool(std::size_t, std::size_t)>& counted) const {
  const auto parts = par::collect<std::optional<double>>(subs_.size(), 1, [&](std::size_t i) {
    const auto z = subs_[i].read();
    const auto c = z->find_component(name);
    if (!c || !counted(i, *c)) return std::optional<double>();
    return std::optional<double>(z->sum(name));
  });
  // Negative zero is the neutral start for a sum: -0.0 + -0.0 stays -0.0, while starting from +0.0
  // would lose the sign.
  double total = -0.0;
  bool any = false;
  for (const auto& p : parts) {
    if (!p) continue;
    total += *p;
    any = true;
  }
  // Reached also when the component exists but counted refused it in each zone that has it.
  if (!any) fail("sum: no sub-field defines component " + std::string(name));
  return total;
}

template <class A, class Z>
double FieldAggregate<A, Z>::extremum(const std::optional<std::string>& name, Extremum which) const {
  // The outcome for one zone: a value, an error kept for later, or neither when the zone was
  // skipped.
  struct Part {
    std::optional<double> value;
    std::optional<Error> error;
  };
  const auto parts = par::collect<Part>(subs_.size(), 1, [&](std::size_t i) {
    Part part;
    const auto z = subs_[i].read();
    // With a name, zones lacking it are skipped, but one that has it on an empty support goes on
    // and reports its failure. Without a name, zones holding no values are skipped.
    if (name ? !z->find_component(*name) : z->values().empty()) return part;
    try {
      part.value = z->extremum(name, which);
    } catch (const Error& e) {
      part.error = e;
    }
    return part;
  });
  std::optional<double> best;
  for (const auto& p : parts) {
    // Errors are thrown in zone order, so the one reported doesn't depend on which task finished
    // first.
    if (p.error) throw *p.error;
    if (p.value) best = best ? extremum_pick(*best, *p.value, which) : *p.value;
  }
  if (!best) {
    if (name) fail(std::string(extremum_name(which)) + ": no sub-field defines component " + *name);
    fail(std::string(extremum_name(which)) + ": the field holds no value");
  }
  return *best;
}

// Applies per_zone to the zones under their read locks and collects the results once the locks are
// released. The function may run for several zones at once, so it must not change shared state or
// ask for a write lock on the zone it is given.
template <class A, class Z>
A FieldAggregate<A, Z>::map_zones(const std::function<Z(const Z&)>& per_zone) const {
  auto results = par::collect<std::optional<Z>>(subs_.size(), 1, [&](std::size_t i) {
    const auto z = subs_[i].read();
    return std::optional<Z>(per_zone(*z));
  });
  A out;
  for (auto& r : results) out.collect(ZoneHandle::make(std::move(*r)));
  return out;
}

template <class A, class Z>
A FieldAggregate<A, Z>::mask(const ValueBand& band, const ComponentSelection& components) const {
  return map_zones([&](const Z& z) { return z.mask(band, components); });
}

// Pairs zones by support. With left on S1, S2 and right on S2, S3 the results are a copy of S1,
// the merge on S2, then S3 copied or negated. If right has two zones on one support, the first is
// the partner and the other counts as unpaired.
template <class A, class Z>
A FieldAggregate<A, Z>::combine_zones(const A& left, const A& right, const PairMerge& merge, bool negate_unpaired) {
  // One result per left zone (merged with its partner, or copied), then per unpaired right zone.
  struct Part {
    // Points into a locked zone, so a Part is valid only inside the block that holds the LockSet.
    const Z* zone;
    const Z* partner;  // null: a copy of zone
    bool negate;
  };
  std::vector<std::optional<Z>> results;
  {
    // Every distinct zone read-locked once (left and right may share zones) and read in place.
    LockSet locks;
    locks.read_all(left.subs_, right.subs_);
    std::unordered_map<const void*, std::size_t> by_support;
    by_support.reserve(right.subs_.size());
    for (std::size_t j = 0; j < right.subs_.size(); ++j)
      by_support.emplace(right.subs_[j].unlocked().support().identity(), j);
    std::vector<char> paired(right.subs_.size(), 0);
    std::vector<Part> parts;
    parts.reserve(left.subs_.size() + right.subs_.size());
    for (const auto& h : left.subs_) {
      const Z& z = h.unlocked();
      const auto it = by_support.find(z.support().identity());
      if (it == by_support.end()) {
        parts.push_back({&z, nullptr, false});
        continue;
      }
      parts.push_back({&z, &right.subs_[it->second].unlocked(), false});
      paired[it->second] = 1;
    }
    for (std::size_t j = 0; j < right.subs_.size(); ++j)
      if (!paired[j]) parts.push_back({&right.subs_[j].unlocked(), nullptr, negate_unpaired});
    // The zones side by side, consecutive small ones grouped into runs of a task's worth of values.
    std::vector<std::size_t> start{0};
    std::size_t values = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      values += parts[k].zone->values().size();
      if (values >= par::kStreamGrain || k + 1 == parts.size()) {
        start.push_back(k + 1);
        values = 0;
      }
    }
    results.resize(parts.size());
    par::try_for_each(start.size() - 1, 1, [&](std::size_t g) {
      for (std::size_t k = start[g]; k < start[g + 1]; ++k) {
        const Part& p = parts[k];
        if (p.partner != nullptr) {
          results[k].emplace(merge(*p.zone, *p.partner));
        } else if (p.negate) {
          // Subtracting from 0.0 treats the missing left zone as zeros, so a 0.0 stays +0.0 where
          // a plain sign change would give -0.0.
          results[k].emplace(p.zone->map([](double v) { return 0.0 - v; }));
        } else {
          results[k].emplace(p.zone->clone());
        }
      }
    });
  }
  A out;
  for (auto& r : results) out.collect(ZoneHandle::make(std::move(*r)));
  return out;
}

// Merges sub into each zone on its support and clones the others. sub is read without taking a
// lock, so a caller that got it from a handle must hold its lock for the whole call.
template <class A, class Z>
A FieldAggregate<A, Z>::merge_zones(const A& field, const Z& sub, const PairMerge& merge) {
  A out;
  bool found = false;
  for (const auto& h : field.subs_) {
    ZoneHandle result;
    {
      const auto z = h.read();
      if (z->same_support(sub)) {
        result = ZoneHandle::make(merge(*z, sub));
        found = true;
      } else {
        result = ZoneHandle::make(z->clone());
      }
    }
    out.collect(std::move(result));
  }
  if (!found) fail("merge_subfield: no zone shares the sub-field's support");
  return out;
}

// Zones of x whose support y lacks are left out, so the result may be empty without a failure.
// Zones are handled one at a time, through Partners, so x and y may share zones.
template <class A, class Z>
A FieldAggregate<A, Z>::psca(const A& x, const A& y) {
  Partners<Z> partners(y.subs_);
  A out;
  for (const auto& h : x.subs_) {
    const auto j = partners.find(support_of(h));
    if (!j) continue;
    out.collect(ZoneHandle::make(partners.with(h, *j, [](const Z& a, const Z& b) { return Z::pscal(a, b); })));
  }
  return out;
}

template <class A, class Z>
double FieldAggregate<A, Z>::xty(const A& x, const A& y) {
  // Every distinct zone read-locked once (x and y may share zones) and read in place.
  LockSet locks;
  locks.read_all(x.subs_, y.subs_);
  std::unordered_map<const void*, const Z*> partner;
  partner.reserve(y.subs_.size());
  // The map holds plain pointers, which the locks taken above keep valid until the function
  // returns. For several zones on one support the first is used.
  for (const auto& h : y.subs_) partner.emplace(h.unlocked().support().identity(), &h.unlocked());
  double total = 0.0;
  for (const auto& h : x.subs_) {
    const Z& z = h.unlocked();
    const auto it = partner.find(z.support().identity());
    // A zone of x without a partner adds nothing, so operands with no common support give 0.0
    // rather than a failure.
    if (it != partner.end()) total += Z::dot(z, *it->second);
  }
  return total;
}

template <class A, class Z>
double FieldAggregate<A, Z>::xtx() const {
  double total = 0.0;
  // The temporary lock lasts until the end of the statement and so covers the whole computation on
  // the zone. A zone held twice counts twice, here and in the sums above.
  for (const auto& h : subs_) total += h.read()->xtx();
  return total;
}

template <class A, class Z>
double FieldAggregate<A, Z>::xtx_components(std::span<const std::string> names) const {
  double total = 0.0;
  bool any = false;
  for (const auto& h : subs_) {
    const auto z = h.read();
    const bool carries = std::any_of(names.begin(), names.end(),
                                     [&](const std::string& n) { return z->find_component(n).has_value(); });
    // A zone with none of the names must be skipped here, because its own xtx_components would
    // fail. Names missing from a zone that has at least one of them are simply ignored there.
    if (!carries) continue;
    total += z->xtx_components(names);
    any = true;
  }
  if (!any) fail("xtx_components: no zone defines any of " + name_list(names));
  return total;
}

// The template members are defined in this source file, so other files can link only against the
// combinations instantiated here. A new zone or aggregate type needs its own line.
template class FieldZone<SubNodeField, SubMesh>;
template class FieldAggregate<NodeField, SubNodeField>;
template class FieldZone<SubElementField, SubFiniteElementSpace>;
template class FieldAggregate<ElementField, SubElementField>;

}  // namespace pym
