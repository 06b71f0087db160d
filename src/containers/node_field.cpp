/*
 * Stores nodal values on point supports and reads them back by node and component, across zones
 * that may overlap. A zone keeps one row per support node and one column per component in a flat
 * row-major buffer, and its support is sealed when the zone is created so that the rows stay
 * aligned. A field is an ordered list of shared zones: a lookup takes the first zone that has both
 * the node and the component, and the coherence check reports overlaps whose values differ. Bulk
 * reads go through a view that locks the zones, then their supports, and keeps both locked; column
 * maps are made from it first and then passed to the gather calls.
 */
#include "containers/node_field.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/format.hpp"
#include "base/parallel.hpp"

namespace pym {

namespace {

// Shared by the field and view lookups, so a missing pair gives the same message from each.
std::string undefined_pair(std::uint32_t node, std::string_view name) {
  return "no subfield defines (node " + std::to_string(node) + ", component " + std::string(name) + ")";
}

// Node ids seen so far, one bit per id.
class NodeBits {
 public:
  // True when id was not set yet.
  bool insert(std::uint32_t id) {
    // The word is id / 64 and the bit is id % 64: id 130 is bit 2 of word 2.
    const std::size_t w = id >> 6;
    // At least doubling the array keeps ascending ids from causing a reallocation at every new
    // word. The added words are zero, meaning not seen.
    if (w >= words_.size()) words_.resize(std::max<std::size_t>(w + 1, words_.size() * 2), 0);
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    if (words_[w] & bit) return false;
    words_[w] |= bit;
    return true;
  }
  bool contains(std::uint32_t id) const {
    const std::size_t w = id >> 6;
    // An id beyond the last word was never inserted, so it reads as absent without growing the
    // array.
    return w < words_.size() && (words_[w] >> (id & 63) & 1) != 0;
  }

 private:
  std::vector<std::uint64_t> words_;
};

}  // namespace

// ---- SubNodeField -------------------------------------------------------------------------

namespace {

// The rows of a zone with these names on this support, after the checks of create; seals it.
std::size_t checked_rows(const SubMeshHandle& support, std::span<const std::string> components) {
  check_component_names(components, "SubNodeField");
  std::size_t rows = 0;
  {
    const auto s = support.read();
    if (s->element_type() != ElementType::POI1) {
      fail("SubNodeField requires a POI1 SubMesh, got " + std::string(element_type_name(s->element_type())));
    }
    const auto conn = s->connectivity();
    // A POI1 cell has one node, so each connectivity entry is one row.
    rows = conn.size();
    const auto index = s->node_index();
    // The index counts distinct nodes, so a different size means a repeat; the loop runs only to
    // name it. For the list 5, 8, 5 the sizes are 2 and 3, and row 2 is reported because node 5 is
    // found at row 0.
    if (index->size() != rows) {
      // The first row whose node already had a row is a repeat.
      for (std::size_t r = 0; r < rows; ++r) {
        if (*index->find(conn[r]) != r) {
          fail("SubNodeField: the POI1 support lists node " + std::to_string(conn[r]) + " more than once");
        }
      }
    }
  }
  // Done once the read lock above is released. The seal is what later allows the support's
  // connectivity to be read without a lock.
  SubMesh::seal(support);
  return rows;
}

}  // namespace

SubNodeField SubNodeField::create(SubMeshHandle support, std::vector<std::string> components) {
  const std::size_t rows = checked_rows(support, components);
  ValueBuffer values(rows * components.size());
  // The buffer is zeroed explicitly, so entries that are never set read as 0.
  par::fill(values, 0.0);
  return SubNodeField(std::move(support), std::move(components), std::move(values));
}

SubNodeField SubNodeField::restore(SubMeshHandle support, std::vector<std::string> components,
                                   ValueBuffer values) {
  const std::size_t rows = checked_rows(support, components);
  // Both tests are needed: 7 values with 3 components on 2 nodes pass the division (7 / 3 = 2) but
  // leave a remainder of 1. The component list must not be empty, since it is the divisor.
  if (values.size() / components.size() != rows || values.size() % components.size() != 0) {
    fail("SubNodeField: " + std::to_string(values.size()) + " value(s) for " + std::to_string(rows) + " node(s) × " +
         std::to_string(components.size()) + " component(s)");
  }
  return SubNodeField(std::move(support), std::move(components), std::move(values));
}

SubNodeField SubNodeField::on_submesh(const SubMeshHandle& submesh, std::vector<std::string> components) {
  SubMeshHandle support;
  {
    const auto s = submesh.read();
    // A POI1 submesh becomes the support itself, so the field shares and seals that very handle;
    // other element types use their POI1 support. The read lock ends before `create`, which locks
    // the support again and may be given the same handle.
    support = s->element_type() == ElementType::POI1 ? submesh : s->to_poi1();
  }
  return create(std::move(support), std::move(components));
}

SubNodeField SubNodeField::with_contents(std::vector<std::string> components, std::vector<double> values) const {
  return with_contents(std::move(components), ValueBuffer(values.begin(), values.end()));
}

SubNodeField SubNodeField::with_contents(std::vector<std::string> components, ValueBuffer values) const {
  // The support is reused without repeating the checks made when this zone was created; only the
  // buffer size is verified, and the names are taken as given.
  PYM_ASSERT(!components.empty() && values.size() == components.size() * node_count(),
             "SubNodeField: values do not match the support");
  return SubNodeField(support_, std::move(components), std::move(values));
}

// The caller must supply a sealed POI1 support without repeated nodes. Neither condition is tested
// here, only the number of values.
SubNodeField SubNodeField::on_checked_support(SubMeshHandle support, std::vector<std::string> components,
                                              ValueBuffer values) {
  // A sealed support never changes: read without its lock.
  PYM_ASSERT(!components.empty() && values.size() == components.size() * support.unlocked().connectivity().size(),
             "SubNodeField: values do not match the support");
  return SubNodeField(std::move(support), std::move(components), std::move(values));
}

double SubNodeField::get(std::size_t row, std::size_t c) const {
  const std::size_t n = components_.size();
  if (row >= node_count()) {
    fail("node index " + std::to_string(row) + " ≥ node_count " + std::to_string(node_count()));
  }
  if (c >= n) fail("component index " + std::to_string(c) + " ≥ component_count " + std::to_string(n));
  // Row-major layout: with 3 components, row 2 and component 1 give entry 2 * 3 + 1 = 7.
  return values_[row * n + c];
}

// Calls `get` only for its bounds checks and discards the value, so both accessors fail with the
// same messages.
void SubNodeField::set(std::size_t row, std::size_t c, double value) {
  (void)get(row, c);
  values_[row * components_.size() + c] = value;
}

std::optional<std::uint32_t> SubNodeField::local_index(std::uint32_t node) const {
  return support_.read()->node_position(node);
}

// Here the id is a bare number that is not tied to any Coords; the overload taking a Coords handle
// verifies that first. An unknown node is reported before an unknown component.
double SubNodeField::value(std::uint32_t node, std::string_view name) const {
  const auto row = local_index(node);
  if (!row) fail("node " + std::to_string(node) + " not in field support");
  return values_[*row * components_.size() + component_index(name)];
}

void SubNodeField::set_value(std::uint32_t node, std::string_view name, double value) {
  const auto row = local_index(node);
  if (!row) fail("node " + std::to_string(node) + " not in field support");
  values_[*row * components_.size() + component_index(name)] = value;
}

std::size_t SubNodeField::row_of(const CoordsHandle& coords, std::uint32_t node) const {
  const auto s = support_.read();
  // Checked before the lookup because ids of another registry can coincide numerically with ids in
  // this support and would find an unrelated row.
  check_coords_match(s->coords(), coords);
  const auto row = s->node_position(node);
  if (!row) fail("node " + std::to_string(node) + " not in field support");
  return *row;
}

double SubNodeField::value(const CoordsHandle& coords, std::uint32_t node, std::string_view name) const {
  const std::size_t row = row_of(coords, node);
  return values_[row * components_.size() + component_index(name)];
}

void SubNodeField::set_value(const CoordsHandle& coords, std::uint32_t node, std::string_view name, double value) {
  const std::size_t row = row_of(coords, node);
  values_[row * components_.size() + component_index(name)] = value;
}

// Entry r is the node of row r. The ids are copied, so the result stays valid after the support's
// lock is released.
std::vector<std::uint32_t> SubNodeField::support_nodes() const {
  const auto s = support_.read();
  const auto conn = s->connectivity();
  return std::vector<std::uint32_t>(conn.begin(), conn.end());
}

// Builds a separate submesh from the copied ids instead of giving out the zone's own sealed
// support.
SubMesh SubNodeField::support_submesh() const {
  const auto ids = support_nodes();
  return SubMesh::poi1_from_ids(SubMesh::coords_of(support_), ids);
}

Mesh SubNodeField::support_mesh() const { return Mesh::from_sub(support_submesh()); }

void SubNodeField::keep_alive(std::shared_ptr<const void> what, std::weak_ptr<const void> owner) const {
  if (kept_ == nullptr) return;  // a zone moved from
  // Declared before the lock guard and therefore destroyed after it, so destructors of dropped
  // objects run without the mutex held.
  std::vector<std::shared_ptr<const void>> dropped;  // released after the mutex
  const std::lock_guard<std::mutex> lock(kept_->mutex);
  auto& held = kept_->held;
  for (std::size_t i = 0; i < held.size();) {
    // Already held, so nothing is added; entries dropped earlier in this pass are still released.
    if (held[i].first == what) return;
    if (held[i].second.expired()) {
      dropped.push_back(std::move(held[i].first));
      // The last entry fills the hole and `i` stays put, because the moved entry has not been
      // examined yet. From [A expired, B, C] the list becomes [C, B] and C is tested next. Order
      // is not preserved.
      held[i] = std::move(held.back());
      held.pop_back();
      continue;
    }
    ++i;
  }
  held.emplace_back(std::move(what), std::move(owner));
}

std::string SubNodeField::summary_text() const {
  std::string s = "SubNodeField: " + std::to_string(node_count()) + " node(s), " +
                  std::to_string(components_.size()) + " component(s) [";
  for (std::size_t i = 0; i < components_.size(); ++i) {
    if (i > 0) s += ", ";
    s += components_[i];
  }
  return s + "]";
}

// ---- NodeField ----------------------------------------------------------------------------

NodeField NodeField::create(const Mesh& mesh, std::vector<std::string> components) {
  if (mesh.empty()) fail("NodeField: mesh has no submesh");
  check_component_names(components, "SubNodeField");
  NodeField out;
  // Each mesh position gets its own zone and its own copy of the names, even when two positions
  // list the same submesh.
  for (const auto& sub : mesh.subs()) out.add_sub(SubNodeFieldHandle::make(SubNodeField::on_submesh(sub, components)));
  return out;
}

NodeField NodeField::on_submesh(const SubMeshHandle& submesh, std::vector<std::string> components) {
  return from_sub(SubNodeField::on_submesh(submesh, std::move(components)));
}

NodeField NodeField::with_components_per_submesh(const Mesh& mesh, std::vector<std::vector<std::string>> lists) {
  if (mesh.empty()) fail("NodeField: mesh has no submesh");
  // List i belongs to submesh i, so the counts must match before the lists are paired by index
  // below.
  if (lists.size() != mesh.size()) {
    fail("NodeField: " + std::to_string(lists.size()) + " component list(s) supplied for " +
         std::to_string(mesh.size()) + " submesh(es)");
  }
  NodeField out;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    out.add_sub(SubNodeFieldHandle::make(SubNodeField::on_submesh(mesh.subs()[i], std::move(lists[i]))));
  }
  return out;
}

NodeField NodeField::from_sub(SubNodeField&& zone) {
  NodeField out;
  out.subs_.push_back(SubNodeFieldHandle::make(std::move(zone)));
  return out;
}

// Takes the handles as they are, without comparing their Coords; the caller must ensure they share
// one.
NodeField NodeField::from_subs(std::vector<SubNodeFieldHandle> subs) {
  NodeField out;
  out.subs_ = std::move(subs);
  return out;
}

NodeField NodeField::from_dof_values(const CoordsHandle& coords,
                                     std::span<const std::pair<std::uint32_t, std::string>> dofs,
                                     std::span<const double> values) {
  if (dofs.size() != values.size()) {
    fail("from_dof_values: " + std::to_string(dofs.size()) + " dof(s) but " + std::to_string(values.size()) +
         " value(s)");
  }
  std::unordered_map<std::uint32_t, std::size_t> row_of;
  // The keys are views into the strings of `dofs`, which stay in place during the call. Views into
  // `names` could dangle when that vector grows.
  std::unordered_map<std::string_view, std::size_t> column_of;
  std::vector<std::uint32_t> nodes;
  std::vector<std::string> names;
  row_of.reserve(dofs.size());
  for (const auto& [node, name] : dofs) {
    // The current size is the next free row number, and it is used only if the node is new. The
    // dofs (5, x), (5, y), (9, x) give rows 5 and 9 and columns x and y, in first-seen order.
    if (row_of.emplace(node, nodes.size()).second) nodes.push_back(node);
    if (column_of.emplace(name, names.size()).second) names.push_back(name);
  }
  auto support = SubMeshHandle::make(SubMesh::poi1_from_ids(coords, nodes));
  SubNodeField zone = SubNodeField::create(std::move(support), names);
  const std::size_t n = names.size();
  auto out = zone.values_mut();
  for (std::size_t i = 0; i < dofs.size(); ++i) {
    // Pairs not listed keep the 0 from `create`, such as (9, y) in the example above. If a pair is
    // listed twice, the later value overwrites the earlier one.
    out[row_of.at(dofs[i].first) * n + column_of.at(dofs[i].second)] = values[i];
  }
  return from_sub(std::move(zone));
}

void NodeField::add_sub(SubNodeFieldHandle zone) {
  check_same_coords(zone);
  subs_.push_back(std::move(zone));
}

CoordsHandle NodeField::coords() const {
  if (subs_.empty()) fail(out_of_bounds(0, 0));
  const auto z = subs_[0].read();
  return SubMesh::coords_of(z->support());
}

void NodeField::check_same_coords(const CoordsHandle& coords) const {
  if (!subs_.empty()) check_coords_match(this->coords(), coords);
}

void NodeField::check_same_coords(const SubNodeFieldHandle& zone) const {
  if (subs_.empty()) return;
  // This field's Coords is fetched and its lock released before the other zone is locked, so the
  // two zones are not held together.
  const CoordsHandle mine = coords();
  CoordsHandle theirs;
  {
    const auto z = zone.read();
    theirs = SubMesh::coords_of(z->support());
  }
  check_coords_match(mine, theirs);
}

void NodeField::check_operand_coords(const NodeField& x, const NodeField& y) {
  // An empty operand on either side has no Coords to compare and is accepted.
  if (!y.empty()) x.check_same_coords(y.subs()[0]);
}

void NodeField::extend_unique(std::span<const SubNodeFieldHandle> zones) {
  if (zones.empty()) return;
  // Checks the first zone only; the zones passed in must already share one Coords with each other.
  check_same_coords(zones[0]);
  append_unique(subs_, zones);
}

std::vector<std::string> NodeField::components() const {
  std::vector<std::string> out;
  // Holds copies of the names, so nothing refers to a zone once its lock is released.
  std::unordered_set<std::string> seen;
  for (const auto& h : subs_) {
    const auto z = h.read();
    for (const auto& name : z->components()) {
      if (seen.insert(name).second) out.push_back(name);
    }
  }
  return out;
}

double NodeField::find_value(const CoordsHandle* coords, std::uint32_t node, std::string_view name) const {
  // Each zone, then its support, read-locked once while the zone is visited.
  for (std::size_t i = 0; i < subs_.size(); ++i) {
    const auto z = subs_[i].read();
    const auto s = z->support().read();
    // Checking the first zone is enough because the zones of a field share one Coords. A null
    // pointer skips the check.
    if (coords && i == 0) check_coords_match(s->coords(), *coords);
    const auto row = s->node_position(node);
    if (!row) continue;
    // A zone that holds the node but lacks the component does not end the search; a later zone may
    // define the pair.
    if (const auto k = z->find_component(name)) return z->values()[*row * z->component_count() + *k];
  }
  fail(undefined_pair(node, name));
}

double NodeField::value(std::uint32_t node, std::string_view name) const { return find_value(nullptr, node, name); }

double NodeField::value(const CoordsHandle& coords, std::uint32_t node, std::string_view name) const {
  return find_value(&coords, node, name);
}

std::vector<double> NodeField::values(std::span<const std::uint32_t> nodes, std::string_view name) const {
  std::vector<double> out;
  // Returns before any lock is taken, so an unknown component name is not reported for an empty
  // request.
  if (nodes.empty()) return out;
  // Lives for the whole call and keeps the locks, which keeps the spans stored below valid.
  const NodeFieldView view(*this);
  struct Zone {
    // Position in the view, which differs from the position in `zones` as soon as a zone without
    // the component has been skipped.
    std::size_t index;
    std::span<const std::uint32_t> rows;
    std::span<const double> values;
    std::size_t width, column, next;
  };
  std::vector<Zone> zones;
  for (std::size_t i = 0; i < view.zone_count(); ++i) {
    const SubNodeField& z = view.zone(i);
    if (const auto k = z.find_component(name))
      zones.push_back({i, view.support(i).connectivity(), z.values(), z.component_count(), *k, 0});
  }
  out.reserve(nodes.size());
  for (const std::uint32_t id : nodes) {
    bool found = false;
    for (Zone& z : zones) {
      // The row after the last hit is tried first, so nodes requested in row order avoid the index
      // lookup. With rows 4, 7, 9 and a request for 7, 9, node 7 is looked up at row 1 and node 9
      // then matches row 2 directly. A match is conclusive because a support lists a node only
      // once.
      std::size_t row = z.next;
      if (row >= z.rows.size() || z.rows[row] != id) {
        const auto r = view.row(z.index, id);
        if (!r) continue;
        row = *r;
      }
      out.push_back(z.values[row * z.width + z.column]);
      z.next = row + 1;
      found = true;
      break;
    }
    if (!found) fail(undefined_pair(id, name));
  }
  return out;
}

std::vector<std::uint32_t> NodeField::distinct_nodes() const {
  // Ids come out in first-seen order, zone by zone, with nodes shared between zones listed once.
  std::vector<std::uint32_t> out;
  NodeBits seen;
  for (const auto& h : subs_) {
    const auto z = h.read();
    const auto s = z->support().read();
    for (std::uint32_t id : s->connectivity()) {
      if (seen.insert(id)) out.push_back(id);
    }
  }
  return out;
}

void NodeField::check() const {
  // A zone held twice is one zone: it is read once.
  std::vector<const SubNodeFieldHandle*> zones;
  IdentitySet distinct;
  for (const auto& h : subs_) {
    if (distinct.insert(h.identity())) zones.push_back(&h);
  }
  // One zone cannot contradict itself, since its support has no repeated nodes.
  if (zones.size() < 2) return;

  // A first pass finds the nodes present in several zones, so that the second pass needs to store
  // values for those alone.
  NodeBits seen;
  NodeBits repeated;
  bool any = false;
  for (const auto* h : zones) {
    const auto z = h->read();
    const auto s = z->support().read();
    for (std::uint32_t id : s->connectivity()) {
      // Within one support the ids are distinct, so a failed insert means that another zone holds
      // the node.
      if (!seen.insert(id)) {
        repeated.insert(id);
        any = true;
      }
    }
  }
  if (!any) return;

  std::unordered_map<std::string, std::uint32_t> name_ids;
  std::unordered_map<std::uint64_t, double> first;
  std::vector<std::uint32_t> columns;
  for (const auto* h : zones) {
    const auto z = h->read();
    const auto& names = z->components();
    columns.clear();
    for (const auto& name : names) {
      // Numbers the names across zones: a known name keeps its number and a new one gets the
      // current map size. This lets columns be compared between zones that order their components
      // differently.
      columns.push_back(name_ids.emplace(name, static_cast<std::uint32_t>(name_ids.size())).first->second);
    }
    const std::size_t n = names.size();
    const auto values = z->values();
    const auto s = z->support().read();
    const auto conn = s->connectivity();
    for (std::size_t r = 0; r < conn.size(); ++r) {
      const std::uint32_t id = conn[r];
      if (!repeated.contains(id)) continue;
      for (std::size_t c = 0; c < n; ++c) {
        const double v = values[r * n + c];
        // The key packs the node into the high 32 bits and the shared column number into the low
        // 32, so (3, 2) becomes 3 * 2^32 + 2. The first value met is kept as the reference for
        // later zones.
        const auto [it, fresh] = first.emplace((std::uint64_t{id} << 32) | columns[c], v);
        // Written as a negated equality so that NaN counts as a disagreement, even against another
        // NaN.
        if (!fresh && !(it->second == v)) {
          fail("incoherent NodeField: node " + std::to_string(id) + ", component " + names[c] + ": " +
               format_number(it->second) + " ≠ " + format_number(v));
        }
      }
    }
  }
}

// ---- NodeFieldView ------------------------------------------------------------------------

NodeFieldView::NodeFieldView(const NodeField& field) : components_(field.components()), zones_(field.subs()) {
  // The zones must be locked before their supports can be read from them below, and the supports
  // are locked in turn before their indexes are fetched. The handle copies in `zones_` and
  // `supports_` keep the pointers taken here valid.
  locks_.read_all(zones_);
  supports_.reserve(zones_.size());
  for (const auto& h : zones_) supports_.push_back(h.unlocked().support());
  locks_.read_all(supports_);
  data_.reserve(zones_.size());
  index_.reserve(zones_.size());
  for (std::size_t i = 0; i < zones_.size(); ++i) {
    data_.push_back(&zones_[i].unlocked());
    index_.push_back(supports_[i].unlocked().node_index());
  }
}

// Follows the same first-zone rule as the field's own lookup, but returns nothing for a missing
// pair instead of failing.
std::optional<double> NodeFieldView::value(std::uint32_t node, std::string_view name) const {
  for (std::size_t i = 0; i < data_.size(); ++i) {
    const auto row = index_[i]->find(node);
    if (!row) continue;
    const SubNodeField& z = *data_[i];
    if (const auto k = z.find_component(name)) return z.values()[*row * z.component_count() + *k];
  }
  return std::nullopt;
}

std::vector<NodeFieldView::ColumnMap> NodeFieldView::column_maps(std::span<const std::string> columns) const {
  std::vector<ColumnMap> maps(data_.size());
  for (std::size_t i = 0; i < data_.size(); ++i) {
    // Entry j stays absent unless the zone carries `columns[j]`. For a zone with components (T,
    // P), the request (P, Q) maps to 1 and absent.
    maps[i].resize(columns.size(), kAbsent);
    for (std::size_t j = 0; j < columns.size(); ++j) {
      if (const auto k = data_[i]->find_component(columns[j])) maps[i][j] = static_cast<std::uint32_t>(*k);
    }
  }
  return maps;
}

// Common core of `gather` and `gather_rows`, which differ only in how `row` finds the row of item
// k in zone z. Writes one block of `width` values per item and returns the flat position of the
// first pair that no zone holds, or `kAllHeld`.
template <class Row>
std::size_t NodeFieldView::gather_with(std::size_t count, Row&& row, std::span<const ColumnMap> maps,
                                       std::span<double> out) const {
  // Pairs that no zone defines therefore read as 0.
  std::fill(out.begin(), out.end(), 0.0);
  std::size_t absent = kAllHeld;
  // The maps are expected to have equal length, as `column_maps` produces them; the first one sets
  // the width.
  const std::size_t width = maps.empty() ? 0 : maps[0].size();
  const std::size_t zones = std::min(maps.size(), data_.size());
  PYM_ASSERT(out.size() >= count * width, "gather: output buffer too small");
  for (std::size_t k = 0; k < count; ++k) {
    double* block = out.data() + k * width;
    // Columns in groups of 64, each column taken from the first zone holding the node that
    // carries it.
    for (std::size_t base = 0; base < width; base += 64) {
      const std::size_t cols = std::min<std::size_t>(64, width - base);
      // One bit per column still to be filled: 3 columns give binary 111. A full group is handled
      // apart because shifting a 64-bit value by 64 is undefined.
      std::uint64_t need = cols == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << cols) - 1;
      for (std::size_t z = 0; z < zones && need != 0; ++z) {
        const std::optional<std::uint32_t> r = row(z, k);
        if (!r) continue;
        const ColumnMap& map = maps[z];
        const SubNodeField& zone = *data_[z];
        const std::size_t n = zone.component_count();
        const double* values = zone.values().data() + *r * n;
        // Walks a copy of the set bits, clearing the lowest each time, so `need` can be changed
        // inside the loop. Columns this zone lacks stay set for the next zone.
        for (std::uint64_t bits = need; bits != 0; bits &= bits - 1) {
          const auto j = static_cast<std::size_t>(std::countr_zero(bits));
          const std::size_t col = base + j;
          if (col >= map.size() || map[col] == kAbsent) continue;
          block[col] = values[map[col]];
          need &= ~(std::uint64_t{1} << j);
        }
      }
      // Only the first miss is recorded. With width 3, item 2 and column 1 give 7, from which a
      // caller recovers item 7 / 3 = 2 and column 7 % 3 = 1.
      if (need != 0 && absent == kAllHeld) absent = k * width + base + static_cast<std::size_t>(std::countr_zero(need));
    }
  }
  return absent;
}

std::size_t NodeFieldView::gather(std::span<const std::uint32_t> nodes, std::span<const ColumnMap> maps,
                                  std::span<double> out) const {
  return gather_with(nodes.size(), [&](std::size_t z, std::size_t k) { return index_[z]->find(nodes[k]); }, maps, out);
}

std::vector<std::uint32_t> NodeFieldView::rows_of(std::span<const std::uint32_t> ids) const {
  std::vector<std::uint32_t> rows(ids.size() * data_.size());
  for (std::size_t z = 0; z < data_.size(); ++z) {
    par::for_ranges(ids.size(), 4096, [&](std::size_t a, std::size_t e) {
      // The table is laid out zone by zone, with `ids.size()` entries each. Parallel ranges write
      // disjoint entries, and nodes missing from a zone are stored as absent.
      for (std::size_t k = a; k < e; ++k) rows[z * ids.size() + k] = index_[z]->find(ids[k]).value_or(kAbsent);
    });
  }
  return rows;
}

void NodeFieldView::gather_rows(std::span<const std::uint32_t> rows, std::size_t stride, std::size_t first,
                                std::size_t count, std::span<const ColumnMap> maps, std::span<double> out) const {
  // `rows` is a table as built by `rows_of` and `stride` is the number of ids it was built for;
  // `first` and `count` select a slice of those ids.
  PYM_ASSERT(rows.size() >= data_.size() * stride && first + count <= stride, "gather_rows: rows outside the table");
  gather_with(
      count,
      [&](std::size_t z, std::size_t k) -> std::optional<std::uint32_t> {
        // With stride 10 and first 4, item 2 of zone 1 is entry 10 + 4 + 2 = 16.
        const std::uint32_t r = rows[z * stride + first + k];
        if (r == kAbsent) return std::nullopt;
        return r;
      },
      maps, out);
}

std::optional<double> NodeFieldView::value_by_column(std::uint32_t node, std::size_t column,
                                                     std::span<const ColumnMap> maps) const {
  const std::size_t zones = std::min(maps.size(), data_.size());
  for (std::size_t z = 0; z < zones; ++z) {
    // The column is tested before the node, so zones that lack it cost no index lookup.
    if (column >= maps[z].size() || maps[z][column] == kAbsent) continue;
    const auto row = index_[z]->find(node);
    if (!row) continue;
    const SubNodeField& zone = *data_[z];
    return zone.values()[*row * zone.component_count() + maps[z][column]];
  }
  return std::nullopt;
}

CoordsHandle NodeFieldView::coords() const {
  if (zones_.empty()) fail(out_of_bounds(0, 0));
  // Read without a new lock because the view already holds the support's lock.
  return supports_[0].unlocked().coords();
}

std::vector<std::uint32_t> NodeFieldView::distinct_nodes() const {
  std::vector<std::uint32_t> out;
  // Gives the same first-seen order as the field's method, but reads under the locks the view
  // already holds.
  NodeBits seen;
  for (const auto& s : supports_) {
    for (std::uint32_t id : s.unlocked().connectivity()) {
      if (seen.insert(id)) out.push_back(id);
    }
  }
  return out;
}

double NodeFieldView::at(std::uint32_t node, std::string_view name) const {
  const auto v = value(node, name);
  if (!v) fail(undefined_pair(node, name));
  return *v;
}

// ---- FieldNodeIds -------------------------------------------------------------------------

FieldNodeIds::FieldNodeIds(const NodeField& field) {
  // An empty field has no zone to take a Coords from, so the handle keeps its default state.
  if (!field.empty()) coords_ = field.coords();
}

void FieldNodeIds::check(const CoordsHandle& coords) const {
  check_coords_match(coords_, coords);
}

void FieldNodeIds::add(const CoordsHandle& coords, std::uint32_t node) {
  // Runs before the append, so a mismatched node leaves the list unchanged. Repeated ids are kept.
  check(coords);
  ids_.push_back(node);
}

void FieldNodeIds::add(const SubMeshHandle& submesh) {
  const auto s = submesh.read();
  // The check and the copy happen under one read lock, so the ids come from the same state of the
  // submesh that was checked.
  check(s->coords());
  ids_.insert(ids_.end(), s->connectivity().begin(), s->connectivity().end());
}

void FieldNodeIds::add(const Mesh& mesh) {
  // Zones are added one by one, so a mismatch in a later zone leaves the ids of the earlier ones
  // in the list.
  for (const SubMeshHandle& h : mesh.subs()) add(h);
}

}  // namespace pym
