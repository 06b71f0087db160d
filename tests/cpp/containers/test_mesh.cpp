/*
 * Checks the mesh containers by their visible effects: node reference counts, zone identities,
 * cached supports and exact error texts. Tests build a node registry behind a shared handle, put
 * zones of cells on it, group those zones into meshes, then read the counts back through the
 * handle. A zone owns one reference per connectivity entry, while Node objects and cached POI1
 * supports own theirs as well, so an expected count is the sum of all holders alive at that line.
 * Inner blocks therefore matter: leaving one drops its holders and changes the counts that follow.
 * The last tests compare the nearest-node search with hand-placed points and with a linear scan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "containers/submesh.hpp"
#include "atoms/node.hpp"
#include "containers/mesh.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "base/error.hpp"

namespace {

using pym::Cell;
using pym::Coords;
using pym::CoordsHandle;
using pym::ElementType;
using pym::Mesh;
using pym::Node;
using pym::SubMesh;
using pym::SubMeshHandle;
using Ids = std::vector<std::uint32_t>;

using pym::testing::error_of;

// Compared as a whole with the text of the thrown error, so a change of wording in the library has
// to be repeated here.
const std::string kSealed =
    "submesh is sealed: it is already used by a finite-element space, field or matrix and can no longer be modified";

// A 2-D registry with nodes at (i, 0), each held by nobody (count 0, live).
CoordsHandle line_of_nodes(std::size_t n) {
  // The handle is returned while other handles may share the registry, so two calls with the same
  // n give equal contents but different registries. Several tests rely on that to provoke
  // "mismatched Coords".
  auto h = CoordsHandle::make(Coords::create(2));
  auto w = h.write();
  std::vector<double> xy;
  for (std::size_t i = 0; i < n; ++i) {
    // Coordinates are interleaved per node: n = 3 gives 0,0, 1,0, 2,0.
    xy.push_back(static_cast<double>(i));
    xy.push_back(0.0);
  }
  const auto r = w->add_nodes(xy);
  std::vector<std::uint32_t> ids(r.size());
  // The new ids form one contiguous range that starts at r.first.
  for (std::uint32_t i = 0; i < r.size(); ++i) ids[i] = r.first + i;
  // add_nodes leaves one reference on each new node. Giving it back brings the counts to 0, so a
  // test sees just the references it causes itself. A node at 0 stays usable until gc() runs.
  w->decref_all(ids);
  return h;
}

SubMeshHandle zone(const CoordsHandle& h, ElementType t, Ids conn) {
  // The connectivity is taken by value and moved on. A length that does not fit the element type,
  // or a dead node, makes from_connectivity throw before a handle exists.
  return SubMeshHandle::make(SubMesh::from_connectivity(h, t, std::move(conn)));
}

// Goes through add_sub, so repeated zones are kept and a zone of another registry throws.
Mesh mesh_of(std::initializer_list<SubMeshHandle> zones) {
  Mesh m;
  for (const auto& z : zones) m.add_sub(z);
  return m;
}

// Identity belongs to the shared zone, not to its contents: two zones with equal cells give
// different pointers, two handles to one zone give the same pointer.
std::vector<const void*> identities(const Mesh& m) {
  std::vector<const void*> out;
  for (const auto& s : m.subs()) out.push_back(s.identity());
  return out;
}

// Results follow the order of ids, not the order of the registry, and a repeated id is reported
// twice.
Ids counts(const CoordsHandle& h, const Ids& ids) {
  Ids out;
  auto c = h.read();
  for (auto id : ids) out.push_back(c->refcount(id));
  return out;
}

// ---- SubMesh ---------------------------------------------------------------------------

TEST(SubMesh, FromConnectivityTakesOneReferencePerEntry) {
  auto h = line_of_nodes(4);
  // The length is checked against the 3 nodes of a TRI3: 7 leaves a remainder of 1. An empty list
  // passes and gives a zone with no cells.
  EXPECT_EQ(error_of([&] { SubMesh::from_connectivity(h, ElementType::TRI3, Ids(7, 0)); }),
            "from_connectivity(TRI3): 7 node(s) is not a multiple of 3");
  EXPECT_EQ(SubMesh::from_connectivity(h, ElementType::TRI3, {}).cell_count(), 0u);
  {
    auto s = SubMesh::from_connectivity(h, ElementType::QUA4, {0, 1, 2, 3});
    EXPECT_EQ(counts(h, {0, 1, 2, 3}), (Ids{1, 1, 1, 1}));
    EXPECT_EQ(s.face_color(), (pym::Rgb{180, 200, 230}));
    EXPECT_FALSE(s.sealed());
    // References are counted per entry, not per distinct node: one from the QUA4 cell and two from
    // this SEG2 cell make 3 on node 2.
    auto twice = SubMesh::from_connectivity(h, ElementType::SEG2, {2, 2});
    EXPECT_EQ(counts(h, {2}), (Ids{3}));
  }
  // Both zones died with the block, and the count of 3 on node 2 must fall back to 0 along with
  // the others.
  EXPECT_EQ(counts(h, {0, 1, 2, 3}), (Ids{0, 0, 0, 0}));
}

TEST(SubMesh, AddCellFailuresChangeNothing) {
  auto g = line_of_nodes(10);
  // Nodes 0 to 8 get a holder so that the gc() below spares them; node 9 is left at 0 on purpose.
  g.write()->incref(Ids{0, 1, 2, 3, 4, 5, 6, 7, 8});
  g.write()->gc();  // node 9 is dead, the others have a count of 1
  auto s = zone(g, ElementType::TRI3, {});
  auto w = s.write();
  EXPECT_EQ(error_of([&] { w->add_cell(Ids{0, 1, 2, 3}); }), "add_cell(TRI3): expected 3 nodes, got 4");
  // The dead node comes last, after two valid ones. If references were taken while the list is
  // being checked, nodes 0 and 1 would be left at 2 instead of 1.
  EXPECT_EQ(error_of([&] { w->add_cell(Ids{0, 1, 9}); }), "node 9 not found or collected");
  EXPECT_EQ(counts(g, {0, 1}), (Ids{1, 1}));
  EXPECT_EQ(w->cell_count(), 0u);
  // A cell may name a node twice. The result is the index of the new cell, and node 1 goes from 1
  // to 3 while node 0 goes from 1 to 2.
  EXPECT_EQ(w->add_cell(Ids{0, 1, 1}), 0u);
  EXPECT_EQ(counts(g, {0, 1}), (Ids{2, 3}));
}

TEST(SubMesh, AddCellFromNodesOfAnotherRegistryIsRefused) {
  // Two registries with identical contents are still two registries.
  auto a = line_of_nodes(3);
  auto b = line_of_nodes(3);
  // Acquiring a Node takes a reference, which explains the counts of 1 expected below for nodes
  // that no cell uses yet.
  Node n0 = Node::acquire(a, 0), n1 = Node::acquire(a, 1), m2 = Node::acquire(b, 2);
  auto s = zone(a, ElementType::TRI3, {});
  // The foreign node has id 2, which is also valid in registry a, so a check of ids alone would
  // accept it.
  const Node* mixed[] = {&n0, &n1, &m2};
  EXPECT_EQ(error_of([&] { s.write()->add_cell(mixed); }), "mismatched Coords");
  EXPECT_EQ(counts(a, {0, 1, 2}), (Ids{1, 1, 0}));
  EXPECT_EQ(counts(b, {2}), (Ids{1}));
  Node n2 = Node::acquire(a, 2);
  const Node* same[] = {&n0, &n1, &n2};
  EXPECT_EQ(s.write()->add_cell(same), 0u);
  // Each node now has two holders, its Node object and the new cell.
  EXPECT_EQ(counts(a, {0, 1, 2}), (Ids{2, 2, 2}));
}

TEST(SubMesh, SealingFreezesCellsButNotColour) {
  auto h = line_of_nodes(4);
  auto s = zone(h, ElementType::TRI3, {0, 1, 2});
  // seal() hands back the same zone, not a sealed copy, so the zone is frozen for everyone who
  // holds it.
  auto sealed = SubMesh::seal(s);
  EXPECT_TRUE(sealed.same(s));
  SubMesh::seal(s);  // sealing twice changes nothing
  {
    auto w = s.write();
    EXPECT_TRUE(w->sealed());
    // error_of gives just the text, and the kind is wanted too, so the error itself is caught. If
    // nothing is thrown, an empty message is returned and the two checks below fail.
    const pym::Error e = [&] {
      try {
        w->add_cell(Ids{0, 1, 3});
      } catch (const pym::Error& err) {
        return err;
      }
      return pym::Error::message("");
    }();
    EXPECT_EQ(e.kind(), pym::Error::Kind::SubmeshSealed);
    EXPECT_EQ(e.display(), kSealed);
    // The map sends each node to itself, yet the call is refused: the seal counts, not whether an
    // id would change.
    Ids map = {0, 1, 2, 3};
    EXPECT_EQ(error_of([&] { w->remap_nodes(map); }), kSealed);
    w->set_face_color({1, 2, 3});
    EXPECT_EQ(w->face_color(), (pym::Rgb{1, 2, 3}));
  }
  // A duplicate starts unsealed, keeps the colour and owns its own references. Node 0 ends at 3:
  // one for the original cell, one for its copy and one for the cell added to the copy. Node 3 has
  // just the last one.
  auto copy = SubMeshHandle::make(s.read()->duplicate());
  EXPECT_FALSE(copy.read()->sealed());
  EXPECT_EQ(copy.read()->face_color(), (pym::Rgb{1, 2, 3}));
  EXPECT_EQ(copy.write()->add_cell(Ids{0, 1, 3}), 1u);
  EXPECT_EQ(counts(h, {0, 3}), (Ids{3, 1}));
}

TEST(SubMesh, Poi1SupportIsCachedUntilTheConnectivityChanges) {
  auto h = line_of_nodes(6);
  // The distinct nodes in order of first appearance are 3, 1, 2, 5. That order sets both the rows
  // of node_position and the cells of the support, so node 5 is at row 3.
  auto s = zone(h, ElementType::TRI3, {3, 1, 2, 2, 1, 5});
  SubMeshHandle first;
  {
    auto r = s.read();
    first = r->to_poi1();
    // A second call must return the cached zone, not an equal new one; the index is checked the
    // same way through its pointer.
    EXPECT_TRUE(r->to_poi1().same(first));
    auto idx = r->node_index();
    EXPECT_EQ(idx.get(), r->node_index().get());
    EXPECT_EQ(idx->distinct(), (Ids{3, 1, 2, 5}));
    EXPECT_EQ(r->node_position(5), 3u);
    EXPECT_EQ(r->node_position(4), std::nullopt);
  }
  {
    auto p = first.read();
    EXPECT_EQ(p->element_type(), ElementType::POI1);
    EXPECT_TRUE(p->sealed());
    EXPECT_EQ(Ids(p->connectivity().begin(), p->connectivity().end()), (Ids{3, 1, 2, 5}));
  }
  // Connectivity entries plus one for the support: nodes 1 and 2 have 2 + 1, nodes 3 and 5 have 1
  // + 1.
  EXPECT_EQ(counts(h, {1, 2, 3, 5}), (Ids{3, 3, 2, 2}));
  // Changing the cells drops the cached index and support. The new order is 3, 1, 2, 5, 0, 4,
  // which puts node 0 at row 4 and node 4 at row 5.
  s.write()->add_cell(Ids{0, 4, 5});
  auto r = s.read();
  EXPECT_EQ(r->node_position(4), 5u);  // the dropped index is not read again
  SubMeshHandle second = r->to_poi1();
  EXPECT_FALSE(second.same(first));
  EXPECT_EQ(second.read()->cell_count(), 6u);
  EXPECT_EQ(r->node_position(0), 4u);
  // The old support lives on in its holders and keeps its nodes.
  EXPECT_EQ(first.read()->cell_count(), 4u);
}

TEST(SubMesh, ConcurrentCacheFillsShareOneValue) {
  auto h = line_of_nodes(2000);
  Ids conn;
  // Overlapping triangles (0,1,2), (1,2,3) and so on up to (1997,1998,1999). Nodes first appear in
  // rising order, so node 1999 is at row 1999.
  for (std::uint32_t i = 0; i + 2 < 2000; ++i) conn.insert(conn.end(), {i, i + 1, i + 2});
  for (int round = 0; round < 20; ++round) {
    // A fresh zone in each round starts with empty caches; with a reused one, just the first round
    // could race.
    auto s = zone(h, ElementType::TRI3, conn);
    constexpr int kThreads = 8;
    // Sized before the threads start, so that each thread writes its own element and no vector
    // grows meanwhile.
    std::vector<const void*> supports(kThreads);
    std::vector<const void*> indexes(kThreads);
    std::vector<std::optional<std::uint32_t>> rows(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The latch lets the threads go together, which makes it likelier that several find the
        // caches empty.
        start.arrive_and_wait();
        auto r = s.read();
        // Half the threads fill the index through the lookup that reads it without a reference.
        if (t % 2 == 0) rows[t] = r->node_position(1999);
        supports[t] = r->to_poi1().identity();
        indexes[t] = r->node_index().get();
        if (t % 2 == 1) rows[t] = r->node_position(1999);
      });
    }
    for (auto& t : threads) t.join();
    // Whichever thread fills a cache first, all must end up with its object, so all eight pointers
    // have to be equal.
    EXPECT_EQ(std::count(supports.begin(), supports.end(), supports[0]), kThreads);
    EXPECT_EQ(std::count(indexes.begin(), indexes.end(), indexes[0]), kThreads);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), std::optional<std::uint32_t>(1999)), kThreads);
  }
  // Every support but the cached ones is gone: only the zones' references remain, then none.
  EXPECT_EQ(h.read()->refcount(0), 0u);
}

TEST(SubMesh, Poi1FromIdsAndNodes) {
  auto h = line_of_nodes(5);
  {
    // Repeats are kept here, giving two cells and two references, unlike to_poi1(), which lists a
    // node once.
    auto p = SubMesh::poi1_from_ids(h, Ids{4, 4});
    EXPECT_EQ(p.cell_count(), 2u);
    EXPECT_EQ(counts(h, {4}), (Ids{2}));
  }
  // The call has no registry argument and takes the registry from the nodes, so an empty list
  // gives it nothing to build on.
  EXPECT_EQ(error_of([] { SubMesh::poi1_from_nodes(std::span<const Node* const>()); }),
            "SubMesh::poi1_from_nodes: nodes must not be empty");
  auto other = line_of_nodes(5);
  Node a = Node::acquire(h, 1), b = Node::acquire(other, 2);
  const Node* mixed[] = {&a, &b};
  EXPECT_EQ(error_of([&] { SubMesh::poi1_from_nodes(mixed); }), "mismatched Coords");
  EXPECT_EQ(counts(h, {1, 2}), (Ids{1, 0}));
}

TEST(SubMesh, RemapNodesMovesReferences) {
  auto h = line_of_nodes(9);
  // Node 7 fills three entries, nodes 1 and 2 the rest. The first support, taken before the remap,
  // holds one more reference on each of 7, 1 and 2.
  auto s = zone(h, ElementType::SEG2, {7, 1, 1, 7, 7, 2});
  SubMeshHandle support = s.read()->to_poi1();
  // The map is indexed by old id and gives the new one. It is the identity but for 7, so the
  // return value of 3 counts the entries that changed, not the entries visited.
  Ids map(9);
  for (std::uint32_t i = 0; i < 9; ++i) map[i] = i;
  map[7] = 3;
  EXPECT_EQ(s.write()->remap_nodes(map), 3u);
  {
    auto r = s.read();
    EXPECT_EQ(Ids(r->connectivity().begin(), r->connectivity().end()), (Ids{3, 1, 1, 3, 3, 2}));
    EXPECT_FALSE(r->to_poi1().same(support));
  }
  // 3: three entries and the new support; 7: still held by the old support.
  EXPECT_EQ(counts(h, {3, 7}), (Ids{4, 1}));

  h.write()->gc();  // collects the unused nodes 0, 4, 5, 6, 8
  // Node 8 has just been collected, so the entries of node 1 have no valid target. The whole remap
  // is refused and the connectivity stays as it was.
  map[1] = 8;
  EXPECT_EQ(error_of([&] { s.write()->remap_nodes(map); }), "remap_nodes: node 8 is not found or collected");
  auto r = s.read();
  EXPECT_EQ(Ids(r->connectivity().begin(), r->connectivity().end()), (Ids{3, 1, 1, 3, 3, 2}));
}

// ---- Cell and Node ---------------------------------------------------------------------

TEST(Cell, ViewsAndNodes) {
  auto h = line_of_nodes(6);
  auto s = zone(h, ElementType::TRI3, {0, 1, 2, 3, 4, 5});
  // Two cells exist, so index 2 is the first one out of range.
  EXPECT_EQ(error_of([&] { Cell::create(s, 2); }), "cell index 2 out of range (cell_count=2)");
  Cell c = Cell::create(s, 1);
  EXPECT_EQ(c.node_ids(), (Ids{3, 4, 5}));
  EXPECT_EQ(c.nodes_per_cell(), 3u);
  EXPECT_EQ(c.element_kind(), ElementType::TRI3);
  {
    auto first = c.nodes();
    auto second = c.nodes();
    // Each call to nodes() returns Node objects with references of their own: one for the zone and
    // one for each of the two lists make 3.
    EXPECT_EQ(counts(h, {3, 4, 5}), (Ids{3, 3, 3}));
    EXPECT_EQ(first[2].id(), 5u);
  }
  EXPECT_EQ(counts(h, {3, 4, 5}), (Ids{1, 1, 1}));
  // Repeating node 0 is enough here, since the tests look at the number of nodes in a 9-node and a
  // 27-node cell, not at their shape.
  auto q9 = zone(h, ElementType::QUA9, Ids(9, 0));
  auto h27 = zone(h, ElementType::HEX27, Ids(27, 0));
  EXPECT_EQ(Cell::create(q9, 0).nodes_per_cell(), 9u);
  EXPECT_EQ(Cell::create(h27, 0).nodes().size(), 27u);
}

TEST(Node, UnionBuildsAPoi1Zone) {
  auto h = line_of_nodes(3);
  Node a = Node::acquire(h, 0), b = Node::acquire(h, 2);
  Mesh ab = Mesh::union_of_nodes(a, b);
  ASSERT_EQ(ab.size(), 1u);
  {
    auto z = ab.subs()[0].read();
    EXPECT_EQ(z->element_type(), ElementType::POI1);
    EXPECT_EQ(Ids(z->connectivity().begin(), z->connectivity().end()), (Ids{0, 2}));
    // Unlike the support from to_poi1(), which comes sealed, this zone can still take cells.
    EXPECT_FALSE(z->sealed());
  }
  Mesh aa = Mesh::union_of_nodes(a, a);
  // Node 0 is held by a, once by ab and twice by aa, which makes 4. Node 2 is held by b and ab.
  EXPECT_EQ(counts(h, {0, 2}), (Ids{4, 2}));
  // An equal registry is still another registry.
  auto other = line_of_nodes(3);
  Node c = Node::acquire(other, 1);
  EXPECT_EQ(error_of([&] { Mesh::union_of_nodes(a, c); }), "mismatched Coords");
  EXPECT_EQ(counts(h, {0, 1}), (Ids{4, 0}));
  EXPECT_EQ(counts(other, {1}), (Ids{1}));
}

// ---- Mesh ------------------------------------------------------------------------------

TEST(Mesh, CompositionListsEachZoneOnce) {
  auto h = line_of_nodes(4);
  auto z0 = zone(h, ElementType::SEG2, {0, 1});
  auto z1 = zone(h, ElementType::SEG2, {1, 2});
  auto z2 = zone(h, ElementType::POI1, {3});
  Mesh m = mesh_of({z0, z1, z0, z2});  // add_sub keeps repeats
  EXPECT_EQ(m.size(), 4u);
  // A union drops repeats even within one operand: the four entries z0, z1, z0, z2, given twice,
  // leave three zones in order of first appearance.
  Mesh mm = Mesh::union_of(m, m);
  EXPECT_EQ(identities(mm), (std::vector<const void*>{z0.identity(), z1.identity(), z2.identity()}));
  EXPECT_EQ(identities(Mesh::union_with_sub(mm, z0)), identities(mm));
  // The single zone comes first here, so z2 leads and is skipped when it turns up again in mm.
  EXPECT_EQ(identities(Mesh::sub_union(z2, mm)),
            (std::vector<const void*>{z2.identity(), z0.identity(), z1.identity()}));
  EXPECT_EQ(SubMesh::union_of(z0, z0).size(), 1u);
  EXPECT_EQ(identities(SubMesh::union_of(z1, z0)), (std::vector<const void*>{z1.identity(), z0.identity()}));
  EXPECT_EQ(identities(Mesh::union_of(Mesh(), mm)), identities(mm));
  // Picking by index, like add_sub and unlike a union, keeps repeats.
  const std::size_t at[] = {1, 1};
  EXPECT_EQ(identities(m.subs_at(at)), (std::vector<const void*>{z1.identity(), z1.identity()}));
  // The arguments are a start and an end that is not included. A start past the end gives an empty
  // mesh, while 3 to 5 covers indexes 3 and 4, and 4 is the first one missing.
  EXPECT_EQ(m.sub_range(2, 1).size(), 0u);
  EXPECT_EQ(error_of([&] { m.sub_range(3, 5); }), "index 4 out of bounds (len=4)");
}

TEST(Mesh, CompositionOfManyZonesMatchesFirstAppearanceOrder) {
  auto h = line_of_nodes(2);
  std::vector<SubMeshHandle> pool;
  // The twelve zones have equal contents, so they can be told apart by identity alone.
  for (int i = 0; i < 12; ++i) pool.push_back(zone(h, ElementType::POI1, {0}));
  // 10 and 8 zones with shared ones and repeats: 18 in all, past the linear-scan limit.
  Mesh a, b;
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 1, 8}) a.add_sub(pool[static_cast<std::size_t>(i)]);
  for (int i : {9, 3, 10, 9, 0, 11, 2, 5}) b.add_sub(pool[static_cast<std::size_t>(i)]);
  // Plain search for the expected result: a zone is added when its identity has not been seen.
  // Zones 0 to 8 come from a, then 9, 10 and 11 from b.
  std::vector<const void*> expected;
  for (const Mesh* m : {&a, &b}) {
    for (const auto& s : m->subs()) {
      if (std::find(expected.begin(), expected.end(), s.identity()) == expected.end()) expected.push_back(s.identity());
    }
  }
  EXPECT_EQ(identities(Mesh::union_of(a, b)), expected);
  // Three zones from each side, six in all, take the same comparison through a short input. Only
  // zone 3 of b is absent from the small a, though the full a has it.
  Mesh small_a = a.sub_range(0, 3), small_b = b.sub_range(0, 3);
  EXPECT_EQ(identities(Mesh::union_of(small_a, small_b)),
            (std::vector<const void*>{pool[0].identity(), pool[1].identity(), pool[2].identity(), pool[9].identity(),
                                      pool[3].identity(), pool[10].identity()}));
}

TEST(Mesh, ZonesOfAnotherRegistryAreRefused) {
  auto h = line_of_nodes(3);
  auto twin = line_of_nodes(3);  // equal contents, another registry
  auto z = zone(h, ElementType::SEG2, {0, 1});
  auto t = zone(twin, ElementType::SEG2, {0, 1});
  Mesh m = mesh_of({z});
  Mesh other = mesh_of({t});
  const std::string kMismatch = "mismatched Coords";
  EXPECT_EQ(error_of([&] { Mesh::union_of(m, other); }), kMismatch);
  EXPECT_EQ(error_of([&] { Mesh::union_with_sub(m, t); }), kMismatch);
  EXPECT_EQ(error_of([&] { Mesh::sub_union(t, m); }), kMismatch);
  EXPECT_EQ(error_of([&] { SubMesh::union_of(z, t); }), kMismatch);
  EXPECT_EQ(error_of([&] { m.add_sub(t); }), kMismatch);
  const SubMeshHandle both[] = {z, t};
  EXPECT_EQ(error_of([&] { Mesh::from_subs(both); }), kMismatch);
  // The refused add_sub above must not have left the foreign zone in m.
  EXPECT_EQ(m.size(), 1u);

  // mesh | node
  Node n = Node::acquire(h, 2), stranger = Node::acquire(twin, 2);
  Mesh points = Mesh::union_of_nodes(n, n);
  EXPECT_EQ(error_of([&] { Mesh::union_with_node(points, stranger); }), kMismatch);
  // Adding a node needs a mesh of exactly one zone, and that zone must be POI1: m fails on the
  // type, the union of m and points on the number of zones.
  EXPECT_EQ(error_of([&] { Mesh::union_with_node(m, n); }), "Mesh | Node: expected a unitary POI1 mesh");
  EXPECT_EQ(error_of([&] { Mesh::union_with_node(Mesh::union_of(m, points), n); }),
            "expected a unitary Mesh (exactly one submesh(es)), found 2");
  Node first = Node::acquire(h, 0);
  Mesh grown = Mesh::union_with_node(points, first);
  auto g = grown.subs()[0].read();
  // The node is appended after the existing cells, and the repeated 2 is kept.
  EXPECT_EQ(Ids(g->connectivity().begin(), g->connectivity().end()), (Ids{2, 2, 0}));
}

TEST(Mesh, QueriesAndTheirErrors) {
  auto h = line_of_nodes(6);
  Mesh m = mesh_of({zone(h, ElementType::TRI3, {0, 1, 2, 3, 4, 5})});
  EXPECT_EQ(error_of([] { Mesh().coords(); }), "coords: mesh has no submeshes");
  EXPECT_TRUE(m.coords().same(h));
  EXPECT_EQ(m.cell_count(), 2u);
  struct Case {
    std::size_t s, c, j;
    std::string message;
  };
  // Each case puts one index just past its end and keeps the others valid, so the message shows
  // which of the three was refused.
  for (const auto& k : std::vector<Case>{{0, 0, 3, "node: node index 3 ≥ nodes_per_cell 3"},
                                         {0, 2, 0, "node: cell index 2 ≥ cell_count 2"},
                                         {1, 0, 0, "index 1 out of bounds (len=1)"}}) {
    EXPECT_EQ(error_of([&] { m.node(k.s, k.c, k.j); }), k.message);
  }
  // Zone 0, cell 1, local node 2 is entry 1 * 3 + 2 = 5 of the connectivity, which holds node 5.
  Node n = m.node(0, 1, 2);
  EXPECT_EQ(n.id(), 5u);
  EXPECT_EQ(counts(h, {5}), (Ids{2}));
}

TEST(Mesh, FaceColourDuplicateAndPoi1) {
  auto h = line_of_nodes(4);
  auto z = zone(h, ElementType::SEG2, {0, 1, 1, 2});
  SubMesh::seal(z);
  Mesh m = mesh_of({z, zone(h, ElementType::POI1, {3, 3})});
  // Colouring works on the shared zones in place, the sealed one included, and the returned mesh
  // lists those same zones.
  Mesh coloured = m.set_face_color({220, 60, 60});
  EXPECT_EQ(identities(coloured), identities(m));
  EXPECT_EQ(z.read()->face_color(), (pym::Rgb{220, 60, 60}));
  Mesh copy = m.duplicate();
  // The duplicate has its own connectivity and so doubles the 1, 2, 1, 2 references of the
  // original zones.
  EXPECT_EQ(counts(h, {0, 1, 2, 3}), (Ids{2, 4, 2, 4}));
  EXPECT_FALSE(copy.subs()[0].read()->sealed());
  EXPECT_EQ(copy.subs()[0].read()->face_color(), (pym::Rgb{220, 60, 60}));
  Mesh supports = m.to_poi1();
  EXPECT_TRUE(supports.subs()[0].same(z.read()->to_poi1()));
  // The POI1 zone names node 3 twice, and its support lists it once.
  EXPECT_EQ(supports.subs()[1].read()->cell_count(), 1u);
}

// ---- nearest_node ----------------------------------------------------------------------

std::uint32_t brute_nearest(const CoordsHandle& h, const Mesh& m, std::span<const double> p) {
  Ids used;
  for (const auto& s : m.subs()) {
    auto r = s.read();
    used.insert(used.end(), r->connectivity().begin(), r->connectivity().end());
  }
  // Rising ids together with the strict comparison below make the smaller id win a tie.
  std::sort(used.begin(), used.end());
  auto c = h.read();
  std::uint32_t best = used[0];
  // Squared distances are never negative, so -1 marks that no node has been measured yet.
  double best_d = -1;
  for (auto id : used) {
    double d = 0;
    auto x = c->position(id);
    for (std::size_t k = 0; k < p.size(); ++k) d += (x[k] - p[k]) * (x[k] - p[k]);
    if (best_d < 0 || d < best_d) {
      best = id;
      best_d = d;
    }
  }
  return best;
}

TEST(NearestNode, TiesGoToTheSmallerIdAndUnusedNodesNeverWin) {
  auto h = CoordsHandle::make(Coords::create(2));
  h.write()->add_nodes(std::vector<double>{2, 0, 0, 0, -2, 0, 0.1, 0});  // node 3 is used by no cell
  // Zones list the larger ids first, so a search that kept the first node it met would give 2
  // instead of 1 for the tie at (-1, 0).
  Mesh m = mesh_of({zone(h, ElementType::POI1, {2, 0}), zone(h, ElementType::SEG2, {1, 0})});
  const double mid[] = {0, 0};
  EXPECT_EQ(m.nearest_node(std::vector<double>{0.0, 1.0}).id(), 1u);
  // The unused node 3 at (0.1, 0) is 0.9 away and would win if the search went over the whole
  // registry.
  EXPECT_EQ(m.nearest_node(std::vector<double>{1.0, 0.0}).id(), 0u);  // 0 and 1 are both at 1
  EXPECT_EQ(m.nearest_node(std::vector<double>{-1.0, 0.0}).id(), 1u);  // 1 and 2 are both at 1
  EXPECT_EQ(m.nearest_node(mid).id(), 1u);
  EXPECT_EQ(error_of([&] { m.nearest_node(std::vector<double>{1, 2, 3}); }),
            "nearest_node: point has 3 coordinates, mesh is 2-D");
  Mesh empty = mesh_of({zone(h, ElementType::TRI3, {})});
  EXPECT_EQ(error_of([&] { empty.nearest_node(mid); }), "nearest_node: mesh references no nodes");
  // With no zone at all there is no registry to ask, so the error comes from coords() and not from
  // the search.
  EXPECT_EQ(error_of([&] { Mesh().nearest_node(mid); }), "coords: mesh has no submeshes");
}

TEST(NearestNode, MatchesBruteForceOnRandomClouds) {
  // The fixed seed gives the same clouds in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> grid(0, 20);  // coarse grid: many exact ties
  for (std::uint8_t dim : {1, 2, 3}) {
    auto h = CoordsHandle::make(Coords::create(dim));
    std::vector<double> xs;
    // In 1-D, 3000 nodes share 21 places, about 143 on each, so the rule for ties is tested all
    // the time.
    for (int i = 0; i < 3000 * dim; ++i) xs.push_back(grid(rng) * 0.5);
    h.write()->add_nodes(xs);
    Ids a, b;
    // Every third id goes to one zone and the rest to the other; with the shuffle, neither zone
    // order nor cell order settles a tie by luck.
    for (std::uint32_t i = 0; i < 3000; ++i) (i % 3 == 0 ? a : b).push_back(i);
    std::shuffle(a.begin(), a.end(), rng);
    Mesh m = mesh_of({zone(h, ElementType::POI1, a), zone(h, ElementType::POI1, b)});
    for (int q = 0; q < 300; ++q) {
      std::vector<double> p;
      // Queries run from -1 to 10 while nodes lie between 0 and 10, so some points fall outside
      // the cloud.
      for (int k = 0; k < dim; ++k) p.push_back(grid(rng) * 0.55 - 1.0);
      EXPECT_EQ(m.nearest_node(p).id(), brute_nearest(h, m, p)) << int(dim);
    }
  }
}

TEST(NearestNode, CachedIndexFollowsMovesAndNewCells) {
  auto h = line_of_nodes(100);
  auto z = zone(h, ElementType::SEG2, {});
  // The cells use nodes 0 to 49 of the 100, so node 49 is the nearest to x = 80.2 although node 80
  // exists.
  for (std::uint32_t i = 0; i + 1 < 50; ++i) z.write()->add_cell(Ids{i, i + 1});
  Mesh m = mesh_of({z});
  const double far[] = {80.2, 0};
  EXPECT_EQ(m.nearest_node(far).id(), 49u);
  auto index = z.read()->node_index();
  auto tree = index->point_tree().load();
  ASSERT_TRUE(tree);
  EXPECT_EQ(m.nearest_node(std::vector<double>{3.2, 0}).id(), 3u);
  EXPECT_EQ(index->point_tree().load(), tree);  // reused, not rebuilt
  // Moving a node invalidates the index.
  h.write()->set_position(10, std::vector<double>{80, 0.1});
  EXPECT_EQ(m.nearest_node(far).id(), 10u);
  EXPECT_NE(index->point_tree().load(), tree);
  // A new cell brings a new node in.
  z.write()->add_cell(Ids{49, 80});
  EXPECT_EQ(m.nearest_node(far).id(), 80u);
  // A new active configuration, where node 80 sits elsewhere.
  h.write()->add_config("moved");
  h.write()->select(1);
  // The move applies to the selected configuration alone. Node 10 wins here, so the new
  // configuration began with the current positions, and going back to 0 makes node 80 win again.
  h.write()->set_position(80, std::vector<double>{-5, 0});
  EXPECT_EQ(m.nearest_node(far).id(), 10u);
  h.write()->select(0);
  EXPECT_EQ(m.nearest_node(far).id(), 80u);
}

TEST(NearestNode, NaNCoordinatesNeverWinOverNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto h = CoordsHandle::make(Coords::create(2));
  // Nodes 0 and 2 have a NaN in one coordinate and 0 in the other. Node 3 is at 32 and node 1 at
  // 50 in squared distance, so node 3 must win even though a NaN node is met first.
  h.write()->add_nodes(std::vector<double>{nan, 0, 5, 5, 0, nan, 4, 4});
  Mesh m = mesh_of({zone(h, ElementType::POI1, {0, 1, 2, 3})});
  EXPECT_EQ(m.nearest_node(std::vector<double>{0, 0}).id(), 3u);
  // A query point that is not finite is refused, naming its first such coordinate.
  EXPECT_EQ(error_of([&] { m.nearest_node(std::vector<double>{nan, 0}); }),
            "nearest_node: point coordinate 0 is NaN; the point must be finite");
  EXPECT_EQ(error_of([&] { m.nearest_node(std::vector<double>{0, -std::numeric_limits<double>::infinity()}); }),
            "nearest_node: point coordinate 1 is -inf; the point must be finite");
}

}  // namespace
