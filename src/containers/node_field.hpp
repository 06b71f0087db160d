// Node fields: values of named components at mesh nodes.
//
// A SubNodeField is one zone on a POI1 support SubMesh: row r is the node of the support's r-th
// point cell, and component c of row r sits at r * n + c. The support is sealed when the zone is
// made and lists each node once. Zones made on the same submesh share its cached POI1 support,
// so they share one support handle.
//
// A NodeField is an ordered list of zone handles on one Coords. Zones may share nodes; a read
// through the whole field takes the first zone, in field order, that defines a (node, component)
// pair. NodeFieldView read-locks every zone and support once for many lookups.
//
// Lock order (LockRank in base/handle.hpp): a zone before its support, a support before its
// Coords.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "containers/aggregate.hpp"
#include "containers/field.hpp"
#include "containers/mesh.hpp"
#include "containers/shared_pairs.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "base/handle.hpp"

namespace pym {

class SubNodeField;
using SubNodeFieldHandle = Handle<SubNodeField>;

class SubNodeField : public FieldZone<SubNodeField, SubMesh> {
 public:
  static constexpr const char* kTypeName = "SubNodeField";
  static constexpr LockRank kLockRank = LockRank::FieldZone;

  // Zero values on a POI1 support, which it seals. Fails with
  // "SubNodeField requires at least one component", "duplicate component name: <name>",
  // "SubNodeField requires a POI1 SubMesh, got <TYPE>" or, for a support listing a node twice,
  // "SubNodeField: the POI1 support lists node <id> more than once".
  static SubNodeField create(SubMeshHandle support, std::vector<std::string> components);
  // On the distinct nodes of any submesh: a POI1 submesh is the support itself, any other is
  // replaced by its cached POI1 support.
  static SubNodeField on_submesh(const SubMeshHandle& submesh, std::vector<std::string> components);
  // The stored fields (archive): the support checks of create, then one row of values per node.
  static SubNodeField restore(SubMeshHandle support, std::vector<std::string> components, ValueBuffer values);
  // A zone on this zone's support with these names and values (n_names * node_count values).
  SubNodeField with_contents(std::vector<std::string> components, std::vector<double> values) const;
  SubNodeField with_contents(std::vector<std::string> components, ValueBuffer values) const;
  // A zone on a support a zone was created on before (sealed, each node once): no checks but the
  // value count.
  static SubNodeField on_checked_support(SubMeshHandle support, std::vector<std::string> components, ValueBuffer values);
  // The values, taken out of a zone held by the caller alone; the zone is left without values.
  ValueBuffer take_values() { return std::move(values_); }

  // "mismatched Coords" unless the two supports hang off one registry.
  static void check_support_coords(const SubMeshHandle& a, const SubMeshHandle& b) {
    check_coords_match(SubMesh::coords_of(a), SubMesh::coords_of(b));
  }

  std::size_t node_count() const { return point_count(); }

  // Fail with "node index <row> ≥ node_count <n>", then "component index <c> ≥ component_count <m>".
  double get(std::size_t row, std::size_t c) const;
  void set(std::size_t row, std::size_t c, double value);
  // The row of a node, looked up in the support's node index under the support's read lock.
  std::optional<std::uint32_t> local_index(std::uint32_t node) const;
  // Fail with "node <id> not in field support", then "unknown component: <name>".
  double value(std::uint32_t node, std::string_view name) const;
  void set_value(std::uint32_t node, std::string_view name, double value);
  // A node given by its registry and id: "mismatched Coords" for a registry other than the
  // support's, then "node <id> not in field support" (the support is read-locked here).
  std::size_t row_of(const CoordsHandle& coords, std::uint32_t node) const;
  // The same checks, then "unknown component: <name>".
  double value(const CoordsHandle& coords, std::uint32_t node, std::string_view name) const;
  void set_value(const CoordsHandle& coords, std::uint32_t node, std::string_view name, double value);
  // The node id of every row, in row order.
  std::vector<std::uint32_t> support_nodes() const;
  // A new unsealed POI1 submesh over the support's node ids, and a one-zone Mesh holding it.
  SubMesh support_submesh() const;
  Mesh support_mesh() const;
  // "SubNodeField: <k> node(s), <n> component(s) [a, b]"
  std::string summary_text() const;

  template <class Op>
  SubNodeField scalar_op(Op op, double c) const {
    return map_with(op, c);
  }

  // Keeps `what` alive while this zone or a copy of it lives, until `owner` is gone; once per
  // `what`. Safe under the zone's read lock.
  void keep_alive(std::shared_ptr<const void> what, std::weak_ptr<const void> owner) const;

 private:
  friend class FieldZone<SubNodeField, SubMesh>;
  SubNodeField(SubMeshHandle support, std::vector<std::string> components, ValueBuffer values)
      : FieldZone(std::move(support), std::move(components), std::move(values)) {}
  struct Kept {
    std::mutex mutex;
    std::vector<std::pair<std::shared_ptr<const void>, std::weak_ptr<const void>>> held;  // (what, owner)
  };
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

extern template class FieldZone<SubNodeField, SubMesh>;

class NodeField : public FieldAggregate<NodeField, SubNodeField> {
 public:
  static constexpr AggregateNames kNames{"NodeField", "subfield(s)"};

  NodeField() = default;

  // One zero zone per submesh. Fails with "NodeField: mesh has no submesh", then the name checks
  // of SubNodeField::create.
  static NodeField create(const Mesh& mesh, std::vector<std::string> components);
  static NodeField on_submesh(const SubMeshHandle& submesh, std::vector<std::string> components);
  // Fails with "NodeField: <k> component list(s) supplied for <n> submesh(es)".
  static NodeField with_components_per_submesh(const Mesh& mesh, std::vector<std::vector<std::string>> lists);
  static NodeField from_sub(SubNodeField&& zone);
  // The handles as they are, without checks (archive).
  static NodeField from_subs(std::vector<SubNodeFieldHandle> subs);
  // One zone on the distinct nodes (first appearance) with the distinct names; a repeated
  // (node, name) pair keeps its last value. Fails with "from_dof_values: <k> dof(s) but <m> value(s)".
  static NodeField from_dof_values(const CoordsHandle& coords,
                                   std::span<const std::pair<std::uint32_t, std::string>> dofs,
                                   std::span<const double> values);

  // Zones paired by support as FieldAggregate::combine pairs them. Where zones of that result
  // share a (node, component) pair (operands on supports sharing nodes), the pair takes op of
  // the operands' values there (each read from the first zone defining the pair; a value only
  // one side defines is taken alone, negated when it is the right operand of a subtraction) and
  // is held once (hold_pairs_once). Each result zone is written once, in its final layout.
  template <class Op>
  static NodeField combine(const NodeField& left, const NodeField& right, Op op) {
    check_operand_coords(left, right);
    return combine_written(left, right, false, [op](const combined::Task& t) { combined::write(t, op); });
  }
  // FieldAggregate::merge_subfield, the pairs its result shares then settled as in combine,
  // `sub` being the right operand. Both fail first with "mismatched Coords" for operands on two
  // registries.
  template <class Op>
  static NodeField merge_subfield(const NodeField& field, SubNodeField sub, Op op) {
    field.check_same_coords(SubMesh::coords_of(sub.support()));
    return combine_written(field, from_sub(std::move(sub)), true,
                           [op](const combined::Task& t) { combined::write(t, op); });
  }
  // Zones of x with a zone of y on their support or a pair y defines; the "psca" value at a node
  // is the sum, over the pairs x defines there (each from x's first zone defining it), of their
  // products with y's value of the pair (from y's first zone defining it), 0.0 where y defines
  // none; a node several of these zones hold stays in the first (hold_pairs_once). Fails with
  // "mismatched Coords" for fields on two registries. Fields on the same supports in the same
  // order, every zone of x carrying one list of names and every zone of y one set, pair their
  // zones in place where their supports share no node.
  static NodeField psca(const NodeField& x, const NodeField& y);
  // The sum of the products of x's values with y's value of the same pair (from y's first zone
  // defining it), over the pairs both define; the same checks as psca. Fields on the same
  // supports in the same order sharing no node, each zone carrying its namesake's names or every
  // zone of y one set of names, pair their zones in place.
  static double xty(const NodeField& x, const NodeField& y);

  // Appends after check_same_coords, even a handle already held.
  void add_sub(SubNodeFieldHandle zone);
  void collect(SubNodeFieldHandle zone) { add_sub(std::move(zone)); }
  // The Coords of the first zone's support; fails with "index 0 out of bounds (len=0)".
  CoordsHandle coords() const;
  // Fails with "mismatched Coords" unless the field is empty or the zone hangs off its Coords.
  void check_same_coords(const SubNodeFieldHandle& zone) const;
  // Fails with "mismatched Coords" unless the field is empty or `coords` is its registry.
  void check_same_coords(const CoordsHandle& coords) const;
  // Appends the handles not held yet (identity), in order; only the first is checked.
  void extend_unique(std::span<const SubNodeFieldHandle> zones);

  // Union of the zones' names in first-seen order.
  std::vector<std::string> components() const;
  // The first zone (in field order) holding the node and carrying the name gives the value;
  // fails with "no subfield defines (node <id>, component <name>)".
  double value(std::uint32_t node, std::string_view name) const;
  // A node given by its registry and id: "mismatched Coords" for another registry than the
  // field's (an empty field takes any), then value(node, name).
  double value(const CoordsHandle& coords, std::uint32_t node, std::string_view name) const;
  // value at each node, under one view; each zone first tries the row after the one it answered
  // last, so nodes in support order skip the lookup.
  std::vector<double> values(std::span<const std::uint32_t> nodes, std::string_view name) const;
  // The node ids of every zone's support, each kept at its first appearance.
  std::vector<std::uint32_t> distinct_nodes() const;
  // Zones agree wherever they share a (node, component) pair; otherwise fails with
  // "incoherent NodeField: node <id>, component <name>: <first> ≠ <other>".
  void check() const;

 private:
  // The Coords check of combine, psca and xty: two non-empty fields on one registry.
  static void check_operand_coords(const NodeField& x, const NodeField& y);
  // How the zones of two fields on the same supports, in the same order, each support once,
  // carry their names; none for other supports. Every zone then pairs with its namesake; where
  // the supports share no node, no pair is read or held twice, and the names tell which zone-wise
  // forms give the rule's values.
  struct SharedLayout {
    bool disjoint;         // no node lies in two of the supports
    bool pairs_alike;      // each zone carries its namesake's names (in any order)
    bool left_alike;       // every zone of left carries the same names (in any order)
    bool right_alike;      // the same for right
    bool left_same_order;  // every zone of left carries the same names in the same order
  };
  static std::optional<SharedLayout> same_supports(std::span<const SubNodeField* const> left,
                                                   std::span<const SubNodeField* const> right);
  // The result of combine written by the plan of the operands' layouts (made on their first
  // call), each task through `write`. With `one_paired`, the right operand is one zone that fails
  // with "merge_subfield: no zone shares the sub-field's support" unless it pairs.
  static NodeField combine_written(const NodeField& left, const NodeField& right, bool one_paired,
                                   const std::function<void(const combined::Task&)>& write);
  // value(node, name), checking `coords` (when given) against the first zone's support under
  // the locks of that visit.
  double find_value(const CoordsHandle* coords, std::uint32_t node, std::string_view name) const;
};

extern template class FieldAggregate<NodeField, SubNodeField>;

// Node ids gathered for a lookup in one field: nodes, submeshes and meshes of another registry
// than the field's are refused with "mismatched Coords" (an empty field takes any).
class FieldNodeIds {
 public:
  explicit FieldNodeIds(const NodeField& field);
  void add(const CoordsHandle& coords, std::uint32_t node);
  void add(const Node& node) { add(node.coords(), node.id()); }
  // The cell nodes of every cell, in stored order (each zone read-locked in turn).
  void add(const SubMeshHandle& submesh);
  void add(const Mesh& mesh);
  const std::vector<std::uint32_t>& ids() const { return ids_; }

 private:
  void check(const CoordsHandle& coords) const;
  CoordsHandle coords_;
  std::vector<std::uint32_t> ids_;
};

// Every zone and support of a node field read-locked once, for many lookups. Locks are taken
// on each distinct zone, then each distinct support, in address order, and released on drop.
class NodeFieldView {
 public:
  static constexpr std::uint32_t kAbsent = 0xffffffffu;
  // Per zone: the position in the zone of each requested column, or kAbsent.
  using ColumnMap = std::vector<std::uint32_t>;

  explicit NodeFieldView(const NodeField& field);
  NodeFieldView(NodeFieldView&&) = default;

  const std::vector<std::string>& components() const { return components_; }
  std::size_t zone_count() const { return zones_.size(); }
  const SubNodeField& zone(std::size_t i) const { return *data_[i]; }
  const SubMesh& support(std::size_t i) const { return supports_[i].unlocked(); }
  const SubNodeFieldHandle& zone_handle(std::size_t i) const { return zones_[i]; }
  // The Coords of the first zone's support; fails with "index 0 out of bounds (len=0)".
  CoordsHandle coords() const;
  // The node ids of every support, each at its first appearance.
  std::vector<std::uint32_t> distinct_nodes() const;
  std::optional<std::uint32_t> row(std::size_t zone, std::uint32_t node) const { return index_[zone]->find(node); }

  // The first zone holding the node and carrying the name gives the value.
  std::optional<double> value(std::uint32_t node, std::string_view name) const;
  // The same, failing with "no subfield defines (node <id>, component <name>)".
  double at(std::uint32_t node, std::string_view name) const;
  std::vector<ColumnMap> column_maps(std::span<const std::string> columns) const;
  // out[k * width + j] = value of column j at nodes[k], width being the first map's length: each
  // column from the first zone (of the mapped ones) holding the node and carrying the column;
  // 0.0 where none does. Returns the first such k * width + j, or kAllHeld. Allocates nothing.
  static constexpr std::size_t kAllHeld = static_cast<std::size_t>(-1);
  std::size_t gather(std::span<const std::uint32_t> nodes, std::span<const ColumnMap> maps,
                     std::span<double> out) const;
  // The row of every id in every zone, zone-major (rows[z · ids.size() + k]), kAbsent where the
  // zone lacks the node; looked up in parallel.
  std::vector<std::uint32_t> rows_of(std::span<const std::uint32_t> ids) const;
  // gather() for the ids first … first + count − 1 of a rows_of() table over `stride` ids.
  void gather_rows(std::span<const std::uint32_t> rows, std::size_t stride, std::size_t first, std::size_t count,
                   std::span<const ColumnMap> maps, std::span<double> out) const;
  // The value of a mapped column at a node, from the first mapped zone holding both.
  std::optional<double> value_by_column(std::uint32_t node, std::size_t column,
                                        std::span<const ColumnMap> maps) const;

 private:
  std::vector<std::string> components_;
  std::vector<SubNodeFieldHandle> zones_;
  std::vector<SubMeshHandle> supports_;
  std::vector<const SubNodeField*> data_;
  std::vector<std::shared_ptr<const NodeIndex>> index_;
  // gather() with the row of node k in zone z given by row(z, k).
  template <class Row>
  std::size_t gather_with(std::size_t count, Row&& row, std::span<const ColumnMap> maps, std::span<double> out) const;
  LockSet locks_;  // last: released before the handles go
};

}  // namespace pym
