/*
 * Checks the unit accessor on the aggregate classes. Default-built aggregates of six classes must
 * each be refused with a text naming the class, its word for a zone and the count found. A Mesh is
 * then grown in place to show that one zone comes back as the same handle and that two are
 * refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"
#include "containers/aggregate.hpp"
#include "containers/element_field.hpp"
#include "containers/evolution.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/matrix/matrix.hpp"
#include "containers/mesh.hpp"
#include "containers/node_field.hpp"

namespace {

using pym::ElementType;
using pym::Mesh;
using pym::SubMesh;
using pym::SubMeshHandle;
using pym::testing::error_of;

// Default-constructs Agg, so the class needs no nodes or supports, and hands back the refusal text
// that error_of captures.
template <class Agg>
std::string unit_of_empty() {
  return error_of([] { (void)pym::unit(Agg()); });
}

TEST(Aggregate, UnitOfAnEmptyAggregateNamesItsClassAndZones) {
  EXPECT_EQ(unit_of_empty<Mesh>(), "expected a unitary Mesh (exactly one submesh(es)), found 0");
  EXPECT_EQ(unit_of_empty<pym::FiniteElementSpace>(),
            "expected a unitary FiniteElementSpace (exactly one subspace(s)), found 0");
  EXPECT_EQ(unit_of_empty<pym::NodeField>(), "expected a unitary NodeField (exactly one subfield(s)), found 0");
  EXPECT_EQ(unit_of_empty<pym::ElementField>(), "expected a unitary ElementField (exactly one subfield(s)), found 0");
  EXPECT_EQ(unit_of_empty<pym::Matrix>(), "expected a unitary Matrix (exactly one sub-matrix(es)), found 0");
  EXPECT_EQ(unit_of_empty<pym::Evolution>(),
            "expected a unitary Evolution (exactly one sub-evolution(s)), found 0");
}

TEST(Aggregate, UnitIsTheSoleZoneAndRefusesTwo) {
  const auto h = pym::testing::registry(4);
  const SubMeshHandle a = SubMeshHandle::make(SubMesh::from_connectivity(h, ElementType::SEG2, {0, 1}));
  const SubMeshHandle b = SubMeshHandle::make(SubMesh::from_connectivity(h, ElementType::SEG2, {2, 3}));
  Mesh m;
  m.add_sub(a);
  EXPECT_TRUE(pym::unit(m).same(a));
  // The mesh accepted just above now holds two zones, so the count is taken at each call and an
  // earlier success does not carry over.
  m.add_sub(b);
  EXPECT_EQ(error_of([&] { (void)pym::unit(m); }), "expected a unitary Mesh (exactly one submesh(es)), found 2");
  // The same handle twice is still two zones.
  Mesh twice;
  twice.add_sub(a);
  twice.add_sub(a);
  EXPECT_EQ(error_of([&] { (void)pym::unit(twice); }), "expected a unitary Mesh (exactly one submesh(es)), found 2");
}

}  // namespace
