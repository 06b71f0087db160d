#include "containers/node_field.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/format.hpp"
#include "base/parallel.hpp"

namespace pym {

namespace {

std::string undefined_pair(std::uint32_t node, std::string_view name) {
  return "no subfield defines (node " + std::to_string(node) + ", component " + std::string(name) + ")";
}

// Node ids seen so far, one bit per id.
class NodeBits {
 public:
  // True when id was not set yet.
  bool insert(std::uint32_t id) {
    const std::size_t w = id >> 6;
    if (w >= words_.size()) words_.resize(std::max<std::size_t>(w + 1, words_.size() * 2), 0);
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    if (words_[w] & bit) return false;
    words_[w] |= bit;
    return true;
  }
  bool contains(std::uint32_t id) const {
    const std::size_t w = id >> 6;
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
    rows = conn.size();
    const auto index = s->node_index();
    if (index->size() != rows) {
      // The first row whose node already had a row is a repeat.
      for (std::size_t r = 0; r < rows; ++r) {
        if (*index->find(conn[r]) != r) {
          fail("SubNodeField: the POI1 support lists node " + std::to_string(conn[r]) + " more than once");
        }
      }
    }
  }
  SubMesh::seal(support);
  return rows;
}

}  // namespace

SubNodeField SubNodeField::create(SubMeshHandle support, std::vector<std::string> components) {
  const std::size_t rows = checked_rows(support, components);
  ValueBuffer values(rows * components.size());
  par::fill(values, 0.0);
  return SubNodeField(std::move(support), std::move(components), std::move(values));
}

SubNodeField SubNodeField::restore(SubMeshHandle support, std::vector<std::string> components,
                                   std::vector<double> values) {
  const std::size_t rows = checked_rows(support, components);
  if (values.size() / components.size() != rows || values.size() % components.size() != 0) {
    fail("SubNodeField: " + std::to_string(values.size()) + " value(s) for " + std::to_string(rows) + " node(s) × " +
         std::to_string(components.size()) + " component(s)");
  }
  return SubNodeField(std::move(support), std::move(components), ValueBuffer(values.begin(), values.end()));
}

SubNodeField SubNodeField::on_submesh(const SubMeshHandle& submesh, std::vector<std::string> components) {
  SubMeshHandle support;
  {
    const auto s = submesh.read();
    support = s->element_type() == ElementType::POI1 ? submesh : s->to_poi1();
  }
  return create(std::move(support), std::move(components));
}

SubNodeField SubNodeField::with_contents(std::vector<std::string> components, std::vector<double> values) const {
  return with_contents(std::move(components), ValueBuffer(values.begin(), values.end()));
}

SubNodeField SubNodeField::with_contents(std::vector<std::string> components, ValueBuffer values) const {
  PYM_ASSERT(!components.empty() && values.size() == components.size() * node_count(),
             "SubNodeField: values do not match the support");
  return SubNodeField(support_, std::move(components), std::move(values));
}

double SubNodeField::get(std::size_t row, std::size_t c) const {
  const std::size_t n = components_.size();
  if (row >= node_count()) {
    fail("node index " + std::to_string(row) + " ≥ node_count " + std::to_string(node_count()));
  }
  if (c >= n) fail("component index " + std::to_string(c) + " ≥ component_count " + std::to_string(n));
  return values_[row * n + c];
}

void SubNodeField::set(std::size_t row, std::size_t c, double value) {
  (void)get(row, c);
  values_[row * components_.size() + c] = value;
}

std::optional<std::uint32_t> SubNodeField::local_index(std::uint32_t node) const {
  return support_.read()->node_position(node);
}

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

std::vector<std::uint32_t> SubNodeField::support_nodes() const {
  const auto s = support_.read();
  const auto conn = s->connectivity();
  return std::vector<std::uint32_t>(conn.begin(), conn.end());
}

SubMesh SubNodeField::support_submesh() const {
  const auto ids = support_nodes();
  return SubMesh::poi1_from_ids(SubMesh::coords_of(support_), ids);
}

Mesh SubNodeField::support_mesh() const { return Mesh::from_sub(support_submesh()); }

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
  for (const auto& sub : mesh.subs()) out.add_sub(SubNodeFieldHandle::make(SubNodeField::on_submesh(sub, components)));
  return out;
}

NodeField NodeField::on_submesh(const SubMeshHandle& submesh, std::vector<std::string> components) {
  return from_sub(SubNodeField::on_submesh(submesh, std::move(components)));
}

NodeField NodeField::with_components_per_submesh(const Mesh& mesh, std::vector<std::vector<std::string>> lists) {
  if (mesh.empty()) fail("NodeField: mesh has no submesh");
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
  std::unordered_map<std::string_view, std::size_t> column_of;
  std::vector<std::uint32_t> nodes;
  std::vector<std::string> names;
  row_of.reserve(dofs.size());
  for (const auto& [node, name] : dofs) {
    if (row_of.emplace(node, nodes.size()).second) nodes.push_back(node);
    if (column_of.emplace(name, names.size()).second) names.push_back(name);
  }
  auto support = SubMeshHandle::make(SubMesh::poi1_from_ids(coords, nodes));
  SubNodeField zone = SubNodeField::create(std::move(support), names);
  const std::size_t n = names.size();
  auto out = zone.values_mut();
  for (std::size_t i = 0; i < dofs.size(); ++i) {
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
  const CoordsHandle mine = coords();
  CoordsHandle theirs;
  {
    const auto z = zone.read();
    theirs = SubMesh::coords_of(z->support());
  }
  check_coords_match(mine, theirs);
}

void NodeField::extend_unique(std::span<const SubNodeFieldHandle> zones) {
  if (zones.empty()) return;
  check_same_coords(zones[0]);
  append_unique(subs_, zones);
}

std::vector<std::string> NodeField::components() const {
  std::vector<std::string> out;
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
    if (coords && i == 0) check_coords_match(s->coords(), *coords);
    const auto row = s->node_position(node);
    if (!row) continue;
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
  if (nodes.empty()) return out;
  const NodeFieldView view(*this);
  struct Zone {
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
  if (zones.size() < 2) return;

  NodeBits seen;
  NodeBits repeated;
  bool any = false;
  for (const auto* h : zones) {
    const auto z = h->read();
    const auto s = z->support().read();
    for (std::uint32_t id : s->connectivity()) {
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
        const auto [it, fresh] = first.emplace((std::uint64_t{id} << 32) | columns[c], v);
        if (!fresh && !(it->second == v)) {
          fail("incoherent NodeField: node " + std::to_string(id) + ", component " + names[c] + ": " +
               format_shortest(it->second) + " ≠ " + format_shortest(v));
        }
      }
    }
  }
}

// ---- NodeFieldView ------------------------------------------------------------------------

NodeFieldView::NodeFieldView(const NodeField& field) : components_(field.components()), zones_(field.subs()) {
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
    maps[i].resize(columns.size(), kAbsent);
    for (std::size_t j = 0; j < columns.size(); ++j) {
      if (const auto k = data_[i]->find_component(columns[j])) maps[i][j] = static_cast<std::uint32_t>(*k);
    }
  }
  return maps;
}

template <class Row>
std::size_t NodeFieldView::gather_with(std::size_t count, Row&& row, std::span<const ColumnMap> maps,
                                       std::span<double> out) const {
  std::fill(out.begin(), out.end(), 0.0);
  std::size_t absent = kAllHeld;
  const std::size_t width = maps.empty() ? 0 : maps[0].size();
  const std::size_t zones = std::min(maps.size(), data_.size());
  PYM_ASSERT(out.size() >= count * width, "gather: output buffer too small");
  for (std::size_t k = 0; k < count; ++k) {
    double* block = out.data() + k * width;
    // Columns in groups of 64, each column taken from the first zone holding the node that
    // carries it.
    for (std::size_t base = 0; base < width; base += 64) {
      const std::size_t cols = std::min<std::size_t>(64, width - base);
      std::uint64_t need = cols == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << cols) - 1;
      for (std::size_t z = 0; z < zones && need != 0; ++z) {
        const std::optional<std::uint32_t> r = row(z, k);
        if (!r) continue;
        const ColumnMap& map = maps[z];
        const SubNodeField& zone = *data_[z];
        const std::size_t n = zone.component_count();
        const double* values = zone.values().data() + *r * n;
        for (std::uint64_t bits = need; bits != 0; bits &= bits - 1) {
          const auto j = static_cast<std::size_t>(std::countr_zero(bits));
          const std::size_t col = base + j;
          if (col >= map.size() || map[col] == kAbsent) continue;
          block[col] = values[map[col]];
          need &= ~(std::uint64_t{1} << j);
        }
      }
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
      for (std::size_t k = a; k < e; ++k) rows[z * ids.size() + k] = index_[z]->find(ids[k]).value_or(kAbsent);
    });
  }
  return rows;
}

void NodeFieldView::gather_rows(std::span<const std::uint32_t> rows, std::size_t stride, std::size_t first,
                                std::size_t count, std::span<const ColumnMap> maps, std::span<double> out) const {
  PYM_ASSERT(rows.size() >= data_.size() * stride && first + count <= stride, "gather_rows: rows outside the table");
  gather_with(
      count,
      [&](std::size_t z, std::size_t k) -> std::optional<std::uint32_t> {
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
  return supports_[0].unlocked().coords();
}

std::vector<std::uint32_t> NodeFieldView::distinct_nodes() const {
  std::vector<std::uint32_t> out;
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
  if (!field.empty()) coords_ = field.coords();
}

void FieldNodeIds::check(const CoordsHandle& coords) const {
  check_coords_match(coords_, coords);
}

void FieldNodeIds::add(const CoordsHandle& coords, std::uint32_t node) {
  check(coords);
  ids_.push_back(node);
}

void FieldNodeIds::add(const SubMeshHandle& submesh) {
  const auto s = submesh.read();
  check(s->coords());
  ids_.insert(ids_.end(), s->connectivity().begin(), s->connectivity().end());
}

void FieldNodeIds::add(const Mesh& mesh) {
  for (const SubMeshHandle& h : mesh.subs()) add(h);
}

}  // namespace pym

// ---- pairs held once ----

namespace pym {
namespace {

std::vector<std::span<const std::uint32_t>> spans(const std::vector<std::vector<std::uint32_t>>& lists) {
  return {lists.begin(), lists.end()};
}

// The slots of a table over the node ids some lists hold: the id itself while a table up to the
// largest id costs a few slots per listed id, else the id's rank among the distinct ids (a hash
// of them), so a table costs what the lists hold, whatever the ids.
class NodeSlots {
 public:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  explicit NodeSlots(std::span<const std::span<const std::uint32_t>> lists) {
    std::uint32_t top = 0;
    std::size_t total = 0;
    for (const auto& list : lists) {
      total += list.size();
      if (!list.empty()) top = std::max(top, *std::max_element(list.begin(), list.end()));
    }
    if (total == 0) return;
    if (std::size_t{top} < 4 * total + 4096) {
      size_ = std::size_t{top} + 1;
      return;
    }
    std::vector<std::uint32_t> all;
    all.reserve(total);
    for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
    index_ = std::make_unique<NodeIndex>(all);
    size_ = index_->size();
  }
  // Table length.
  std::size_t size() const { return size_; }
  // kNone for an id no list holds (or, on a table indexed by id, past the largest).
  std::uint32_t operator()(std::uint32_t id) const {
    if (index_ == nullptr) [[likely]]
      return id < size_ ? id : kNone;
    return ranked(id);
  }
  bool by_id() const { return index_ == nullptr; }

 private:
  [[gnu::noinline]] std::uint32_t ranked(std::uint32_t id) const { return index_->find(id).value_or(kNone); }
  std::unique_ptr<NodeIndex> index_;
  std::size_t size_ = 0;
};

// Where zones share (node, component) pairs: for each value of a later holder of a pair, the
// value of the pair's first holder.
struct SharedPairMap {
  struct Move {
    std::size_t zone, at;        // the later holder's value
    std::size_t owner, owner_at;  // the first holder's value
  };
  std::vector<std::vector<std::uint32_t>> nodes;  // per zone, its row nodes
  std::vector<Move> moves;

  explicit SharedPairMap(std::span<const SubNodeField* const> zones) {
    nodes.resize(zones.size());
    for (std::size_t k = 0; k < zones.size(); ++k) nodes[k] = zones[k]->support_nodes();
    if (zones.size() < 2) return;
    struct Holder {
      std::uint32_t node, zone, row;
    };
    const NodeSlots slot(spans(nodes));
    std::vector<std::uint32_t> first(slot.size(), 0), first_row(slot.size(), 0);
    std::vector<Holder> later;
    for (std::size_t k = 0; k < zones.size(); ++k) {
      for (std::size_t r = 0; r < nodes[k].size(); ++r) {
        const std::uint32_t n = slot(nodes[k][r]);
        if (first[n] == 0) {
          first[n] = static_cast<std::uint32_t>(k + 1);
          first_row[n] = static_cast<std::uint32_t>(r);
        } else {
          later.push_back(Holder{n, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(r)});
        }
      }
    }
    std::stable_sort(later.begin(), later.end(), [](const Holder& a, const Holder& b) { return a.node < b.node; });
    std::size_t run = 0;
    for (std::size_t i = 0; i < later.size(); ++i) {
      const Holder& h = later[i];
      if (i == 0 || later[i - 1].node != h.node) run = i;
      const std::vector<std::string>& names = zones[h.zone]->components();
      const std::size_t fz = first[h.node] - 1;
      for (std::size_t c = 0; c < names.size(); ++c) {
        std::optional<Move> m;
        if (const auto oc = zones[fz]->find_component(names[c])) {
          m = Move{h.zone, h.row * names.size() + c, fz, first_row[h.node] * zones[fz]->component_count() + *oc};
        } else {
          for (std::size_t j = run; j < i && !m; ++j) {
            const SubNodeField& o = *zones[later[j].zone];
            if (later[j].zone == h.zone) continue;
            if (const auto oc = o.find_component(names[c]))
              m = Move{h.zone, h.row * names.size() + c, later[j].zone, later[j].row * o.component_count() + *oc};
          }
        }
        if (m) moves.push_back(*m);
      }
    }
  }
};

// The rows `rows` of a zone with the columns `cols`, on a new POI1 submesh of their nodes.
SubNodeField some_rows(const SubNodeField& zone, std::span<const std::uint32_t> nodes,
                       std::span<const std::uint32_t> rows, std::span<const std::size_t> cols) {
  std::vector<std::uint32_t> ids;
  ids.reserve(rows.size());
  for (const std::uint32_t r : rows) ids.push_back(nodes[r]);
  std::vector<std::string> names;
  names.reserve(cols.size());
  for (const std::size_t c : cols) names.push_back(zone.components()[c]);
  SubMeshHandle support = SubMeshHandle::make(SubMesh::poi1_from_ids(SubMesh::coords_of(zone.support()), ids));
  SubNodeField out = SubNodeField::create(std::move(support), std::move(names));
  const std::size_t n = zone.component_count();
  const std::span<const double> in = zone.values();
  const std::span<double> dst = out.values_mut();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (cols.size() == n) {
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(rows[i] * n), n,
                  dst.begin() + static_cast<std::ptrdiff_t>(i * n));
      continue;
    }
    for (std::size_t j = 0; j < cols.size(); ++j) dst[i * cols.size() + j] = in[rows[i] * n + cols[j]];
  }
  return out;
}

// Each zone keeps only the pairs it holds first: the rows it holds whole stay in it (on a new
// support when it loses rows); the rows it holds in part go, one zone per set of names held, to
// zones of their own after it. A zone left without pairs is dropped.
// `lost` marks, per zone, the values of pairs another zone holds first (empty: none lost); the
// zones are new handles held by the caller alone, read without their locks.
NodeField keep_owned_rows(const std::vector<SubNodeFieldHandle>& handles,
                          const std::vector<std::vector<std::uint32_t>>& nodes,
                          const std::vector<std::unique_ptr<char[]>>& lost) {
  NodeField out;
  for (std::size_t k = 0; k < handles.size(); ++k) {
    if (!lost[k]) {
      out.add_sub(handles[k]);
      continue;
    }
    const SubNodeField& zone = handles[k].unlocked();
    const std::size_t n = zone.component_count();
    const auto row_lost = [&](std::uint32_t r) { return lost[k].get() + static_cast<std::ptrdiff_t>(r * n); };
    // Per row: 0 kept whole, 1 kept in part, 2 gone.
    std::vector<char> kind(nodes[k].size());
    par::for_ranges(kind.size(), par::rows_per_task(n), [&](std::size_t a, std::size_t b) {
      for (std::size_t r = a; r < b; ++r) {
        const auto at = row_lost(static_cast<std::uint32_t>(r));
        const auto gone = static_cast<std::size_t>(std::count(at, at + static_cast<std::ptrdiff_t>(n), 1));
        kind[r] = gone == 0 ? 0 : gone < n ? 1 : 2;
      }
    });
    std::vector<std::uint32_t> whole, part;
    for (std::uint32_t r = 0; r < kind.size(); ++r) {
      if (kind[r] == 0) {
        whole.push_back(r);
      } else if (kind[r] == 1) {
        part.push_back(r);
      }
    }
    if (whole.size() == kind.size()) {
      out.add_sub(handles[k]);
      continue;
    }
    if (!whole.empty()) {
      std::vector<std::size_t> all(n);
      for (std::size_t c = 0; c < n; ++c) all[c] = c;
      out.add_sub(SubNodeFieldHandle::make(some_rows(zone, nodes[k], whole, all)));
    }
    // Rows of one set of lost names side by side, each set's first row first.
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
      return std::lexicographical_compare(row_lost(a), row_lost(a) + static_cast<std::ptrdiff_t>(n), row_lost(b),
                                          row_lost(b) + static_cast<std::ptrdiff_t>(n));
    };
    std::stable_sort(part.begin(), part.end(), less);
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < part.size(); ++i)
      if (i == 0 || less(part[i - 1], part[i])) runs.emplace_back(i, i);
    for (std::size_t j = 0; j < runs.size(); ++j)
      runs[j].second = j + 1 < runs.size() ? runs[j + 1].first : part.size();
    std::sort(runs.begin(), runs.end(), [&](const auto& a, const auto& b) { return part[a.first] < part[b.first]; });
    std::vector<std::size_t> cols;
    for (const auto& [a, b] : runs) {
      cols.clear();
      for (std::size_t c = 0; c < n; ++c)
        if (row_lost(part[a])[static_cast<std::ptrdiff_t>(c)] == 0) cols.push_back(c);
      const std::span<const std::uint32_t> rows(part.data() + a, b - a);
      out.add_sub(SubNodeFieldHandle::make(some_rows(zone, nodes[k], rows, cols)));
    }
  }
  return out;
}

// For every node some zones' supports hold, the (zone, row) pairs holding it, in zone order: a
// table over the node slots (NodeSlots), filled zone after zone, each zone's rows on the pool (a
// support lists a node once, so the rows of one zone touch distinct slots).
class NodeHolders {
 public:
  struct Holder {
    std::uint32_t zone, row;
  };
  explicit NodeHolders(std::span<const std::span<const std::uint32_t>> nodes) : slot_(nodes) {
    std::size_t total = 0;
    for (const auto& list : nodes) total += list.size();
    if (total == 0) return;
    // Indexed by id, the table is start_; by rank, ranked_start_ (start_ stays empty).
    std::vector<std::uint32_t>& start = slot_.by_id() ? start_ : ranked_start_;
    start.assign(slot_.size() + 1, 0);
    for (const auto& list : nodes) {
      par::for_ranges(list.size(), par::kTaskGrain, [&](std::size_t a, std::size_t b) {
        for (std::size_t r = a; r < b; ++r) ++start[std::size_t{slot_(list[r])} + 1];
      });
    }
    for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    holders_.resize(total);
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      const auto& list = nodes[k];
      par::for_ranges(list.size(), par::kTaskGrain, [&](std::size_t a, std::size_t b) {
        for (std::size_t r = a; r < b; ++r)
          holders_[next[slot_(list[r])]++] = Holder{static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(r)};
      });
    }
  }
  std::span<const Holder> at(std::uint32_t node) const {
    if (std::size_t{node} + 1 < start_.size())
      return {holders_.data() + start_[node], holders_.data() + start_[std::size_t{node} + 1]};
    if (ranked_start_.empty()) return {};
    return ranked_at(node);
  }
  // Cache hints for at(node) on a table indexed by id: its slot, then (the slot read) its holders.
  void hint_slot(std::uint32_t node) const {
    if (std::size_t{node} + 1 < start_.size()) __builtin_prefetch(start_.data() + node);
  }
  void hint_holders(std::uint32_t node) const {
    if (std::size_t{node} + 1 < start_.size()) __builtin_prefetch(holders_.data() + start_[node]);
  }

 private:
  [[gnu::noinline]] std::span<const Holder> ranked_at(std::uint32_t node) const {
    const std::uint32_t s = slot_(node);
    if (s == NodeSlots::kNone) return {};
    return {holders_.data() + ranked_start_[s], holders_.data() + ranked_start_[std::size_t{s} + 1]};
  }
  NodeSlots slot_;
  std::vector<std::uint32_t> start_;
  std::vector<Holder> holders_;
  std::vector<std::uint32_t> ranked_start_;
};

// The zones of two fields read-locked together (each distinct zone once) with a node-indexed
// table of their rows: the value of a pair from the first zone of a field defining it.
class ZoneReader {
 public:
  // The node table of `left` is built only when `index_left` is set.
  ZoneReader(const NodeField& left, const NodeField& right, bool index_left) {
    locks_.read_all(left.subs(), right.subs());
    for (const NodeField* f : {&left, &right}) {
      Field& field = fields_.emplace_back();
      std::vector<std::vector<std::uint32_t>> rows;
      for (const SubNodeFieldHandle& h : f->subs()) {
        field.zones.push_back(&h.unlocked());
        if (f == &right || index_left) rows.push_back(h.unlocked().support_nodes());
      }
      field.holders = NodeHolders(spans(rows));
    }
  }
  // The rows [a, b) of `nodes` in blocks; before each block runs, the caches are hinted, in three
  // sweeps, with what a read of each row's node in `fields` (and in `extra`) touches: table
  // slots, holders, the first holder's values. Lookups out of node order then overlap.
  template <class Each>
  void hinted_rows(std::span<const std::uint32_t> nodes, std::size_t a, std::size_t b,
                   std::initializer_list<std::size_t> fields, const NodeHolders* extra, Each&& each) const {
    constexpr std::size_t kBlock = 64;
    for (std::size_t s = a; s < b; s += kBlock) {
      const std::size_t e = std::min(b, s + kBlock);
      for (std::size_t r = s; r < e; ++r) {
        for (const std::size_t f : fields) fields_[f].holders.hint_slot(nodes[r]);
        if (extra != nullptr) extra->hint_slot(nodes[r]);
      }
      for (std::size_t r = s; r < e; ++r) {
        for (const std::size_t f : fields) fields_[f].holders.hint_holders(nodes[r]);
        if (extra != nullptr) extra->hint_holders(nodes[r]);
      }
      for (std::size_t r = s; r < e; ++r) {
        for (const std::size_t f : fields) {
          const auto held = holders(f, nodes[r]);
          if (held.empty()) continue;
          const SubNodeField& z = *fields_[f].zones[held[0].zone];
          const double* row = z.values().data() + std::size_t{held[0].row} * z.component_count();
          __builtin_prefetch(row);
          if (z.component_count() > 1) __builtin_prefetch(row + z.component_count() - 1);
        }
      }
      for (std::size_t r = s; r < e; ++r) each(r);
    }
  }
  const SubNodeField& zone(std::size_t field, std::size_t i) const { return *fields_[field].zones[i]; }
  // Per zone of a field, the position there of each name, or kAbsent.
  using Columns = std::vector<std::vector<std::uint32_t>>;
  Columns columns(std::size_t field, std::span<const std::string> names) const {
    Columns out;
    for (const SubNodeField* z : fields_[field].zones) {
      std::vector<std::uint32_t>& at = out.emplace_back(names.size(), kAbsent);
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (const auto c = z->find_component(names[k])) at[k] = static_cast<std::uint32_t>(*c);
      }
    }
    return out;
  }
  // The zones of a field holding a node, in field order.
  std::span<const NodeHolders::Holder> holders(std::size_t field, std::uint32_t node) const {
    return fields_[field].holders.at(node);
  }
  // The value of names[k] (of `columns`) from the first of `holders` carrying it.
  const double* find(std::size_t field, std::span<const NodeHolders::Holder> holders, const Columns& columns,
                     std::size_t k) const {
    for (const NodeHolders::Holder& h : holders) {
      const std::uint32_t c = columns[h.zone][k];
      if (c == kAbsent) continue;
      const SubNodeField& z = *fields_[field].zones[h.zone];
      return &z.values()[std::size_t{h.row} * z.component_count() + c];
    }
    return nullptr;
  }

 private:
  struct Field {
    std::vector<const SubNodeField*> zones;
    NodeHolders holders{{}};
  };
  static constexpr std::uint32_t kAbsent = NodeFieldView::kAbsent;
  LockSet locks_;
  std::vector<Field> fields_;
};

std::vector<const SubNodeField*> pointers(std::span<const SubNodeField> zones) {
  std::vector<const SubNodeField*> out;
  out.reserve(zones.size());
  for (const SubNodeField& z : zones) out.push_back(&z);
  return out;
}

}  // namespace

NodeField hold_pairs_once(std::vector<SubNodeField> zones, SharedPairs mode) {
  const SharedPairMap map(pointers(zones));
  if (mode == SharedPairs::Sum)
    for (const auto& m : map.moves) zones[m.owner].values_mut()[m.owner_at] += zones[m.zone].values()[m.at];
  std::vector<std::unique_ptr<char[]>> lost(zones.size());
  for (const auto& m : map.moves) {
    if (!lost[m.zone]) lost[m.zone] = std::make_unique<char[]>(zones[m.zone].values().size());
    lost[m.zone][m.at] = 1;
  }
  std::vector<SubNodeFieldHandle> handles;
  handles.reserve(zones.size());
  for (SubNodeField& z : zones) handles.push_back(SubNodeFieldHandle::make(std::move(z)));
  return keep_owned_rows(handles, map.nodes, lost);
}

std::optional<NodeField::SharedLayout> NodeField::same_supports(const NodeField& left, const NodeField& right) {
  if (left.size() != right.size()) return std::nullopt;
  std::unordered_set<const void*> seen;
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  SharedLayout out{true, true, true, true};
  std::vector<std::string> left_first, left_set, right_set;
  // One zone lock at a time: the support and names of a zone, read under its lock.
  const auto read = [](const SubNodeFieldHandle& h) {
    const auto z = h.read();
    return std::pair(z->support(), z->components());
  };
  for (std::size_t k = 0; k < left.size(); ++k) {
    const auto [a, l_names] = read(left.subs_[k]);
    const auto [b, r_names] = read(right.subs_[k]);
    if (!b.same(a) || !seen.insert(a.identity()).second) return std::nullopt;
    std::vector<std::string> ls = sorted(l_names), rs = sorted(r_names);
    out.pairs_alike = out.pairs_alike && ls == rs;
    if (k == 0) {
      left_first = l_names;
      left_set = std::move(ls);
      right_set = std::move(rs);
      continue;
    }
    out.left_same_order = out.left_same_order && l_names == left_first;
    out.left_alike = out.left_alike && ls == left_set;
    out.right_alike = out.right_alike && rs == right_set;
  }
  return out;
}

NodeField NodeField::settle_shared(NodeField out, const NodeField& left, const NodeField& right,
                                   const PairValue& value) {
  constexpr std::uint32_t kAbsent = NodeFieldView::kAbsent;
  // The result's zones are new and held by this call alone: read and written without their locks.
  const std::vector<SubNodeFieldHandle>& handles = out.subs();
  const std::size_t count = handles.size();
  std::vector<std::vector<std::uint32_t>> nodes(count);
  for (std::size_t k = 0; k < count; ++k) nodes[k] = handles[k].unlocked().support_nodes();
  const NodeHolders held(spans(nodes));
  // The result's names; per zone, the name of each column and the column of each name.
  std::vector<std::string> names;
  std::vector<std::vector<std::uint32_t>> name_of(count), column(count);
  for (std::size_t k = 0; k < count; ++k) {
    for (const std::string& name : handles[k].unlocked().components()) {
      const auto at = std::find(names.begin(), names.end(), name);
      name_of[k].push_back(static_cast<std::uint32_t>(at - names.begin()));
      if (at == names.end()) names.push_back(name);
    }
  }
  for (std::size_t k = 0; k < count; ++k) {
    column[k].assign(names.size(), kAbsent);
    for (std::size_t c = 0; c < name_of[k].size(); ++c) column[k][name_of[k][c]] = static_cast<std::uint32_t>(c);
  }
  const ZoneReader operands(left, right, true);
  const ZoneReader::Columns in_left = operands.columns(0, names), in_right = operands.columns(1, names);
  // Each pair's first holder takes op of the operands' values where another zone holds it too;
  // the other holders lose it.
  std::vector<std::unique_ptr<char[]>> lost(count);
  bool any = false;
  for (std::size_t k = 0; k < count; ++k) {
    SubNodeField& zone = handles[k].unlocked_mut();
    const std::size_t n = zone.component_count();
    const std::span<double> values = zone.values_mut();
    // Written whole by the workers.
    lost[k].reset(new char[values.size()]);
    char* const gone = lost[k].get();
    std::atomic<bool> loses{false};
    const auto carries = [&](const NodeHolders::Holder& h, std::uint32_t u) { return column[h.zone][u] != kAbsent; };
    par::for_ranges(nodes[k].size(), par::rows_per_task(n), [&](std::size_t a, std::size_t b) {
      bool here = false;
      operands.hinted_rows(nodes[k], a, b, {0, 1}, &held, [&](std::size_t r) {
        const std::uint32_t node = nodes[k][r];
        const auto holders = held.at(node);
        std::fill_n(gone + r * n, n, char{0});
        if (holders.size() < 2) return;
        const auto in_l = operands.holders(0, node), in_r = operands.holders(1, node);
        for (std::size_t c = 0; c < n; ++c) {
          const std::uint32_t u = name_of[k][c];
          auto h = holders.begin();
          while (!carries(*h, u)) ++h;
          if (h->zone != k) {
            gone[r * n + c] = 1;
            here = true;
            continue;
          }
          if (std::none_of(h + 1, holders.end(), [&](const NodeHolders::Holder& o) { return carries(o, u); })) continue;
          values[r * n + c] = value(operands.find(0, in_l, in_left, u), operands.find(1, in_r, in_right, u));
        }
      });
      if (here) loses.store(true, std::memory_order_relaxed);
    });
    if (loses.load()) {
      any = true;
    } else {
      lost[k].reset();
    }
  }
  if (!any) return out;
  return keep_owned_rows(handles, nodes, lost);
}

void NodeField::check_operand_coords(const NodeField& x, const NodeField& y) {
  if (!y.empty()) x.check_same_coords(y.subs()[0]);
}

namespace {

// The rows of a zone of x against y's reads (y the second field of `operands`).
class RowsAgainst {
 public:
  RowsAgainst(const ZoneReader& operands, const SubNodeField& zone)
      : operands_(operands),
        nodes_(zone.support_nodes()),
        columns_(operands.columns(1, zone.components())),
        n_(zone.component_count()),
        values_(zone.values().data()) {}
  std::size_t rows() const { return nodes_.size(); }
  const std::vector<std::uint32_t>& nodes() const { return nodes_; }
  // The sum, over the zone's names y defines at row r's node, of the products of the two values;
  // `met` is set when y defines one.
  double dot(std::size_t r, char& met) const {
    double s = 0.0;
    const auto holders = operands_.holders(1, nodes_[r]);
    for (std::size_t c = 0; c < n_; ++c) {
      if (const double* w = operands_.find(1, holders, columns_, c)) {
        s += values_[r * n_ + c] * *w;
        met = 1;
      }
    }
    return s;
  }

 private:
  const ZoneReader& operands_;
  std::vector<std::uint32_t> nodes_;
  ZoneReader::Columns columns_;
  std::size_t n_;
  const double* values_;
};

}  // namespace

double NodeField::xty(const NodeField& x, const NodeField& y) {
  check_operand_coords(x, y);
  if (const auto layout = same_supports(x, y); layout && (layout->pairs_alike || layout->right_alike))
    return FieldAggregate::xty(x, y);
  const ZoneReader operands(x, y, false);
  double total = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const RowsAgainst zone(operands, operands.zone(0, i));
    constexpr std::size_t kAhead = 256;
    total += par::blocked_sum(zone.rows(), [&](std::size_t r) {
      // Rows come in order within each block of the sum: hint the caches for the next stretch.
      if (r % kAhead == 0) operands.hinted_rows(zone.nodes(), r, std::min(zone.rows(), r + kAhead), {1}, nullptr, [](std::size_t) {});
      char met = 0;
      return zone.dot(r, met);
    });
  }
  return total;
}

NodeField NodeField::psca(const NodeField& x, const NodeField& y) {
  check_operand_coords(x, y);
  if (const auto layout = same_supports(x, y); layout && layout->left_same_order && layout->right_alike)
    return FieldAggregate::psca(x, y);
  std::vector<SubNodeField> zones;
  std::atomic<bool> shared{false};
  {
    // x indexed only where its zones may share nodes.
    const ZoneReader operands(x, y, x.size() > 1);
    // x's names; per zone of each field, the column of each name.
    std::vector<std::string> names;
    for (std::size_t i = 0; i < x.size(); ++i) {
      for (const std::string& name : operands.zone(0, i).components())
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    const ZoneReader::Columns in_x = operands.columns(0, names), in_y = operands.columns(1, names);
    // The sum over the pairs x defines at a node that several zones of x hold, each pair read once
    // from the first zone of x holding it.
    const auto shared_dot = [&](std::span<const NodeHolders::Holder> held, std::uint32_t node) {
      const auto in_y_at = operands.holders(1, node);
      double s = 0.0;
      for (std::size_t j = 0; j < held.size(); ++j) {
        const SubNodeField& z = operands.zone(0, held[j].zone);
        const std::size_t n = z.component_count();
        for (std::size_t u = 0; u < names.size(); ++u) {
          const std::uint32_t c = in_x[held[j].zone][u];
          if (c == NodeFieldView::kAbsent) continue;
          if (std::any_of(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(j),
                          [&](const NodeHolders::Holder& o) { return in_x[o.zone][u] != NodeFieldView::kAbsent; }))
            continue;
          if (const double* w = operands.find(1, in_y_at, in_y, u))
            s += z.values()[std::size_t{held[j].row} * n + c] * *w;
        }
      }
      return s;
    };
    std::unordered_set<const void*> y_supports;
    for (std::size_t j = 0; j < y.size(); ++j) y_supports.insert(operands.zone(1, j).support().identity());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const SubNodeField& z = operands.zone(0, i);
      const RowsAgainst zone(operands, z);
      ValueBuffer out(zone.rows());
      std::vector<char> met(zone.rows(), 0);
      par::for_ranges(zone.rows(), par::rows_per_task(z.component_count()), [&](std::size_t a, std::size_t b) {
        operands.hinted_rows(zone.nodes(), a, b, {1}, nullptr, [&](std::size_t r) {
          out[r] = zone.dot(r, met[r]);
          const auto held = operands.holders(0, zone.nodes()[r]);
          if (held.size() < 2) return;
          out[r] = shared_dot(held, zone.nodes()[r]);
          shared.store(true, std::memory_order_relaxed);
        });
      });
      const bool partner = y_supports.contains(z.support().identity());
      if (!partner && std::find(met.begin(), met.end(), 1) == met.end()) continue;
      zones.push_back(z.with_contents({"psca"}, std::move(out)));
    }
  }
  // Zones sharing nodes hold one value there: each node stays in the first.
  if (shared.load()) return hold_pairs_once(std::move(zones), SharedPairs::First);
  NodeField result;
  for (SubNodeField& z : zones) result.add_sub(SubNodeFieldHandle::make(std::move(z)));
  return result;
}

}  // namespace pym
