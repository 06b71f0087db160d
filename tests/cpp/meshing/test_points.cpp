/*
 * Checks node selection over meshes of several zones, and how reads and releases behave once the
 * registry has collected a node still in use. The selection tests wrap connectivity lists in
 * sub-meshes and query the mesh through a frame or a sphere. The collection tests change reference
 * counts by hand before calling gc.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "atoms/node.hpp"
#include "containers/mesh.hpp"
#include "dump/mesh.hpp"
#include "meshing/points.hpp"

namespace {

using pym::CoordsHandle;
using pym::ElementType;
using pym::Mesh;
using pym::Node;
using pym::SubMesh;
using pym::SubMeshHandle;
using Ids = std::vector<std::uint32_t>;
using pym::testing::error_of;
using pym::testing::registry;

Ids ids_of(const SubMeshHandle& s) {
  auto r = s.read();
  return Ids(r->connectivity().begin(), r->connectivity().end());
}

TEST(SelectNodes, CandidatesInFirstAppearanceOrderOneZonePerInput) {
  const CoordsHandle c = registry(10);  // node i at x = i
  Mesh m;
  m.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::SEG2, {4, 2, 7, 2, 9, 4})));
  m.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::TRI3, {})));
  m.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::SEG2, {9, 1})));
  const auto frame = pym::SelectionFrame::make(m, 0.0, "probe");
  Ids seen;
  const Mesh r = pym::select_nodes(m, frame, [&](std::span<const double> x) {
    seen.push_back(static_cast<std::uint32_t>(x[0]));
    return x[0] == 9.0 || x[0] == 2.0;
  });
  // Duplicates are dropped within a zone but not across zones: 9 is tested for the first zone and
  // again for the third. The empty zone causes no call.
  EXPECT_EQ(seen, (Ids{4, 2, 7, 9, 9, 1}));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(ids_of(r.subs()[0]), (Ids{2, 9}));
  EXPECT_TRUE(ids_of(r.subs()[1]).empty());
  EXPECT_EQ(ids_of(r.subs()[2]), (Ids{9}));
  for (const auto& s : r.subs()) EXPECT_EQ(s.read()->element_type(), ElementType::POI1);
}

TEST(SelectNodes, DefaultToleranceFromTheBoxOfAllZones) {
  const CoordsHandle c = registry(5);
  Mesh m;
  m.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::POI1, {1})));
  m.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::POI1, {4})));
  // The cells use x = 1 and x = 4, so the extent is 3 and the tolerance 1e-6 of it. Either zone
  // alone would have no extent.
  EXPECT_DOUBLE_EQ(pym::SelectionFrame::make(m, std::nullopt, "t").tol, 3e-6);
  EXPECT_EQ(pym::SelectionFrame::make(Mesh(), std::nullopt, "t").tol, 0.0);
  EXPECT_EQ(pym::SelectionFrame::make(Mesh(), std::nullopt, "t").dim, 0u);
  Mesh cellless;
  cellless.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::POI1, {})));
  EXPECT_EQ(pym::SelectionFrame::make(cellless, std::nullopt, "t").tol, 0.0);
}

TEST(SelectNodes, ACollectedNodeIsRefused) {
  const CoordsHandle c = registry(3);
  Mesh m;
  m.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::POI1, {0, 2})));
  {
    auto w = c.write();
    const Ids two{2};
    w->decref_all(two);  // drops the cell's reference: node 2 is collectable
    w->gc();
  }
  const double origin[] = {0.0, 0.0};
  // An explicit tolerance and a derived one must end in the same error.
  EXPECT_EQ(error_of([&] { pym::points_in_sphere(m, origin, 1.0, 0.5); }), "node 2 not found or collected");
  EXPECT_EQ(error_of([&] { pym::points_in_sphere(m, origin, 1.0, std::nullopt); }),
            "node 2 not found or collected");
}

TEST(NodeRelease, CountsAndCollectedNodes) {
  const CoordsHandle c = registry(4);
  Node a = Node::adopt(c, 3);
  // adopt adds no reference of its own, so these two increfs stand for a and b: the count is 2
  // while both live and 1 after b is destroyed.
  c.write()->incref(Ids{3});
  c.write()->incref(Ids{3});
  {
    Node b = Node::adopt(c, 3);
    EXPECT_EQ(c.read()->refcount(3), 2u);
  }
  EXPECT_EQ(c.read()->refcount(3), 1u);
  c.write()->decref(3);
  // The decref above took the count that a relied on, so all four nodes are unreferenced here.
  EXPECT_EQ(c.write()->gc(), 4u);
  const std::string text = pym::node_repr(a);
  EXPECT_NE(text.find("position: <node 3 not found or collected> }"), std::string::npos) << text;
  a.release();  // nothing to give back, nothing raised
  EXPECT_FALSE(c.read()->is_alive(3));
}

}  // namespace
