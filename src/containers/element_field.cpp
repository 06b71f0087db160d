/*
 * Stores values per cell, Gauss point and component in zones, each on one sub-space, and runs
 * field operations over lists of such zones. Two sub-spaces may place the same points, so zones
 * are sorted into point classes, and the first zone holding a name in a class is the one whose
 * values count. Binary operations first ask whether the simpler zone-by-zone route reads just
 * those first holders; otherwise they pair columns directly under read locks. Reductions, filters
 * and consolidation follow the same first-holder rule, so a value held twice is counted once.
 */
#include "containers/element_field.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/format.hpp"

namespace pym {

namespace {

constexpr const char* kTypeText = "SubElementField";

// A (support, name) pair for the uniqueness check.
struct SupportName {
  // Supports are compared by address, so two sub-spaces that merely place the same points count as
  // different here.
  const void* support;
  std::string_view name;
  bool operator==(const SupportName&) const = default;
};
struct SupportNameHash {
  std::size_t operator()(const SupportName& k) const noexcept {
    return std::hash<const void*>()(k.support) * 31 + std::hash<std::string_view>()(k.name);
  }
};

}  // namespace

// ---- SubElementField ----------------------------------------------------------------------

SubElementField SubElementField::create(SubSpaceHandle support, std::vector<std::string> components) {
  check_component_names(components, kTypeText);
  // The counts are copied out in a scope of their own, so the read lock on the support is gone
  // before the handle is moved into the new zone.
  std::size_t cells = 0;
  std::size_t gauss = 0;
  {
    const auto s = support.read();
    cells = s->cell_count();
    gauss = s->gauss_count();
  }
  ValueBuffer values(components.size() * cells * gauss);
  // ValueBuffer leaves its items uninitialised, so without this fill a new zone would hold
  // arbitrary numbers.
  par::fill(values, 0.0);
  return SubElementField(std::move(support), std::move(components), cells, gauss, std::move(values));
}

SubElementField SubElementField::from_uniform_per_component(SubSpaceHandle support,
                                                            std::vector<std::string> components,
                                                            std::span<const double> values) {
  // Checked before the zone is built, so a wrong count costs no allocation. One value per
  // component is expected, and that row is then repeated at each point.
  if (values.size() != components.size()) {
    fail("from_uniform_per_component: " + std::to_string(values.size()) + " values supplied for " +
         std::to_string(components.size()) + " components");
  }
  SubElementField zone = create(std::move(support), std::move(components));
  // A support without cells or Gauss points gives an empty buffer, which has no row to fill.
  if (!zone.values_.empty()) par_fill_rows(zone.values_, values);
  return zone;
}

// Rebuilds a zone from stored parts. The cell and point counts come from the caller and are not
// compared with the support; only the value count is checked against them, so 2 components on 3
// cells of 4 points need 24 values.
SubElementField SubElementField::restore(SubSpaceHandle support, std::vector<std::string> components,
                                         std::size_t n_cells, std::size_t n_gauss, ValueBuffer values) {
  check_component_names(components, kTypeText);
  if (values.size() != components.size() * n_cells * n_gauss) {
    fail("SubElementField: " + std::to_string(values.size()) + " value(s) for " + std::to_string(components.size()) +
         " component(s) × " + std::to_string(n_cells) + " cell(s) × " + std::to_string(n_gauss) + " point(s)");
  }
  return SubElementField(std::move(support), std::move(components), n_cells, n_gauss, std::move(values));
}

SubElementField SubElementField::with_contents(std::vector<std::string> components, std::vector<double> values) const {
  return with_contents(std::move(components), ValueBuffer(values.begin(), values.end()));
}

// Keeps this zone's support and counts and replaces names and values. A mismatch is an assertion,
// not a user-facing failure, so callers must size the buffer beforehand, as psca does with one
// component and one value per point.
SubElementField SubElementField::with_contents(std::vector<std::string> components, ValueBuffer values) const {
  PYM_ASSERT(!components.empty() && values.size() == components.size() * n_cells_ * n_gauss_,
             "SubElementField: values do not match the support");
  return SubElementField(support_, std::move(components), n_cells_, n_gauss_, std::move(values));
}

// Copies the values unchanged onto another sub-space without comparing the two. The caller must
// already know that both place the same points in the same order; on_points_of establishes this
// with same_points.
SubElementField SubElementField::moved_to(SubSpaceHandle support) const {
  return SubElementField(std::move(support), components_, n_cells_, n_gauss_, values_);
}

SubSpaceHandle SubElementField::support_of(const SubElementFieldHandle& zone) { return zone.read()->support(); }

SubMeshHandle SubElementField::submesh_of(const SubElementFieldHandle& zone) {
  // The support handle is copied out first, so the zone's lock is released before the sub-space is
  // locked.
  const SubSpaceHandle support = support_of(zone);
  return support.read()->submesh();
}

// Same identity settles it without a lock. Otherwise both sub-spaces are locked together and must
// share the very same submesh, the same counts and exactly equal Gauss coordinates; no tolerance
// is applied, so a difference in the last bit makes them distinct.
bool same_points(const SubSpaceHandle& a, const SubSpaceHandle& b) {
  if (a.same(b)) return true;
  LockSet locks;
  locks.read_all(a, b);
  const SubFiniteElementSpace& x = a.unlocked();
  const SubFiniteElementSpace& y = b.unlocked();
  const auto xi = x.gauss_xi_table();
  const auto yi = y.gauss_xi_table();
  return x.submesh().same(y.submesh()) && x.cell_count() == y.cell_count() && x.gauss_count() == y.gauss_count() &&
         std::equal(xi.begin(), xi.end(), yi.begin(), yi.end());
}

// Components vary fastest, then Gauss points, then cells. With 3 components and 4 points per cell,
// cell 2, point 1, component 0 lands at 0 + 3 * (1 + 2 * 4) = 27. Each index is checked on its
// own, because an oversized one could otherwise land inside a neighbouring cell unnoticed.
std::size_t SubElementField::flat_index(std::size_t cell, std::size_t g, std::size_t c) const {
  if (cell >= n_cells_) {
    fail("SubElementField: cell index " + std::to_string(cell) + " ≥ cell_count " + std::to_string(n_cells_));
  }
  if (g >= n_gauss_) {
    fail("SubElementField: gauss index " + std::to_string(g) + " ≥ gauss_count " + std::to_string(n_gauss_));
  }
  const std::size_t n = components_.size();
  if (c >= n) {
    fail("SubElementField: component index " + std::to_string(c) + " ≥ component_count " + std::to_string(n));
  }
  return c + n * (g + cell * n_gauss_);
}

std::span<const double> SubElementField::point_values(std::size_t cell, std::size_t g) const {
  (void)flat_index(cell, g, 0);
  // The slice itself comes after flat_index was called for its range checks alone; its result is
  // discarded.
  return point_slice(cell, g);
}

void SubElementField::set(const SubElementFieldHandle& zone, std::size_t cell, std::size_t g, std::size_t c,
                          double value) {
  // The write lock lasts for this one statement, so a loop over set locks the zone anew for each
  // value.
  zone.write()->set(cell, g, c, value);
}

double SubElementField::value(std::size_t cell, std::size_t g, std::string_view name) const {
  const std::size_t c = component_index(name);
  return values_[flat_index(cell, g, c)];
}

void SubElementField::set_value(std::size_t cell, std::size_t g, std::string_view name, double value) {
  const std::size_t c = component_index(name);
  values_[flat_index(cell, g, c)] = value;
}

void SubElementField::set_cell_uniform(std::size_t cell, std::string_view name, double value) {
  // The loop below computes its offsets without flat_index, so the cell has to be checked here.
  if (cell >= n_cells_) {
    fail("SubElementField: cell index " + std::to_string(cell) + " ≥ cell_count " + std::to_string(n_cells_));
  }
  const std::size_t c = component_index(name);
  const std::size_t n = components_.size();
  // Steps from point to point by one full row of components. With 3 components, 4 points, cell 2
  // and column 1 the offsets are 25, 28, 31 and 34.
  for (std::size_t g = 0; g < n_gauss_; ++g) values_[n * n_gauss_ * cell + c + n * g] = value;
}

// ---- ElementField -------------------------------------------------------------------------

ElementField ElementField::from_subs(std::vector<SubElementFieldHandle> subs) { return ElementField(std::move(subs)); }

ElementField ElementField::create(const FiniteElementSpace& space, std::vector<std::string> components) {
  if (space.empty()) fail("ElementField: FE space has no subspace");
  // Checked once before any zone is built, as the same list is copied to each sub-space.
  check_component_names(components, kTypeText);
  ElementField out;
  for (const auto& sub : space.subs()) {
    out.subs_.push_back(SubElementFieldHandle::make(SubElementField::create(sub, components)));
  }
  return out;
}

ElementField ElementField::with_components_per_subspace(const FiniteElementSpace& space,
                                                        std::vector<std::vector<std::string>> lists) {
  if (space.empty()) fail("ElementField: FE space has no subspace");
  // Lists are matched to sub-spaces by position, so the counts must agree before the loop indexes
  // both.
  if (lists.size() != space.size()) {
    fail("ElementField: " + std::to_string(lists.size()) + " component list(s) supplied for " +
         std::to_string(space.size()) + " subspace(s)");
  }
  ElementField out;
  for (std::size_t j = 0; j < lists.size(); ++j) {
    out.subs_.push_back(SubElementFieldHandle::make(SubElementField::create(space.subs()[j], std::move(lists[j]))));
  }
  return out;
}

// The key is the support's identity together with the name: zones on one support may coexist while
// their names differ. A handle listed twice clashes with itself, so callers pass a list already
// free of repeats.
void ElementField::check_unique_components(std::span<const SubElementFieldHandle> zones) {
  std::unordered_set<SupportName, SupportNameHash> seen;
  for (const auto& h : zones) {
    const auto z = h.read();
    for (const auto& name : z->components()) {
      if (seen.insert({z->support().identity(), name}).second) continue;
      fail("ElementField: component " + name + " is carried by two zones on the same support " +
           z->support().text() +
           ". Component fields must be unique per support; call consolidate to fuse zones that legitimately share "
           "a support.");
    }
  }
}

namespace {

// The order matters. The check first refuses a name carried twice on one support, even with equal
// values; consolidate then only has disjoint names to fuse there. Consolidate can still fail for
// zones on different sub-spaces that place the same points but disagree on a shared name.
ElementField checked(std::vector<SubElementFieldHandle> zones) {
  ElementField::check_unique_components(zones);
  return ElementField::consolidate(ElementField::from_subs(std::move(zones)));
}

}  // namespace

ElementField ElementField::from_pair(const SubElementFieldHandle& a, const SubElementFieldHandle& b) {
  return checked(unique_union<SubElementField>({&a, 1}, {&b, 1}));
}

ElementField ElementField::union_of(const ElementField& a, const ElementField& b) {
  return checked(unique_union<SubElementField>(a.subs_, b.subs_));
}

ElementField ElementField::union_with_sub(const ElementField& a, const SubElementFieldHandle& b) {
  return checked(unique_union<SubElementField>(a.subs_, {&b, 1}));
}

ElementField ElementField::sub_union(const SubElementFieldHandle& a, const ElementField& b) {
  return checked(unique_union<SubElementField>({&a, 1}, b.subs_));
}

std::vector<SubElementFieldHandle> ElementField::subs_for_fespace(std::span<const SubElementFieldHandle> zones,
                                                                  const SubSpaceHandle& space) {
  std::vector<SubElementFieldHandle> out;
  for (const auto& h : zones) {
    // Matching is by identity, so a zone on another sub-space with the same points is not found.
    if (SubElementField::support_of(h).same(space)) out.push_back(h);
  }
  return out;
}

SubElementFieldHandle ElementField::sub_for_fespace(const SubSpaceHandle& space) const {
  auto found = subs_for_fespace(subs_, space);
  if (found.empty()) fail("no SubElementField in this ElementField matches the FE space " + space.text());
  // Several zones are refused here even if their names differ, because the caller has given no
  // names to choose by.
  if (found.size() > 1) {
    fail(std::to_string(found.size()) + " zones of this ElementField lie on the FE space " + space.text() +
         " where one is expected; fuse them with consolidate()");
  }
  return found[0];
}

namespace {

bool carries_all(const SubElementFieldHandle& h, std::span<const std::string> required) {
  // The names are copied under the lock and searched after its release. An empty requirement is
  // met by any zone.
  std::vector<std::string> names;
  {
    const auto z = h.read();
    names = z->components();
  }
  const NameIndex index(names);
  return std::all_of(required.begin(), required.end(), [&](const std::string& r) { return index.contains(r); });
}

}  // namespace

std::optional<SubElementFieldHandle> ElementField::zone_carrying(std::span<const SubElementFieldHandle> found,
                                                                 std::span<const std::string> names) {
  // A lone zone is returned without looking at its names. Names decide only when there are several
  // candidates.
  if (found.size() == 1) return found[0];
  std::optional<SubElementFieldHandle> kept;
  for (const auto& h : found) {
    if (!carries_all(h, names)) continue;
    // A second match makes the choice ambiguous. The empty result therefore means either no match
    // or several, and state_on_space counts again to tell the two apart.
    if (kept) return std::nullopt;
    kept = h;
  }
  return kept;
}

SubElementFieldHandle ElementField::state_on_space(const SubSpaceHandle& space,
                                                   std::span<const std::string> names) const {
  const std::vector<SubElementFieldHandle> found = subs_for_fespace(subs_, space);
  if (found.empty()) fail("no SubElementField in this ElementField matches the FE space " + space.text());
  if (auto z = zone_carrying(found, names)) return *z;
  // Reached only when no zone could be chosen, so this second scan costs nothing on the normal
  // path; it merely selects the right message.
  const auto carrying = std::count_if(found.begin(), found.end(), [&](const auto& h) { return carries_all(h, names); });
  const std::string head = std::to_string(found.size()) + " zones of this ElementField lie on the FE space " +
                           space.text() + " and ";
  if (carrying == 0) fail(head + "none carries all of " + name_list(names) + "; fuse them with consolidate()");
  fail(head + std::to_string(carrying) + " of them carry all of " + name_list(names) +
       "; the zone is ambiguous \u2014 keep one of them");
}

// Stricter than state_on_space: the names are tested even when a single zone lies on the space, so
// a lone zone lacking one of them is refused.
SubElementFieldHandle ElementField::sub_for_fespace_with_components(const SubSpaceHandle& space,
                                                                    std::span<const std::string> required) const {
  std::vector<SubElementFieldHandle> kept;
  for (const auto& h : subs_for_fespace(subs_, space))
    if (carries_all(h, required)) kept.push_back(h);
  if (kept.empty()) {
    fail("no SubElementField on the FE space " + space.text() + " carries all of " + name_list(required) +
         " \u2014 supply it via material_field");
  }
  if (kept.size() > 1) {
    fail(std::to_string(kept.size()) + " SubElementFields on the FE space " + space.text() + " each carry all of " +
         name_list(required) + "; the zone is ambiguous \u2014 fuse them with consolidate() or narrow the components");
  }
  return kept[0];
}

Mesh ElementField::plot_mesh() const {
  Mesh mesh;
  // Two zones over one submesh hand it over twice, so the treatment of repeats is left to add_sub.
  for (const auto& h : subs_) mesh.add_sub(SubElementField::submesh_of(h));
  return mesh;
}

namespace {

// The distinct supports of a field's zones, in order.
std::vector<SubSpaceHandle> supports_of(const ElementField& field) {
  std::vector<SubSpaceHandle> out;
  std::unordered_set<const void*> seen;
  for (const auto& h : field.subs()) {
    SubSpaceHandle s = SubElementField::support_of(h);
    // The identity is read for the test before the handle is moved away.
    if (seen.insert(s.identity()).second) out.push_back(std::move(s));
  }
  return out;
}

// The first of `targets` not in `taken` placing the same points as `s`.
const SubSpaceHandle* same_points_in(const SubSpaceHandle& s, std::span<const SubSpaceHandle> targets,
                                     const std::unordered_set<const void*>& taken) {
  for (const auto& t : targets) {
    // The set lookup comes first because same_points may have to lock both sub-spaces.
    if (!taken.contains(t.identity()) && same_points(t, s)) return &t;
  }
  return nullptr;
}

}  // namespace

void ElementField::check_operand_coords(const ElementField& x, const SubSpaceHandle& y) {
  if (x.empty()) return;
  // Only the first zone of the field is compared, and an empty field passes.
  const SubSpaceHandle first = SubElementField::support_of(x.subs()[0]);
  SubElementField::check_support_coords(first, y);
}

void ElementField::check_operand_coords(const ElementField& x, const ElementField& y) {
  if (y.empty()) return;
  const SubSpaceHandle first = SubElementField::support_of(y.subs()[0]);
  check_operand_coords(x, first);
}

// Re-homes zones of one field onto the sub-spaces of another that place the same points, so that
// later code can match supports by identity alone. Zones with nothing to move to keep their
// handle; a moved zone is a copy, and the input field is not changed.
ElementField ElementField::on_points_of(const ElementField& field, const ElementField& like) {
  const std::vector<SubSpaceHandle> targets = supports_of(like);
  std::unordered_set<const void*> target_ids, taken;
  for (const auto& t : targets) target_ids.insert(t.identity());
  // Sub-spaces the field already uses count as taken, so a zone is not moved on top of another. If
  // the targets are B and C and the field stands on C and A, all with the same points, C stays and
  // A goes to B.
  for (const auto& s : supports_of(field)) taken.insert(s.identity());
  ElementField out;
  for (const auto& h : field.subs()) {
    const SubSpaceHandle s = SubElementField::support_of(h);
    const SubSpaceHandle* to = target_ids.contains(s.identity()) ? nullptr : same_points_in(s, targets, taken);
    if (to == nullptr) {
      out.subs_.push_back(h);
      continue;
    }
    // Marked at once, so the next zone of the same class looks for another target or stays where
    // it is.
    taken.insert(to->identity());
    out.subs_.push_back(SubElementFieldHandle::make(h.read()->moved_to(*to)));
  }
  return out;
}

ElementField ElementField::one_zone_per_support(const ElementField& field) {
  std::vector<const void*> support(field.size());
  for (std::size_t k = 0; k < field.size(); ++k) support[k] = field.subs_[k].read()->support().identity();
  std::vector<const void*> sorted = support;
  // std::less orders pointers into unrelated objects, which the plain operator does not guarantee.
  // Sorting brings equal supports together, so one pass over neighbours finds a repeat.
  std::sort(sorted.begin(), sorted.end(), std::less<>());
  // With no support repeated the field is returned as it is, sharing its zones.
  if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return field;
  ElementField out;
  std::unordered_set<const void*> done;
  for (std::size_t k = 0; k < field.size(); ++k) {
    // The first zone on a support opens the group and gives the fused zone its place in the order;
    // later members are skipped.
    if (!done.insert(support[k]).second) continue;
    std::vector<SubElementFieldHandle> group;
    for (std::size_t j = k; j < field.size(); ++j)
      if (support[j] == support[k]) group.push_back(field.subs_[j]);
    if (group.size() == 1) {
      out.subs_.push_back(group[0]);
      continue;
    }
    LockSet locks;
    // The whole group stays locked while the merge reads its members through unlocked().
    locks.read_all(group);
    SubElementField fused = group[0].unlocked().clone();
    // Folds the group from left to right, and where two zones share a name the earlier value wins.
    // Unlike consolidate, differing values raise no failure, so callers must already know that the
    // first holder is the one wanted.
    for (std::size_t j = 1; j < group.size(); ++j)
      fused = SubElementField::merge_components(fused, group[j].unlocked(), [](double first, double) { return first; });
    out.subs_.push_back(SubElementFieldHandle::make(std::move(fused)));
  }
  return out;
}

namespace {

// The zones of one or two fields sorted into point classes: sub-spaces placing the same Gauss
// points over one submesh (same_points). Supports and names are read one zone lock at a time.
class PointClasses {
 public:
  struct Zone {
    SubElementFieldHandle handle;
    SubSpaceHandle support;
    std::vector<std::string> names;
    // Index of the point class, shared by all the fields given to one PointClasses object, so
    // classes of the left and right operands compare directly.
    std::size_t cls = 0;
    bool repeat = false;  // the handle stands earlier in its field
  };
  struct Holder {
    // Position of a zone within its field, and of a component within that zone's row.
    std::size_t zone, column;
    bool operator==(const Holder&) const = default;
  };

  // Works in two passes: the first gives each zone its class, the second records for each field,
  // class and name the earliest zone holding it. Names and supports are copied, so later queries
  // need no lock, but they describe the zones as they stood at construction.
  explicit PointClasses(std::initializer_list<const ElementField*> fields) {
    // Remembers the class of each sub-space by identity, so the comparison against the known
    // classes runs once per distinct sub-space and not once per zone.
    std::unordered_map<const void*, std::size_t> class_of;
    for (const ElementField* f : fields) {
      std::vector<Zone>& zones = fields_.emplace_back();
      IdentitySet seen;
      for (const auto& h : f->subs()) {
        Zone z{h, {}, {}, 0, !seen.insert(h.identity())};
        {
          // This lock ends with the block, before class_for locks sub-spaces.
          const auto r = h.read();
          z.support = r->support();
          z.names = r->components();
        }
        const auto [it, fresh] = class_of.emplace(z.support.identity(), 0);
        // The zero just inserted is a placeholder, replaced here when the sub-space is new to the
        // map.
        if (fresh) it->second = class_for(z.support);
        z.cls = it->second;
        zones.push_back(std::move(z));
      }
    }
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      for (std::size_t k = 0; k < fields_[f].size(); ++k) {
        const Zone& z = fields_[f][k];
        if (z.repeat) continue;
        // try_emplace leaves an existing entry alone, so the earliest zone keeps the name. For
        // zones {u} and {u, v} in one class, u belongs to zone 0 column 0 and v to zone 1 column
        // 1.
        for (std::size_t c = 0; c < z.names.size(); ++c) first_.try_emplace(Key{f, z.cls, z.names[c]}, Holder{k, c});
      }
    }
  }

  const std::vector<Zone>& zones(std::size_t field) const { return fields_[field]; }
  std::size_t class_count() const { return reps_.size(); }
  // The first zone of a field holding the name in the class, and its column.
  std::optional<Holder> first(std::size_t field, std::size_t cls, const std::string& name) const {
    const auto it = first_.find(Key{field, cls, name});
    if (it == first_.end()) return std::nullopt;
    return it->second;
  }
  bool holds_first(std::size_t field, std::size_t k, std::size_t c) const {
    const Zone& z = fields_[field][k];
    return !z.repeat && first(field, z.cls, z.names[c]) == Holder{k, c};
  }
  // Per zone of a field, the columns it holds first.
  std::vector<std::vector<std::size_t>> first_columns(std::size_t field) const {
    std::vector<std::vector<std::size_t>> out(fields_[field].size());
    for (std::size_t k = 0; k < out.size(); ++k) {
      // Columns are collected in ascending order. A repeated handle gets an empty list, so its
      // values are not counted again.
      for (std::size_t c = 0; c < fields_[field][k].names.size(); ++c)
        if (holds_first(field, k, c)) out[k].push_back(c);
    }
    return out;
  }
  // Fails naming two zones, one of each field, that carry one name at other Gauss points over
  // one submesh: their values have no partner to pair with.
  void refuse_other_points() const {
    // With a single field there is no partner to compare with.
    if (fields_.size() < 2) return;
    for (std::size_t i = 0; i < fields_[0].size(); ++i) {
      const Zone& a = fields_[0][i];
      for (std::size_t j = 0; j < fields_[1].size(); ++j) {
        const Zone& b = fields_[1][j];
        // Same class means the points match, and different submeshes are unrelated; only one
        // submesh with different points is a problem, and then only for a name both zones carry.
        if (a.cls == b.cls || !submesh_[a.cls].same(submesh_[b.cls])) continue;
        for (const std::string& name : a.names) {
          if (std::find(b.names.begin(), b.names.end(), name) == b.names.end()) continue;
          fail("ElementField: zone " + std::to_string(i) + " (on " + a.support.text() + ") and zone " +
               std::to_string(j) + " of the other operand (on " + b.support.text() + ") carry " + name +
               " at different Gauss points of one submesh; their values cannot be paired");
        }
      }
    }
  }

 private:
  // The class and the field are part of the key, so one name can have a separate first holder in
  // each class of each operand.
  struct Key {
    std::size_t field, cls;
    std::string name;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return (std::hash<std::string>()(k.name) * 31 + k.cls) * 31 + k.field;
    }
  };
  std::size_t class_for(const SubSpaceHandle& support) {
    // Comparing with one representative per class is enough, since same_points asks for equality
    // of the submesh, counts and coordinates.
    for (std::size_t c = 0; c < reps_.size(); ++c)
      if (same_points(reps_[c], support)) return c;
    reps_.push_back(support);
    // Kept in step with reps_: both are indexed by class.
    submesh_.push_back(support.read()->submesh());
    return reps_.size() - 1;
  }
  std::vector<std::vector<Zone>> fields_;
  std::vector<SubSpaceHandle> reps_;
  std::vector<SubMeshHandle> submesh_;
  std::unordered_map<Key, Holder, KeyHash> first_;
};

// The sub-space each right zone pairs on in FieldAggregate::combine after on_points_of: its own
// when a left zone stands on it, else the first left sub-space of its class not taken yet (by a
// right zone standing there or moved there before), else its own.
std::vector<const void*> paired_supports(const PointClasses& pc) {
  const auto& left = pc.zones(0);
  const auto& right = pc.zones(1);
  // Repeats by identities alone what on_points_of does with real zones, so the outcome can be
  // predicted without copying values. The two must choose targets in the same order, otherwise the
  // zone-wise checks would judge a pairing that is not the one carried out.
  std::unordered_set<const void*> targets, taken;
  std::vector<const PointClasses::Zone*> target_list;
  for (const auto& z : left)
    if (targets.insert(z.support.identity()).second) target_list.push_back(&z);
  // All right-hand sub-spaces are taken from the start, as in on_points_of, before any zone is
  // moved.
  for (const auto& z : right) taken.insert(z.support.identity());
  std::vector<const void*> out;
  for (const auto& z : right) {
    const void* to = z.support.identity();
    // A right zone already standing on a left sub-space stays there; only the others look for a
    // target.
    if (!targets.contains(to)) {
      for (const auto* t : target_list) {
        if (t->cls != z.cls || taken.contains(t->support.identity())) continue;
        to = t->support.identity();
        taken.insert(to);
        break;
      }
    }
    out.push_back(to);
  }
  return out;
}

// Whether FieldAggregate::combine(left, on_points_of(right, left)) reads and holds each value of
// a point class once: each result name's sources are the first holders of the two fields.
bool zone_wise_combine_holds(const PointClasses& pc) {
  using Holder = PointClasses::Holder;
  const auto& left = pc.zones(0);
  const auto& right = pc.zones(1);
  const std::vector<const void*> on = paired_supports(pc);
  std::vector<char> paired(right.size(), 0);
  // Result names already produced, per class. A second appearance would put the same value in the
  // result twice.
  std::set<std::pair<std::size_t, std::string>> held;
  // A result name: its class, its sources (kept only when they are the first holders).
  const auto take = [&](std::size_t cls, const std::string& name, std::optional<Holder> l, std::optional<Holder> r) {
    // Both sources must equal the first holders, and an absent source only matches when that field
    // has no holder at all. Thus a left name paired with nothing fails if some other right zone of
    // the class carries it.
    return held.emplace(cls, name).second && l == pc.first(0, cls, name) && r == pc.first(1, cls, name);
  };
  for (std::size_t i = 0; i < left.size(); ++i) {
    const auto& z = left[i];
    std::optional<std::size_t> partner;
    // The first right zone paired on this sub-space is the partner; further ones fall through to
    // the last loop.
    for (std::size_t j = 0; j < right.size() && !partner; ++j)
      if (on[j] == z.support.identity()) partner = j;
    for (std::size_t c = 0; c < z.names.size(); ++c) {
      std::optional<Holder> r;
      if (partner) {
        const auto& names = right[*partner].names;
        const auto at = std::find(names.begin(), names.end(), z.names[c]);
        if (at != names.end()) r = Holder{*partner, static_cast<std::size_t>(at - names.begin())};
      }
      if (!take(z.cls, z.names[c], Holder{i, c}, r)) return false;
    }
    if (!partner) continue;
    // Two left zones on one sub-space may share a partner. With left zones {u} and {v} and right
    // {u}, the second left zone would bring u up again as a right-only name, and take then refuses
    // the zone-wise route.
    paired[*partner] = 1;
    const auto& names = right[*partner].names;
    for (std::size_t c = 0; c < names.size(); ++c) {
      // Names the left zone also holds were settled in the loop above; only the right-only ones
      // remain.
      if (std::find(z.names.begin(), z.names.end(), names[c]) != z.names.end()) continue;
      if (!take(z.cls, names[c], std::nullopt, Holder{*partner, c})) return false;
    }
  }
  for (std::size_t j = 0; j < right.size(); ++j) {
    if (paired[j]) continue;
    for (std::size_t c = 0; c < right[j].names.size(); ++c)
      if (!take(right[j].cls, right[j].names[c], std::nullopt, Holder{j, c})) return false;
  }
  return true;
}

}  // namespace

namespace {

[[noreturn]] void fail_conflict(const char* what, const SubElementField& zone, const FuseConflict& c) {
  // The conflict row is a point index, cell times points per cell plus point: with 4 points, row 9
  // is cell 2, gauss 1. The divisor falls back to 1 so that a zone without Gauss points causes no
  // division by zero.
  const std::size_t p = zone.gauss_count() == 0 ? 1 : zone.gauss_count();
  fail(std::string(what) + "cell " + std::to_string(c.row / p) + ", gauss " + std::to_string(c.row % p) +
       ", component " + c.name + ": " + format_number(c.first) + " ≠ " + format_number(c.other));
}

// The lowest point where column b of zone y differs from column a of zone x (exactly: NaN differs
// from everything), if any.
std::optional<std::size_t> first_difference(const SubElementField& x, std::size_t a, const SubElementField& y,
                                            std::size_t b) {
  // Stands for no difference found; as the largest index it also loses against any real point.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const double* xv = x.values().data();
  const double* yv = y.values().data();
  const std::size_t nx = x.component_count(), ny = y.component_count();
  std::atomic<std::size_t> worst{kNone};
  par::for_ranges(x.point_count(), par::rows_per_task(nx), [&](std::size_t lo, std::size_t hi) {
    // Searches the ranges in parallel and keeps the smallest differing point. A range stops once
    // it passes the best point so far, which can only skip higher points, so the answer does not
    // depend on scheduling. Both zones must have the same number of points, because only x's count
    // bounds the loop.
    for (std::size_t p = lo; p < hi && p < worst.load(std::memory_order_relaxed); ++p) {
      if (xv[p * nx + a] == yv[p * ny + b]) continue;
      std::size_t cur = worst.load(std::memory_order_relaxed);
      // On failure the exchange reloads cur, so the loop ends either when p is stored or when
      // another thread has stored a point no higher than p.
      while (p < cur && !worst.compare_exchange_weak(cur, p, std::memory_order_relaxed)) {
      }
      return;
    }
  });
  const std::size_t p = worst.load();
  if (p == kNone) return std::nullopt;
  return p;
}

}  // namespace

// Fuses the zones of each support into one with the union of their names, then checks that zones
// left on different sub-spaces with the same points agree on shared names. The second step only
// verifies: those zones stay separate in the result.
ElementField ElementField::consolidate(const ElementField& field) {
  ElementField out;
  for (const auto& group : group_by_support(field)) {
    if (group.size() == 1) {
      // A zone alone on its support is shared with the input, not copied.
      out.subs_.push_back(group[0]);
      continue;
    }
    // Declared outside the locked block so that the failure below and the new handle are made
    // after the locks are released.
    std::optional<SubElementField> fused;
    std::optional<FuseConflict> conflict;
    {
      LockSet locks;
      std::vector<const SubElementField*> zones;
      locks.read_all(group);
      for (const auto& h : group) zones.push_back(&h.unlocked());
      std::vector<std::string> names;
      // Holds views into the zones' own name lists, which stay locked until the block ends. The
      // separate vector keeps the order of first appearance.
      std::unordered_set<std::string_view> in_union;
      for (const auto* z : zones) {
        for (const auto& name : z->components()) {
          if (in_union.insert(name).second) names.push_back(name);
        }
      }
      fused = SubElementField::create(zones[0]->support(), std::move(names));
      conflict = SubElementField::fuse(zones, *fused);
    }
    if (conflict) fail_conflict("incoherent ElementField on shared support: ", *fused, *conflict);
    out.subs_.push_back(SubElementFieldHandle::make(std::move(*fused)));
  }
  // Zones on sub-spaces placing the same points agree where they carry one name.
  const PointClasses pc({&out});
  const auto& zones = pc.zones(0);
  // As many classes as zones means that no two zones share points, so there is nothing to compare
  // and no lock is needed.
  if (pc.class_count() == zones.size()) return out;
  LockSet locks;
  locks.read_all(out.subs_);
  for (std::size_t k = 0; k < zones.size(); ++k) {
    const SubElementField& z = zones[k].handle.unlocked();
    for (std::size_t c = 0; c < zones[k].names.size(); ++c) {
      // First holders are the reference; only later copies of a name are compared with them. With
      // u in three zones of a class, the second and third are each checked against the first.
      if (pc.holds_first(0, k, c)) continue;
      const auto h = pc.first(0, zones[k].cls, zones[k].names[c]);
      const SubElementField& first = zones[h->zone].handle.unlocked();
      if (const auto p = first_difference(first, h->column, z, c)) {
        fail_conflict("incoherent ElementField: ", z,
                      FuseConflict{*p, zones[k].names[c], first.values()[*p * first.component_count() + h->column],
                                   z.values()[*p * z.component_count() + c]});
      }
    }
  }
  return out;
}

// Decides how two fields are matched for a merge. If the zone-by-zone route gives the right pairs,
// the plan carries just that flag; otherwise it lists the result zones, their names and, for each
// name, where the left and right values come from.
ElementField::Pairing ElementField::pairing(const ElementField& left, const ElementField& right, bool sub_on_right) {
  using Holder = PointClasses::Holder;
  const PointClasses pc({&left, &right});
  pc.refuse_other_points();
  const auto& lz = pc.zones(0);
  const auto& rz = pc.zones(1);
  if (sub_on_right &&
      std::none_of(lz.begin(), lz.end(), [&](const auto& z) { return z.cls == rz[0].cls; })) {
    fail("merge_subfield: no zone shares the sub-field's support");
  }
  Pairing plan;
  if (zone_wise_combine_holds(pc)) {
    plan.zone_wise = true;
    return plan;
  }
  // The locks belong to the plan because its zones and sources keep raw pointers into the fields;
  // those pointers are to be used only while the plan is alive.
  plan.locks.read_all(left.subs_, right.subs_);
  const auto source = [&](std::size_t field, std::optional<Holder> h) {
    // A missing holder becomes a default Source, marking a name found on one side only.
    if (!h) return Source{};
    const SubElementField& z = pc.zones(field)[h->zone].handle.unlocked();
    // Data pointer, row width and column: the value at point p is data[p * width + column].
    return Source{z.values().data(), z.component_count(), h->column};
  };
  // Each left zone with the names it holds first, op'd with the right's values.
  std::vector<std::optional<std::size_t>> plan_of(lz.size());
  for (std::size_t i = 0; i < lz.size(); ++i) {
    const auto& z = lz[i];
    if (z.repeat) continue;
    PlanZone out{&z.handle.unlocked(), {}, {}};
    for (std::size_t c = 0; c < z.names.size(); ++c) {
      // A name held earlier in the class is dropped from this zone. The zone stays in the plan for
      // now even if it ends up nameless, because right-only names may still join it.
      if (!pc.holds_first(0, i, c)) continue;
      out.names.push_back(z.names[c]);
      out.from.emplace_back(source(0, Holder{i, c}), source(1, pc.first(1, z.cls, z.names[c])));
    }
    plan_of[i] = plan.zones.size();
    plan.zones.push_back(std::move(out));
  }
  // The names only the right holds: with the left zone on their sub-space, else the first left
  // zone of their class, else a zone of their own.
  for (std::size_t j = 0; j < rz.size(); ++j) {
    const auto& z = rz[j];
    std::optional<std::size_t> to;
    // Same sub-space is preferred to same class, so a right-only name stays on its own sub-space
    // where the left has a zone there.
    for (std::size_t i = 0; i < lz.size() && !to; ++i)
      if (plan_of[i] && lz[i].support.same(z.support)) to = plan_of[i];
    for (std::size_t i = 0; i < lz.size() && !to; ++i)
      if (plan_of[i] && lz[i].cls == z.cls) to = plan_of[i];
    for (std::size_t c = 0; c < z.names.size(); ++c) {
      // Skips later copies on the right and names that the left already carries, which were paired
      // above.
      if (!pc.holds_first(1, j, c) || pc.first(0, z.cls, z.names[c])) continue;
      // Created only when a name really needs it, then reused for the remaining names of this
      // right zone.
      if (!to) {
        to = plan.zones.size();
        plan.zones.push_back(PlanZone{&z.handle.unlocked(), {}, {}});
      }
      plan.zones[*to].names.push_back(z.names[c]);
      plan.zones[*to].from.emplace_back(Source{}, source(1, Holder{j, c}));
    }
  }
  // Must come last: plan_of and the targets chosen above are positions in this list, and erasing
  // earlier would shift them.
  std::erase_if(plan.zones, [](const PlanZone& z) { return z.names.empty(); });
  return plan;
}

namespace {

// The products of x's values with y's, name by name, at a point.
struct Product {
  const double* x;
  // Row width and column of the x side. At point p the factor is x[p * nx + ix], so both sides may
  // have different widths and column orders.
  std::size_t nx, ix;
  const double* y;
  std::size_t ny, iy;
};
double point_products(std::span<const Product> pairs, std::size_t p) {
  double s = 0.0;
  // An empty list of pairs gives 0, which is what psca stores where two fields share points but no
  // name.
  for (const Product& q : pairs) s += q.x[p * q.nx + q.ix] * q.y[p * q.ny + q.iy];
  return s;
}

// Per zone of x (by class), the products with y's first holders of the names the zone holds first.
std::vector<std::vector<Product>> products(const PointClasses& pc) {
  // Reads zones through unlocked(), so the caller must hold read locks on both fields while this
  // runs and for as long as the returned pointers are used.
  const auto& xz = pc.zones(0);
  const auto& yz = pc.zones(1);
  std::vector<std::vector<Product>> out(xz.size());
  for (std::size_t k = 0; k < xz.size(); ++k) {
    const SubElementField& x = xz[k].handle.unlocked();
    for (std::size_t c = 0; c < xz[k].names.size(); ++c) {
      if (!pc.holds_first(0, k, c)) continue;
      const auto h = pc.first(1, xz[k].cls, xz[k].names[c]);
      // A name missing from y adds nothing to the product and is not an error.
      if (!h) continue;
      const SubElementField& y = yz[h->zone].handle.unlocked();
      out[k].push_back({x.values().data(), x.component_count(), c, y.values().data(), y.component_count(), h->column});
    }
  }
  return out;
}

// Whether the zone-wise forms, y's zones moved onto x's sub-spaces and fused per sub-space, pair
// each name with its first holders: y's first holder of each name x holds lies on x's sub-space.
// psca fuses x per sub-space too, so x stands on one sub-space per class; with `per_zone` (xty)
// each zone of x counts, so x must hold each value once.
bool zone_wise_products_hold(const PointClasses& pc, bool per_zone) {
  const auto& xz = pc.zones(0);
  const std::vector<const void*> on = paired_supports(pc);
  // For each class, the sub-space of the first x zone met there; null until one is seen.
  std::vector<const void*> x_support(pc.class_count(), nullptr);
  for (std::size_t k = 0; k < xz.size(); ++k) {
    const void* s = xz[k].support.identity();
    if (per_zone && xz[k].repeat) return false;
    const void*& first = x_support[xz[k].cls];
    // For psca, x on two sub-spaces of one class would give two result zones for the same points,
    // so this sends it to the direct route.
    if (!per_zone && first != nullptr && first != s) return false;
    if (first == nullptr) first = s;
    for (std::size_t c = 0; c < xz[k].names.size(); ++c) {
      if (per_zone && !pc.holds_first(0, k, c)) return false;
      const auto h = pc.first(1, xz[k].cls, xz[k].names[c]);
      // After the move, y's first holder must stand where this x zone stands, or the zone-wise
      // form would miss it or read a later copy.
      if (h && on[h->zone] != s) return false;
    }
  }
  return true;
}

}  // namespace

// Gives the pointwise sum of products over the names both fields carry, as a one-component field
// named psca. Coordinates and point placement are checked first. The direct route forms one zone
// per point class, on the sub-space of x's first zone in that class.
ElementField ElementField::psca(const ElementField& x, const ElementField& y) {
  check_operand_coords(x, y);
  const PointClasses pc({&x, &y});
  pc.refuse_other_points();
  if (zone_wise_products_hold(pc, false))
    return FieldAggregate::psca(one_zone_per_support(x), one_zone_per_support(on_points_of(y, x)));
  LockSet locks;
  locks.read_all(x.subs_, y.subs_);
  const auto& xz = pc.zones(0);
  const auto& yz = pc.zones(1);
  const auto per_zone = products(pc);
  ElementField out;
  std::vector<char> done(pc.class_count(), 0);
  for (std::size_t k = 0; k < xz.size(); ++k) {
    const std::size_t cls = xz[k].cls;
    // A class already handled is skipped, and so is one where y has no zone at all: it yields no
    // result zone, not a zone of zeros.
    if (done[cls] || std::none_of(yz.begin(), yz.end(), [&](const auto& z) { return z.cls == cls; })) continue;
    done[cls] = 1;
    // The class's pairs, zone after zone of x: the names in first-seen order.
    std::vector<Product> pairs;
    // Starting at k is enough, as k is the first x zone of its class. Zones of one class have the
    // same points in the same order, so their pairs can be summed together.
    for (std::size_t i = k; i < xz.size(); ++i)
      if (xz[i].cls == cls) pairs.insert(pairs.end(), per_zone[i].begin(), per_zone[i].end());
    const SubElementField& shape = xz[k].handle.unlocked();
    const std::size_t points = shape.point_count();
    // Uninitialised storage is fine here because the parallel loop writes each point once.
    ValueBuffer values(points);
    // The pair count sets the work per point and is raised to at least 1, since a class without
    // common names has no pairs.
    par::for_ranges(points, par::rows_per_task(std::max<std::size_t>(pairs.size(), 1)),
                    [&](std::size_t a, std::size_t b) {
                      for (std::size_t p = a; p < b; ++p) values[p] = point_products(pairs, p);
                    });
    out.subs_.push_back(SubElementFieldHandle::make(shape.with_contents({"psca"}, std::move(values))));
  }
  return out;
}

// Sums the products over all points and shared names into one number. On the direct route each
// name counts once per class, through its first holder in x and its first holder in y.
double ElementField::xty(const ElementField& x, const ElementField& y) {
  check_operand_coords(x, y);
  const PointClasses pc({&x, &y});
  pc.refuse_other_points();
  if (zone_wise_products_hold(pc, true)) return FieldAggregate::xty(x, one_zone_per_support(on_points_of(y, x)));
  LockSet locks;
  locks.read_all(x.subs_, y.subs_);
  double total = 0.0;
  const auto per_zone = products(pc);
  for (std::size_t k = 0; k < per_zone.size(); ++k) {
    // Repeated handles, and zones with no first-held name in common with y, have no pairs and are
    // passed over.
    if (per_zone[k].empty()) continue;
    const std::span<const Product> pairs = per_zone[k];
    total += par::blocked_sum(pc.zones(0)[k].handle.unlocked().point_count(),
                              [pairs](std::size_t p) { return point_products(pairs, p); });
  }
  return total;
}

std::vector<std::vector<std::size_t>> ElementField::first_columns() const {
  return PointClasses({this}).first_columns(0);
}

namespace {

// Whether a zone holds every one of its columns first.
bool whole(const std::vector<std::size_t>& columns, std::size_t n) { return columns.size() == n; }

}  // namespace

double ElementField::xtx() const {
  const auto first = first_columns();
  double total = 0.0;
  for (std::size_t k = 0; k < subs_.size(); ++k) {
    const auto z = subs_[k].read();
    // A zone holding all its columns first uses the plain sum; otherwise only the columns it holds
    // first are passed on by name. If two zones of a class both carry u, the second leaves it out.
    if (whole(first[k], z->component_count())) {
      total += z->xtx();
    } else if (!first[k].empty()) {
      total += z->xtx_components(component_names_at(z->components(), first[k]));
    }
  }
  return total;
}

double ElementField::xtx_components(std::span<const std::string> names) const {
  const auto first = first_columns();
  double total = 0.0;
  // Separates a name that is carried nowhere, which is a failure, from a sum that is legitimately
  // 0.
  bool any = false;
  for (std::size_t k = 0; k < subs_.size(); ++k) {
    const auto z = subs_[k].read();
    std::vector<std::string> kept;
    for (const std::size_t c : first[k])
      if (std::find(names.begin(), names.end(), z->components()[c]) != names.end()) kept.push_back(z->components()[c]);
    if (kept.empty()) continue;
    // All the names asked that the zone carries, as the request gives them, when it holds each first.
    const bool all = std::all_of(names.begin(), names.end(), [&](const std::string& n) {
      // The request is passed unchanged only if each requested name that this zone carries is also
      // held first here. Otherwise the reduced list is used, or a copy counted in an earlier zone
      // would be added again.
      return !z->find_component(n) || std::find(kept.begin(), kept.end(), n) != kept.end();
    });
    total += all ? z->xtx_components(names) : z->xtx_components(kept);
    any = true;
  }
  if (!any) fail("xtx_components: no zone defines any of " + name_list(names));
  return total;
}

double ElementField::sum(std::string_view name) const {
  const auto first = first_columns();
  // The filter receives zone index and column and admits only first-held columns, so a component
  // duplicated across sub-spaces with the same points is summed once.
  return sum_counted(name, [&](std::size_t i, std::size_t c) {
    return std::find(first[i].begin(), first[i].end(), c) != first[i].end();
  });
}

double ElementField::extremum(const std::optional<std::string>& name, Extremum which) const {
  const auto first = first_columns();
  std::optional<double> best;
  for (std::size_t k = 0; k < subs_.size(); ++k) {
    const auto z = subs_[k].read();
    std::vector<std::size_t> columns;
    if (name) {
      const auto c = z->find_component(*name);
      // A zone without the name, or with a copy held earlier in its class, contributes nothing.
      if (!c || std::find(first[k].begin(), first[k].end(), *c) == first[k].end()) continue;
      columns.push_back(*c);
    } else {
      // Without a name, a zone holding no values is passed over; if that leaves none, the failure
      // below reports a field without values.
      if (z->values().empty()) continue;
      columns = first[k];
    }
    std::optional<double> here;
    if (!name && whole(columns, z->component_count())) {
      here = z->extremum(std::nullopt, which);
    } else {
      // Takes the extremum column by column when a name was asked for or only some columns count,
      // and picks the best with the same rule used between zones.
      for (const std::size_t c : columns) {
        const double v = z->extremum(z->components()[c], which);
        here = here ? extremum_pick(*here, v, which) : v;
      }
    }
    if (here) best = best ? extremum_pick(*best, *here, which) : *here;
  }
  // Nothing was found: either the requested component exists nowhere or the field has no values,
  // and each case has its own message.
  if (!best) {
    if (name) fail(std::string(extremum_name(which)) + ": no sub-field defines component " + *name);
    fail(std::string(extremum_name(which)) + ": the field holds no value");
  }
  return *best;
}

ElementField ElementField::filter_components(std::span<const std::string> names) const {
  const auto first = first_columns();
  ElementField out;
  for (std::size_t k = 0; k < subs_.size(); ++k) {
    const auto z = subs_[k].read();
    std::vector<std::string> kept;
    // The order follows the zone's columns, not the request. A name held by several zones of one
    // class survives only in the first of them, and a zone left without names is dropped.
    for (const std::size_t c : first[k])
      if (std::find(names.begin(), names.end(), z->components()[c]) != names.end()) kept.push_back(z->components()[c]);
    if (!kept.empty()) out.subs_.push_back(SubElementFieldHandle::make(z->select_components(kept)));
  }
  if (out.empty()) fail("filter_components: no zone carries any of " + name_list(names));
  return out;
}

ElementField ElementField::mask(const ValueBand& band, const ComponentSelection& components) const {
  // Without a selection there is no list to split between zones, so the general version applies.
  if (!components) return FieldAggregate::mask(band, components);
  const PointClasses pc({this});
  const auto& zones = pc.zones(0);
  // Per class, whether it carries every listed name.
  std::vector<std::set<std::string>> carried(pc.class_count());
  // Gathers the names of a whole class, because the listed components may be spread over several
  // zones with the same points.
  for (const auto& z : zones) carried[z.cls].insert(z.names.begin(), z.names.end());
  std::vector<ComponentSelection> tested(zones.size());
  for (std::size_t k = 0; k < zones.size(); ++k) {
    // Creates an empty list at once, which differs from having no selection. A zone whose class
    // lacks one of the listed names keeps that empty list.
    std::vector<std::string>& list = tested[k].emplace();
    const auto& in = carried[zones[k].cls];
    if (!std::all_of(components->begin(), components->end(), [&](const auto& n) { return in.contains(n); }))
      continue;
    // Each zone tests only the listed names it carries itself: for the selection {u, v} and zones
    // {u} and {v} in one class, the lists are {u} and {v}.
    for (const auto& n : *components)
      if (std::find(zones[k].names.begin(), zones[k].names.end(), n) != zones[k].names.end()) list.push_back(n);
  }
  // Zones are masked in parallel, each under its own read lock. Index i fits both subs_ and tested
  // because PointClasses keeps one entry per handle, repeats included.
  auto results = par::collect<std::optional<SubElementField>>(subs_.size(), 1, [&](std::size_t i) {
    const auto z = subs_[i].read();
    return std::optional<SubElementField>(z->mask(band, tested[i]));
  });
  ElementField out;
  // Handles are made in index order after the parallel part, so the result's zones line up with
  // those of this field.
  for (auto& r : results) out.subs_.push_back(SubElementFieldHandle::make(std::move(*r)));
  return out;
}
}  // namespace pym
