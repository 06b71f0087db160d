/*
 * Exercises node fields kept as a list of zones, each a table with one row per node of a point
 * support and one column per component name. The fixtures build two quads sharing nodes 1 and 4,
 * so a pair of node and name can be held by one zone, by both or by neither, and the tests follow
 * how lookups, the view, the coherence check and the merge settle each case. Refusals are compared
 * by their full message, which also fixes the order of the checks. Zones and registries are
 * reached through locking handles: a view keeps its locks until it is destroyed, so writes come
 * before it is built or after it is dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "containers/mesh.hpp"
#include "containers/node_field.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "base/error.hpp"
#include "meshing/move_nodes.hpp"
#include "analysis/node_field/positions.hpp"

namespace {

using namespace pym;
using Names = std::vector<std::string>;
using Ids = std::vector<std::uint32_t>;

// NaN differs from itself, so two zones that both store it still count as disagreeing.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using pym::testing::error_of;

// Two QUA4 cells side by side on a 2-D registry, each in its own submesh; nodes 1 and 4 are
// shared:   3 - 4 - 5
//           |   |   |
//           0 - 1 - 2
struct TwoSubmeshes {
  CoordsHandle coords = CoordsHandle::make(Coords::create(2));
  SubMeshHandle left, right;
  Mesh mesh;

  TwoSubmeshes() {
    // Flat x, y pairs, and a node's id is its place in the list: node 4 is entries 8 and 9, the
    // point (1, 1).
    const std::vector<double> xy = {0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1};
    coords.write()->add_nodes(xy);
    // This corner order becomes the row order of the zones built on the cell: node 4 is row 2 here
    // and row 3 in the right cell. Expected values below depend on it.
    left = SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::QUA4, {0, 1, 4, 3}));
    right = SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::QUA4, {1, 2, 5, 4}));
    mesh.add_sub(left);
    mesh.add_sub(right);
  }
  // Ids are taken in the given order, repeats included; a repeated id is refused only when a
  // SubNodeField is created on the support.
  SubMeshHandle poi1(Ids ids) const { return SubMeshHandle::make(SubMesh::poi1_from_ids(coords, ids)); }
};

// Sets component `name` of a zone at every node to f(node id).
template <class F>
void fill(const SubNodeFieldHandle& zone, const std::string& name, F&& f) {
  // The write lock lasts for the whole loop, so calling this while the same thread holds a view on
  // the zone would block for good.
  auto z = zone.write();
  const auto nodes = z->support_nodes();
  for (auto id : nodes) z->set_value(id, name, f(id));
}

TEST(FieldNodeContainers, ZonesOfAMeshShareTheSubmeshSupports) {
  TwoSubmeshes m;
  const NodeField a = NodeField::create(m.mesh, {"T"});
  const NodeField b = NodeField::create(m.mesh, {"u_x", "u_y"});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.subs()[0].read()->support_nodes(), (Ids{0, 1, 4, 3}));
  EXPECT_EQ(a.subs()[1].read()->support_nodes(), (Ids{1, 2, 5, 4}));
  for (std::size_t i = 0; i < 2; ++i) {
    // The two fields are created separately, so equal handles mean that the point support belongs
    // to the submesh and is not rebuilt for each field.
    EXPECT_TRUE(a.subs()[i].read()->support().same(b.subs()[i].read()->support()));
    EXPECT_EQ(b.subs()[i].read()->values().size(), 8u);
  }
  // A POI1 submesh becomes the support itself and is sealed from then on.
  const SubMeshHandle points = m.poi1({5, 2});
  const NodeField c = NodeField::on_submesh(points, {"T"});
  EXPECT_TRUE(c.subs()[0].read()->support().same(points));
  EXPECT_TRUE(points.read()->sealed());
}

TEST(FieldNodeContainers, ConstructionRefusals) {
  TwoSubmeshes m;
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string message;
  };
  // Each call sits in a closure so that it throws inside error_of and not while the table is being
  // built. With "a", "b", "a", "b" both names repeat, and the message names the first repeat met.
  // The list {{"a"}, {}} has the right length, so it passes the count check and is refused at its
  // empty second entry.
  const std::vector<Case> cases = {
      {"no submesh", [&] { NodeField::create(Mesh(), {}); }, "NodeField: mesh has no submesh"},
      {"no component", [&] { NodeField::create(m.mesh, {}); }, "SubNodeField requires at least one component"},
      {"repeated name", [&] { NodeField::create(m.mesh, {"a", "b", "a", "b"}); }, "duplicate component name: a"},
      {"lists", [&] { NodeField::with_components_per_submesh(m.mesh, {{"a"}, {"b"}, {"c"}}); },
       "NodeField: 3 component list(s) supplied for 2 submesh(es)"},
      {"list refused", [&] { NodeField::with_components_per_submesh(m.mesh, {{"a"}, {}}); },
       "SubNodeField requires at least one component"},
      {"not POI1", [&] { SubNodeField::create(m.left, {"T"}); }, "SubNodeField requires a POI1 SubMesh, got QUA4"},
      {"node listed twice", [&] { SubNodeField::create(m.poi1({3, 1, 3}), {"T"}); },
       "SubNodeField: the POI1 support lists node 3 more than once"},
      {"dof counts", [&] { NodeField::from_dof_values(m.coords, std::vector<std::pair<std::uint32_t, std::string>>{{1, "T"}}, std::vector<double>{}); },
       "from_dof_values: 1 dof(s) but 0 value(s)"},
      {"no dof", [&] { NodeField::from_dof_values(m.coords, {}, {}); }, "SubNodeField requires at least one component"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.run), c.message) << c.what;
  // "E" and "e" are two names.
  EXPECT_NO_THROW(NodeField::create(m.mesh, {"E", "e"}));
}

TEST(FieldNodeContainers, AccessorsCheckRowBeforeComponentAndNodeBeforeName) {
  TwoSubmeshes m;
  NodeField f = NodeField::create(m.mesh, {"u_x", "u_y"});
  auto z = f.subs()[1].write();  // nodes 1, 2, 5, 4
  // Row and column, not node id: row 2 of this zone is node 5 and column 1 is u_y, so the access
  // by name below reads the same cell.
  z->set(2, 1, 7.5);
  EXPECT_EQ(z->get(2, 1), 7.5);
  EXPECT_EQ(z->value(5, "u_y"), 7.5);
  z->set_value(4, "u_x", -2.0);
  EXPECT_EQ(z->get(3, 0), -2.0);
  EXPECT_EQ(z->local_index(2), 1u);
  EXPECT_FALSE(z->local_index(0).has_value());
  // Both indices are out of range and the message names only the row, which shows that the row is
  // checked first. Likewise node 0 with "T" below is wrong twice and only the node is reported.
  EXPECT_EQ(error_of([&] { z->get(4, 9); }), "node index 4 ≥ node_count 4");
  EXPECT_EQ(error_of([&] { z->set(0, 2, 1.0); }), "component index 2 ≥ component_count 2");
  EXPECT_EQ(error_of([&] { z->value(0, "T"); }), "node 0 not in field support");
  EXPECT_EQ(error_of([&] { z->set_value(1, "T", 1.0); }), "unknown component: T");
  EXPECT_EQ(z->summary_text(), "SubNodeField: 4 node(s), 2 component(s) [u_x, u_y]");
}

TEST(FieldNodeContainers, FromDofValuesOrdersNodesAndNamesByFirstAppearance) {
  TwoSubmeshes m;
  // Node 5 and u_y come first, so they take row 0 and column 0; node 3 and u_x take row 1 and
  // column 1. The third entry (5, u_x) = 3 then lands in row 0, column 1, the second value of the
  // row-major table.
  const std::vector<std::pair<std::uint32_t, std::string>> dofs = {{5, "u_y"}, {3, "u_x"}, {5, "u_x"}, {3, "u_x"}};
  const NodeField f = NodeField::from_dof_values(m.coords, dofs, std::vector<double>{1.0, 2.0, 3.0, 4.0});
  ASSERT_EQ(f.size(), 1u);
  const auto z = f.subs()[0].read();
  EXPECT_EQ(z->support_nodes(), (Ids{5, 3}));
  EXPECT_EQ(z->components(), (Names{"u_y", "u_x"}));
  // Node 3 has no u_y; its u_x was written twice and keeps the last value.
  EXPECT_EQ(std::vector<double>(z->values().begin(), z->values().end()), (std::vector<double>{1.0, 3.0, 0.0, 4.0}));
}

TEST(FieldNodeContainers, ZoneListOperations) {
  TwoSubmeshes m;
  const NodeField f = NodeField::create(m.mesh, {"T"});
  // Same ids and coordinates as m but a registry of its own, so the refusals below come from the
  // identity of the registry, not from its content.
  TwoSubmeshes other;
  const NodeField g = NodeField::create(other.mesh, {"T"});

  NodeField empty;
  // A field takes its Coords from its zones, so without one the request fails as an index error.
  EXPECT_EQ(error_of([&] { empty.coords(); }), "index 0 out of bounds (len=0)");
  empty.add_sub(g.subs()[0]);  // an empty field takes any Coords
  EXPECT_TRUE(empty.coords().same(other.coords));

  NodeField h = NodeField::create(m.mesh, {"u"});
  EXPECT_EQ(error_of([&] { h.add_sub(g.subs()[0]); }), "mismatched Coords");
  EXPECT_EQ(error_of([&] { h.extend_unique(g.subs()); }), "mismatched Coords");
  // Both refused calls leave the list as it was: still the two zones of the mesh.
  EXPECT_EQ(h.size(), 2u);

  // Handles already held, or repeated in the list, are skipped.
  h.extend_unique(h.subs());
  EXPECT_EQ(h.size(), 2u);
  // Of these three entries one is new: the second repeats the first, and the third is already in
  // h. The size goes from 2 to 3.
  const std::vector<SubNodeFieldHandle> twice = {f.subs()[1], f.subs()[1], h.subs()[0]};
  h.extend_unique(twice);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_TRUE(h.subs()[2].same(f.subs()[1]));
  // add_sub does not look for repeats.
  h.add_sub(h.subs()[0]);
  EXPECT_EQ(h.size(), 4u);
  EXPECT_EQ(error_of([&] { h.zone(4); }), "index 4 out of bounds (len=4)");
  EXPECT_TRUE(h.zone(3).same(h.subs()[0]));
}

TEST(FieldNodeContainers, SupportMeshIsANewUnsealedSubmeshOverTheSameNodes) {
  TwoSubmeshes m;
  const NodeField f = NodeField::create(m.mesh, {"T"});
  const auto z = f.subs()[0].read();
  const Mesh sm = z->support_mesh();
  ASSERT_EQ(sm.size(), 1u);
  EXPECT_FALSE(sm.subs()[0].same(z->support()));
  EXPECT_FALSE(sm.subs()[0].read()->sealed());
  EXPECT_EQ(sm.subs()[0].read()->element_type(), ElementType::POI1);
  // The nodes keep the row order of the zone, not ascending order, so point i of the new submesh
  // still matches row i.
  const auto conn = sm.subs()[0].read()->connectivity();
  EXPECT_EQ(Ids(conn.begin(), conn.end()), (Ids{0, 1, 4, 3}));
}

// ---- whole-field queries and the view --------------------------------------------------------

// Zone 0 (left) carries T, zone 1 (right) carries u_x and T; node 1 and 4 are in both.
struct MixedField {
  TwoSubmeshes m;
  // T is column 0 in the left zone but column 1 in the right one, so code that reused one zone's
  // column number in the other would read the wrong component.
  NodeField field = NodeField::with_components_per_submesh(m.mesh, {{"T"}, {"u_x", "T"}});
  MixedField() {
    // T follows the same rule in both zones, so the shared nodes 1 and 4 agree and the field
    // passes check(). The offsets 10 and 100 make a value show its component and node: 104 is u_x
    // at node 4.
    fill(field.subs()[0], "T", [](std::uint32_t id) { return 10.0 + id; });
    fill(field.subs()[1], "T", [](std::uint32_t id) { return 10.0 + id; });
    fill(field.subs()[1], "u_x", [](std::uint32_t id) { return 100.0 + id; });
  }
};

TEST(FieldNodeView, FirstZoneDefiningThePairGivesTheValue) {
  MixedField f;
  // Node 1 is held first by the left zone, which lacks u_x: the right zone answers.
  EXPECT_EQ(f.field.value(1, "u_x"), 101.0);
  EXPECT_EQ(f.field.value(0, "T"), 10.0);
  EXPECT_EQ(error_of([&] { f.field.value(0, "u_x"); }), "no subfield defines (node 0, component u_x)");
  // The result follows the request one for one, repeats included.
  EXPECT_EQ(f.field.values(std::vector<std::uint32_t>{5, 1, 5}, "u_x"), (std::vector<double>{105.0, 101.0, 105.0}));
  // With no node to look up, the name is never searched for, so even an unknown one is accepted.
  EXPECT_TRUE(f.field.values(std::vector<std::uint32_t>{}, "nothing").empty());
  // Nodes 1 and 2 are found in the right zone; node 3 is only in the left zone, which lacks u_x,
  // so it is the one reported.
  EXPECT_EQ(error_of([&] { f.field.values(std::vector<std::uint32_t>{1, 2, 3}, "u_x"); }),
            "no subfield defines (node 3, component u_x)");
  // The left zone gives 0, 1, 4, 3 and the right one adds only its new nodes 2 and 5. Names are
  // gathered the same way, so T precedes u_x although the right zone lists u_x first.
  EXPECT_EQ(f.field.distinct_nodes(), (Ids{0, 1, 4, 3, 2, 5}));
  EXPECT_EQ(f.field.components(), (Names{"T", "u_x"}));

  // On a missing pair the view returns an empty optional where the field's own value() throws.
  const NodeFieldView view(f.field);
  EXPECT_EQ(view.components(), (Names{"T", "u_x"}));
  EXPECT_EQ(view.value(4, "u_x"), 104.0);
  EXPECT_FALSE(view.value(3, "u_x").has_value());
  EXPECT_FALSE(view.value(42, "T").has_value());
}

TEST(FieldNodeView, ValuesInSupportOrderMatchValueByValue) {
  MixedField f;
  // The first four ids follow the right zone row by row; the rest repeat 4 and 1 and then reach
  // nodes that only the left zone holds. The result must not depend on such runs or jumps.
  const Ids order{1, 2, 5, 4, 4, 1, 0, 3};
  std::vector<double> one_by_one;
  for (auto id : order) one_by_one.push_back(f.field.value(id, "T"));
  EXPECT_EQ(f.field.values(order, "T"), one_by_one);
}

// Lookups by node refuse a node of another registry, never reading it by id; the zone checks
// the registry before the support and the name.
TEST(FieldNodeLookups, NodesOfAnotherCoordsAreRefused) {
  MixedField f;
  TwoSubmeshes twin;  // same ids, another registry
  const CoordsHandle& mine = f.m.coords;
  const CoordsHandle& other = twin.coords;
  EXPECT_EQ(f.field.value(mine, 1, "u_x"), 101.0);
  EXPECT_EQ(error_of([&] { f.field.value(other, 1, "u_x"); }), "mismatched Coords");
  // A field without zones has no registry to compare with, so the lookup ends as a pair not found.
  EXPECT_EQ(error_of([&] { NodeField().value(other, 1, "u_x"); }), "no subfield defines (node 1, component u_x)");

  {
    auto z = f.field.subs()[1].write();
    EXPECT_EQ(z->row_of(mine, 2), 1u);
    EXPECT_EQ(error_of([&] { z->row_of(other, 2); }), "mismatched Coords");
    // Registry, node and name are all wrong here, and only the registry is reported.
    EXPECT_EQ(error_of([&] { z->value(other, 99, "nothing"); }), "mismatched Coords");
    EXPECT_EQ(error_of([&] { z->value(mine, 0, "T"); }), "node 0 not in field support");
    EXPECT_EQ(error_of([&] { z->value(mine, 2, "q"); }), "unknown component: q");
    EXPECT_EQ(error_of([&] { z->set_value(other, 2, "T", 1.0); }), "mismatched Coords");
    z->set_value(mine, 2, "T", -1.0);
    EXPECT_EQ(z->value(mine, 2, "T"), -1.0);
  }

  FieldNodeIds ids(f.field);
  ids.add(mine, 5);
  // A submesh adds the nodes of its cells and a mesh those of its submeshes in turn, without
  // removing repeats: 1 + 4 + 8 = 13 ids.
  ids.add(f.m.right);
  ids.add(f.m.mesh);
  EXPECT_EQ(ids.ids(), (Ids{5, 1, 2, 5, 4, 0, 1, 4, 3, 1, 2, 5, 4}));
  EXPECT_EQ(error_of([&] { ids.add(other, 5); }), "mismatched Coords");
  EXPECT_EQ(error_of([&] { ids.add(twin.left); }), "mismatched Coords");
  EXPECT_EQ(error_of([&] { ids.add(twin.mesh); }), "mismatched Coords");
  // Built from an empty field, the collector has no registry to enforce and takes ids from two
  // different ones.
  FieldNodeIds any(NodeField{});
  any.add(other, 7);
  any.add(f.m.left);
  EXPECT_EQ(any.ids(), (Ids{7, 0, 1, 4, 3}));
}

TEST(FieldNodeView, GatherTakesAMissingColumnFromTheNextZoneHoldingTheNode) {
  MixedField f;
  const NodeFieldView view(f.field);
  const Names columns = {"u_x", "T"};
  // One map per zone: entry j is the zone's own column for the j-th requested name, or kAbsent.
  // The right zone stores u_x then T, hence {0, 1}; the left zone has only T, in column 0.
  const auto maps = view.column_maps(columns);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0], (NodeFieldView::ColumnMap{NodeFieldView::kAbsent, 0}));
  EXPECT_EQ(maps[1], (NodeFieldView::ColumnMap{0, 1}));

  // Node 1: the left zone gives T, the right zone u_x. Node 3: only the left zone, no u_x.
  // Node 9: no zone. Node 2: only the right zone.
  const Ids nodes = {1, 3, 9, 2};
  // Filled with -1 so that the zeros expected below prove that gather writes 0 for a missing pair
  // instead of leaving the slot alone. The layout is one row per node: node 3 fills slots 2 and 3
  // with 0 and 13.
  std::vector<double> out(nodes.size() * 2, -1.0);
  view.gather(nodes, maps, out);
  EXPECT_EQ(out, (std::vector<double>{101.0, 11.0, 0.0, 13.0, 0.0, 0.0, 102.0, 12.0}));

  // Each gathered column agrees with value_by_column.
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_EQ(view.value_by_column(nodes[k], j, maps).value_or(0.0), out[k * 2 + j]);
    }
  }
  // Only as many zones as there are maps are visited.
  EXPECT_FALSE(view.value_by_column(1, 0, std::span(maps).first(1)).has_value());
}

TEST(FieldNodeView, GatherHandlesMoreThanSixtyFourColumns) {
  TwoSubmeshes m;
  Names names;
  for (int i = 0; i < 70; ++i) names.push_back("c" + std::to_string(i));
  // The first zone carries the even columns, the second all of them.
  Names even;
  for (int i = 0; i < 70; i += 2) even.push_back(names[i]);
  NodeField f = NodeField::with_components_per_submesh(m.mesh, {even, names});
  for (int i = 0; i < 70; ++i) {
    if (i % 2 == 0) fill(f.subs()[0], names[i], [i](std::uint32_t) { return 1000.0 + i; });
    fill(f.subs()[1], names[i], [i](std::uint32_t) { return 2000.0 + i; });
  }
  const NodeFieldView view(f);
  const auto maps = view.column_maps(names);
  std::vector<double> out(70);
  // Node 4 is in both zones, so the even columns must stop at the first zone and the odd ones go
  // on to the second: c2 gives 1002 and c3 gives 2003.
  const Ids node = {4};
  view.gather(node, maps, out);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(out[i], (i % 2 == 0 ? 1000.0 : 2000.0) + i) << i;
}

TEST(FieldNodeView, LocksEachDistinctZoneAndSupportOnceAndReleasesThem) {
  MixedField f;
  NodeField field = f.field;
  field.add_sub(field.subs()[0]);  // the same zone twice
  // A second zone on the left submesh's support: two zones share one support.
  field.add_sub(SubNodeFieldHandle::make(SubNodeField::on_submesh(f.m.left, {"q"})));
  const SubMeshHandle left_support = f.m.left.read()->to_poi1();  // not beside the view's support locks
  {
    const NodeFieldView view(field);
    // Four entries are listed, but they cover three distinct zones and two distinct supports. Each
    // mutex may be taken once only, as a second lock by the same thread could block it.
    EXPECT_EQ(view.zone_count(), 4u);
    EXPECT_EQ(view.value(0, "q"), 0.0);
    EXPECT_FALSE(field.subs()[0].mutex().try_lock());
    EXPECT_FALSE(left_support.mutex().try_lock());
  }
  for (const auto& h : field.subs()) {
    const SubMeshHandle support = h.read()->support();
    ASSERT_TRUE(h.mutex().try_lock());
    // Each lock must be given back at once: the list holds the left zone twice and three of its
    // entries share one support, so the next try_lock on the same mutex would fail.
    h.mutex().unlock();
    ASSERT_TRUE(support.mutex().try_lock());
    support.mutex().unlock();
  }
}

TEST(FieldNodeView, WritersWaitUntilTheViewIsDropped) {
  MixedField f;
  std::atomic<bool> written{false};
  // Held in an optional so that the view can be destroyed, and its locks released, in the middle
  // of the test.
  std::optional<NodeFieldView> view(std::in_place, f.field);
  std::thread writer([&] {
    f.field.subs()[1].write()->set_value(2, "T", -1.0);
    written = true;
  });
  // Gives the writer time to reach the lock. If the thread starts late, written is still false, so
  // a slow machine cannot make the check below fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written.load());
  EXPECT_EQ(view->value(2, "T"), 12.0);
  // Must come before join(): the writer waits for the view's lock, and join() would wait for the
  // writer for ever.
  view.reset();
  writer.join();
  EXPECT_EQ(f.field.value(2, "T"), -1.0);
}

TEST(FieldNodeCheck, SharedNodesMustAgree) {
  MixedField f;
  EXPECT_NO_THROW(f.field.check());
  // Disjoint zones, or a single zone, are coherent whatever their values.
  NodeField single = NodeField::from_subs({f.field.subs()[0]});
  EXPECT_NO_THROW(single.check());

  struct Case {
    double left, right;
    std::string message;
  };
  // Values are compared as numbers, not bit by bit: 0 and -0 agree, while NaN disagrees even with
  // NaN. Node 1, the other shared node, keeps 11 on both sides, so only node 4 can be reported.
  const std::vector<Case> cases = {
      {1.0, 2.0, "incoherent NodeField: node 4, component T: 1 ≠ 2"},
      {0.0, -0.0, ""},
      {kNaN, kNaN, "incoherent NodeField: node 4, component T: NaN ≠ NaN"},
      {0.5, kNaN, "incoherent NodeField: node 4, component T: 0.5 ≠ NaN"},
  };
  for (const auto& c : cases) {
    // Both sides are rewritten for each case, so nothing carries over, and each temporary write
    // lock ends with its statement, before check() reads the zones.
    f.field.subs()[0].write()->set_value(4, "T", c.left);
    f.field.subs()[1].write()->set_value(4, "T", c.right);
    EXPECT_EQ(error_of([&] { f.field.check(); }), c.message) << c.left << " " << c.right;
  }
}

TEST(FieldNodeCheck, AZoneHeldTwiceIsNotComparedWithItself) {
  MixedField f;
  // Comparing this zone with itself would report the NaN, so the absence of an error shows that
  // the second entry is skipped.
  f.field.subs()[1].write()->set_value(2, "T", kNaN);
  NodeField twice = NodeField::from_subs({f.field.subs()[1], f.field.subs()[1]});
  EXPECT_NO_THROW(twice.check());
}

// Z0 {0,1} [T] = 1, Z1 {1,2,3} [T,q] = 2, Z2 {3,0,1,2,4} [q,u,T] = 5: Z1 loses T at node 1, Z2
// loses T at node 0 and both T and q at nodes 1, 2, 3.
TEST(FieldNodeHeldOnce, ARowHeldInPartMovesToAZoneOfItsOwnPerSetOfNamesHeld) {
  const CoordsHandle coords = CoordsHandle::make(Coords::create(1));
  for (int i = 0; i < 5; ++i) coords.write()->add_node(std::vector<double>{double(i)});
  // Every value of a zone is the same number, so a result tells which zones fed it: 6 = 1 + 5, 7 =
  // 2 + 5 and 8 = 1 + 2 + 5.
  auto zone = [&](const Ids& ids, Names names, double v) {
    SubNodeField z = SubNodeField::create(SubMeshHandle::make(SubMesh::poi1_from_ids(coords, ids)), std::move(names));
    for (double& x : z.values_mut()) x = v;
    return z;
  };
  struct Want {
    Ids nodes;
    Names names;
    std::vector<double> first, sum;  // row-major values under each mode
  };
  // Within each input zone, rows that keep all their names come first, then one zone per remaining
  // set of names, in the order its first node appears. Z2 lists 3, 0, 1, 2, 4: node 4 keeps
  // everything, then {u} starts at node 3 and {q, u} at node 0. Under Sum, T at node 1 collects 1
  // + 2 + 5 = 8 in the first zone; under First it stays 1.
  const std::vector<Want> want = {
      {{0, 1}, {"T"}, {1, 1}, {6, 8}},
      {{2, 3}, {"T", "q"}, {2, 2, 2, 2}, {7, 7, 7, 7}},
      {{1}, {"q"}, {2}, {7}},
      {{4}, {"q", "u", "T"}, {5, 5, 5}, {5, 5, 5}},
      {{3, 1, 2}, {"u"}, {5, 5, 5}, {5, 5, 5}},
      {{0}, {"q", "u"}, {5, 5}, {5, 5}},
  };
  for (const SharedPairs mode : {SharedPairs::First, SharedPairs::Sum}) {
    // Rebuilt for each mode because the call below takes the zones by move; the first support is
    // noted beforehand for the same reason.
    std::vector<SubNodeField> zones;
    zones.push_back(zone({0, 1}, {"T"}, 1.0));
    zones.push_back(zone({1, 2, 3}, {"T", "q"}, 2.0));
    zones.push_back(zone({3, 0, 1, 2, 4}, {"q", "u", "T"}, 5.0));
    const SubMeshHandle first_support = zones[0].support();
    const NodeField f = hold_pairs_once(std::move(zones), mode);
    ASSERT_EQ(f.size(), want.size());
    // Z0 loses no row, so it keeps its own support handle instead of getting a new one.
    EXPECT_TRUE(f.subs()[0].unlocked().support().same(first_support));
    for (std::size_t k = 0; k < want.size(); ++k) {
      const SubNodeField& z = f.subs()[k].unlocked();
      EXPECT_EQ(z.support_nodes(), want[k].nodes) << k;
      EXPECT_EQ(z.components(), want[k].names) << k;
      const auto v = z.values();
      EXPECT_EQ(std::vector<double>(v.begin(), v.end()), mode == SharedPairs::First ? want[k].first : want[k].sum) << k;
    }
    EXPECT_NO_THROW(f.check());
  }
}

TEST(FieldNodePositions, CoordinatesOfTheActiveConfiguration) {
  TwoSubmeshes m;
  const NodeField p = node_field::positions(m.mesh);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p.components(), (Names{"X", "Y"}));
  EXPECT_EQ(p.value(5, "X"), 2.0);
  EXPECT_EQ(p.value(5, "Y"), 1.0);
  const NodeField only_y = node_field::positions(m.mesh, Names{"Y"});
  EXPECT_EQ(only_y.subs()[1].read()->components(), (Names{"Y"}));

  // Adding a configuration does not by itself direct the writes there; select() below makes it the
  // active one, which set_position changes and positions() reads.
  const auto config = m.coords.write()->add_config("moved");
  {
    auto c = m.coords.write();
    c->select(config);
    const std::vector<double> at = {7.0, 8.0};
    c->set_position(5, at);
  }
  EXPECT_EQ(node_field::positions(m.mesh).value(5, "X"), 7.0);
  // Node 5 is back at x = 2, so the move to 7 touched only the added configuration.
  m.coords.write()->select(0);
  EXPECT_EQ(node_field::positions(m.mesh).value(5, "X"), 2.0);

  EXPECT_EQ(error_of([&] { node_field::positions(m.mesh, Names{"X", "Z"}); }),
            "positions: component \"Z\" needs dimension ≥ 3, but the Coords is 2-D");
  // Names are matched by case: "x" is unknown, whereas "Z" above is known but needs a third
  // dimension.
  EXPECT_EQ(error_of([&] { node_field::positions(m.mesh, Names{"x"}); }),
            "positions: unknown component \"x\" (expected X, Y or Z)");
  EXPECT_EQ(error_of([&] { node_field::positions(Mesh()); }), "coords: mesh has no submeshes");
  EXPECT_EQ(error_of([&] { node_field::positions(m.mesh, Names{"X", "X"}); }), "duplicate component name: X");
}

TEST(FieldNodePositions, DisplaceReadsANodeFieldThroughOneView) {
  TwoSubmeshes m;
  NodeField d = NodeField::create(m.mesh, {"ux", "uy"});
  fill(d.subs()[0], "ux", [](std::uint32_t id) { return 0.5 * id; });
  fill(d.subs()[1], "ux", [](std::uint32_t id) { return 0.5 * id; });
  fill(d.subs()[1], "uy", [](std::uint32_t) { return 1.0; });
  fill(d.subs()[0], "uy", [](std::uint32_t) { return 1.0; });
  displace(NodeFieldValues(d));
  // The displacement is added to the current position: node 5 goes from (2, 1) by (0.5 · 5, 1) to
  // (4.5, 2).
  EXPECT_EQ(Coords::position_locked(m.coords, 5), (std::vector<double>{4.5, 2.0}));
  EXPECT_EQ(Coords::position_locked(m.coords, 0), (std::vector<double>{0.0, 1.0}));
  // The registry to move is found through the field's zones, so an empty field fails with the same
  // index error as coords().
  EXPECT_EQ(error_of([&] { set_positions(NodeFieldValues(NodeField())); }), "index 0 out of bounds (len=0)");
}

}  // namespace
