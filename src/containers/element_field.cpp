#include "containers/element_field.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace pym {

namespace {

constexpr const char* kTypeText = "SubElementField";

// A (support, name) pair for the uniqueness check.
struct SupportName {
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
  std::size_t cells = 0;
  std::size_t gauss = 0;
  {
    const auto s = support.read();
    cells = s->cell_count();
    gauss = s->gauss_count();
  }
  ValueBuffer values(components.size() * cells * gauss);
  par::fill(values, 0.0);
  return SubElementField(std::move(support), std::move(components), cells, gauss, std::move(values));
}

SubElementField SubElementField::from_uniform_per_component(SubSpaceHandle support,
                                                            std::vector<std::string> components,
                                                            std::span<const double> values) {
  if (values.size() != components.size()) {
    fail("from_uniform_per_component: " + std::to_string(values.size()) + " values supplied for " +
         std::to_string(components.size()) + " components");
  }
  SubElementField zone = create(std::move(support), std::move(components));
  if (!zone.values_.empty()) par_fill_rows(zone.values_, values);
  return zone;
}

SubElementField SubElementField::restore(SubSpaceHandle support, std::vector<std::string> components,
                                         std::size_t n_cells, std::size_t n_gauss, std::vector<double> values) {
  check_component_names(components, kTypeText);
  if (values.size() != components.size() * n_cells * n_gauss) {
    fail("SubElementField: " + std::to_string(values.size()) + " value(s) for " + std::to_string(components.size()) +
         " component(s) × " + std::to_string(n_cells) + " cell(s) × " + std::to_string(n_gauss) + " point(s)");
  }
  return SubElementField(std::move(support), std::move(components), n_cells, n_gauss,
                         ValueBuffer(values.begin(), values.end()));
}

SubElementField SubElementField::with_contents(std::vector<std::string> components, std::vector<double> values) const {
  return with_contents(std::move(components), ValueBuffer(values.begin(), values.end()));
}

SubElementField SubElementField::with_contents(std::vector<std::string> components, ValueBuffer values) const {
  PYM_ASSERT(!components.empty() && values.size() == components.size() * n_cells_ * n_gauss_,
             "SubElementField: values do not match the support");
  return SubElementField(support_, std::move(components), n_cells_, n_gauss_, std::move(values));
}

SubElementField SubElementField::moved_to(SubSpaceHandle support) const {
  return SubElementField(std::move(support), components_, n_cells_, n_gauss_, values_);
}

SubSpaceHandle SubElementField::support_of(const SubElementFieldHandle& zone) { return zone.read()->support(); }

SubMeshHandle SubElementField::submesh_of(const SubElementFieldHandle& zone) {
  const SubSpaceHandle support = support_of(zone);
  return support.read()->submesh();
}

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
  return point_slice(cell, g);
}

void SubElementField::set(const SubElementFieldHandle& zone, std::size_t cell, std::size_t g, std::size_t c,
                          double value) {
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
  if (cell >= n_cells_) {
    fail("SubElementField: cell index " + std::to_string(cell) + " ≥ cell_count " + std::to_string(n_cells_));
  }
  const std::size_t c = component_index(name);
  const std::size_t n = components_.size();
  for (std::size_t g = 0; g < n_gauss_; ++g) values_[n * n_gauss_ * cell + c + n * g] = value;
}

// ---- ElementField -------------------------------------------------------------------------

ElementField ElementField::from_subs(std::vector<SubElementFieldHandle> subs) { return ElementField(std::move(subs)); }

ElementField ElementField::create(const FiniteElementSpace& space, std::vector<std::string> components) {
  if (space.empty()) fail("ElementField: FE space has no subspace");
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

ElementField checked(std::vector<SubElementFieldHandle> zones) {
  ElementField::check_unique_components(zones);
  return ElementField::from_subs(std::move(zones));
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
    if (SubElementField::support_of(h).same(space)) out.push_back(h);
  }
  return out;
}

SubElementFieldHandle ElementField::sub_for_fespace(const SubSpaceHandle& space) const {
  auto found = subs_for_fespace(subs_, space);
  if (found.empty()) fail("no SubElementField in this ElementField matches the FE space " + space.text());
  if (found.size() > 1) {
    fail(std::to_string(found.size()) + " SubElementFields live on the FE space " + space.text() +
         "; sub_for_fespace needs a unique zone. Use subs_for_fespace, or element_field::consolidate to fuse the "
         "zones.");
  }
  return found[0];
}

SubElementFieldHandle ElementField::sub_for_fespace_with_components(const SubSpaceHandle& space,
                                                                    std::span<const std::string> required) const {
  std::vector<SubElementFieldHandle> kept;
  for (const auto& h : subs_for_fespace(subs_, space)) {
    std::vector<std::string> names;
    {
      const auto z = h.read();
      names = z->components();
    }
    const NameIndex index(names);
    bool all = true;
    for (const auto& r : required) all = all && index.contains(r);
    if (all) kept.push_back(h);
  }
  if (kept.empty()) {
    fail("no SubElementField on the FE space " + space.text() + " carries all of " + name_list(required) +
         " — supply it via material_field");
  }
  if (kept.size() > 1) {
    fail(std::to_string(kept.size()) + " SubElementFields on the FE space " + space.text() + " each carry all of " +
         name_list(required) +
         "; the zone is ambiguous — fuse them with element_field::consolidate or narrow the components");
  }
  return kept[0];
}

Mesh ElementField::plot_mesh() const {
  Mesh mesh;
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
    if (seen.insert(s.identity()).second) out.push_back(std::move(s));
  }
  return out;
}

// The first of `targets` not in `taken` placing the same points as `s`.
const SubSpaceHandle* same_points_in(const SubSpaceHandle& s, std::span<const SubSpaceHandle> targets,
                                     const std::unordered_set<const void*>& taken) {
  for (const auto& t : targets) {
    if (!taken.contains(t.identity()) && same_points(t, s)) return &t;
  }
  return nullptr;
}

}  // namespace

void ElementField::check_operand_coords(const ElementField& x, const SubSpaceHandle& y) {
  if (x.empty()) return;
  const SubSpaceHandle first = SubElementField::support_of(x.subs()[0]);
  SubElementField::check_support_coords(first, y);
}

void ElementField::check_operand_coords(const ElementField& x, const ElementField& y) {
  if (y.empty()) return;
  const SubSpaceHandle first = SubElementField::support_of(y.subs()[0]);
  check_operand_coords(x, first);
}

ElementField ElementField::on_points_of(const ElementField& field, const ElementField& like) {
  const std::vector<SubSpaceHandle> targets = supports_of(like);
  std::unordered_set<const void*> target_ids, taken;
  for (const auto& t : targets) target_ids.insert(t.identity());
  for (const auto& s : supports_of(field)) taken.insert(s.identity());
  ElementField out;
  for (const auto& h : field.subs()) {
    const SubSpaceHandle s = SubElementField::support_of(h);
    const SubSpaceHandle* to = target_ids.contains(s.identity()) ? nullptr : same_points_in(s, targets, taken);
    if (to == nullptr) {
      out.subs_.push_back(h);
      continue;
    }
    taken.insert(to->identity());
    out.subs_.push_back(SubElementFieldHandle::make(h.read()->moved_to(*to)));
  }
  return out;
}

ElementField ElementField::one_zone_per_support(const ElementField& field) {
  std::vector<const void*> support(field.size());
  for (std::size_t k = 0; k < field.size(); ++k) support[k] = field.subs_[k].read()->support().identity();
  std::vector<const void*> sorted = support;
  std::sort(sorted.begin(), sorted.end(), std::less<>());
  if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return field;
  ElementField out;
  std::unordered_set<const void*> done;
  for (std::size_t k = 0; k < field.size(); ++k) {
    if (!done.insert(support[k]).second) continue;
    std::vector<SubElementFieldHandle> group;
    for (std::size_t j = k; j < field.size(); ++j)
      if (support[j] == support[k]) group.push_back(field.subs_[j]);
    if (group.size() == 1) {
      out.subs_.push_back(group[0]);
      continue;
    }
    LockSet locks;
    locks.read_all(group);
    SubElementField fused = group[0].unlocked().clone();
    for (std::size_t j = 1; j < group.size(); ++j)
      fused = SubElementField::merge_components(fused, group[j].unlocked(), [](double first, double) { return first; });
    out.subs_.push_back(SubElementFieldHandle::make(std::move(fused)));
  }
  return out;
}

std::optional<SubElementField> ElementField::moved_onto(const SubElementField& sub, const ElementField& like) {
  const std::vector<SubSpaceHandle> targets = supports_of(like);
  if (std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t.same(sub.support()); })) {
    return std::nullopt;
  }
  const SubSpaceHandle* to = same_points_in(sub.support(), targets, {});
  if (to == nullptr) return std::nullopt;
  return sub.moved_to(*to);
}

}  // namespace pym
