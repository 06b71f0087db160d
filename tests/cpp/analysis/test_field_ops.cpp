/*
 * Exercises node fields and element fields: component selection and renaming, in-place scalar
 * updates, reductions, algebra between fields, masks, consolidation and independence from the
 * thread count. A typical test builds a small mesh, fills zones through write handles, runs one
 * operation and compares names, values, zone identity or the exact error text. Zones refer to a
 * support, and the tests tell a support that is the same object from one that merely lists the
 * same nodes. Where two zones hold the same node, the expected results fix which zone's value
 * survives. No state passes between tests, since each one creates its own coordinate registry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "containers/element_field.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/mesh.hpp"
#include "containers/node_field.hpp"
#include "atoms/coords.hpp"
#include "base/error.hpp"
#include "analysis/element_field/consolidate.hpp"
#include "analysis/node_field/consolidate.hpp"
#include "base/parallel.hpp"

namespace {

using namespace pym;
using Names = std::vector<std::string>;
using Ids = std::vector<std::uint32_t>;
using Vec = std::vector<double>;

// NaN compares unequal to itself, so tests expecting it go through `std::isnan` or `same_bits`
// instead of a plain equality.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

using pym::testing::error_of;

// Compares the bit patterns, which is stricter than `==`: 0.0 and -0.0 differ here, while a NaN
// equals another NaN with the same bits.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
// Vectors of different lengths count as different before any element is read, so the loop can
// index both with one counter.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) return false;
  }
  return true;
}

// Plain functions passed as the per-value operator of `combine`, `merge_components`,
// `merge_subfield` and `scalar_op`. They carry no trait like the one in `Minus`, so with `sub` a
// value held by the right operand alone comes through unchanged.
double add(double a, double b) { return a + b; }
double sub(double a, double b) { return a - b; }
double mul(double a, double b) { return a * b; }
double divide(double a, double b) { return a / b; }
// A subtraction whose right operand alone enters negated.
struct Minus {
  // With this flag a value v held by the right operand alone becomes 0.0 - v in `combine`. The
  // large-zone test below relies on it.
  static constexpr bool kNegatesRight = true;
  double operator()(double a, double b) const { return a - b; }
};

// Two QUA4 cells in two submeshes sharing nodes 1 and 4:   3 - 4 - 5
//                                                          0 - 1 - 2
struct TwoSubmeshes {
  CoordsHandle coords = CoordsHandle::make(Coords::create(2));
  SubMeshHandle left, right;
  Mesh mesh;

  TwoSubmeshes() {
    // The registry has two dimensions, so the flat list reads as x, y pairs: node 4 is the fifth
    // pair, (1, 1). The nodes must exist before the connectivities below refer to them.
    coords.write()->add_nodes(Vec{0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1});
    // The connectivity also fixes the row order of zones on this submesh: rows 0 to 3 are nodes 0,
    // 1, 4, 3. On the right one they are nodes 1, 2, 5, 4. The expected vectors in the tests
    // follow these orders.
    left = SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::QUA4, {0, 1, 4, 3}));
    right = SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::QUA4, {1, 2, 5, 4}));
    mesh.add_sub(left);
    mesh.add_sub(right);
  }
  // Each call makes a new submesh, even for ids already used. Two calls with the same ids
  // therefore give two distinct supports, which several tests use to provoke the support mismatch
  // errors; a test that needs one support must keep the handle and reuse it.
  SubMeshHandle poi1(Ids ids) const { return SubMeshHandle::make(SubMesh::poi1_from_ids(coords, ids)); }
};

// A zone's values in row order.
Vec values_of(const SubNodeFieldHandle& h) {
  // The read access is kept in `z` while the values are copied, and the returned vector is
  // independent of later writes to the zone.
  const auto z = h.read();
  return Vec(z->values().begin(), z->values().end());
}
Names names_of(const SubNodeFieldHandle& h) { return h.read()->components(); }

// Sets every value of a zone: row r, component c gets base + 10 r + c.
void number(const SubNodeFieldHandle& h, double base) {
  auto z = h.write();
  const std::size_t n = z->component_count();
  auto v = z->values_mut();
  // Values lie row by row, so i / n is the row and i % n the component. With two components and
  // base 1, index 5 is row 2, component 1 and gets 1 + 20 + 1 = 22.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = base + 10.0 * static_cast<double>(i / n) + static_cast<double>(i % n);
}

// Sets component c at node id to f(id, c).
template <class F>
void by_node(const SubNodeFieldHandle& h, F&& f) {
  auto z = h.write();
  // Going through the node id of each row makes the value independent of row order. Zones sharing
  // a node then agree on it when given the same function, whereas `number` depends on the row and
  // usually makes them disagree.
  const auto nodes = z->support_nodes();
  const std::size_t n = z->component_count();
  for (std::size_t r = 0; r < nodes.size(); ++r) {
    for (std::size_t c = 0; c < n; ++c) z->set(r, c, f(nodes[r], c));
  }
}

// A registry of n nodes at x = 0, 1, …, n - 1 (node i at x = i).
CoordsHandle line_of_nodes(std::size_t n) {
  // One coordinate per node, so the flat vector handed to `add_nodes` has exactly n entries.
  auto coords = CoordsHandle::make(Coords::create(1));
  Vec x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>(i);
  coords.write()->add_nodes(x);
  return coords;
}

// Takes the values row by row. There must be no more of them than rows times components, because
// `std::copy` writes without checking the end of the zone's storage.
SubNodeField zone_with(const SubMeshHandle& support, Names names, Vec values) {
  SubNodeField z = SubNodeField::on_submesh(support, std::move(names));
  std::copy(values.begin(), values.end(), z.values_mut().begin());
  return z;
}

// ---- keep, rename, scalar updates ------------------------------------------------------------

TEST(FieldComponents, SelectKeepsTheZoneOrder) {
  // The rows are (1, 2, 3) and (4, 5, 6). Asking for u_z then u_x still gives the columns in zone
  // order, hence 1, 3, 4, 6. A repeated name adds no second column, and an unknown name is ignored
  // as long as another one matches.
  TwoSubmeshes m;
  const SubNodeField z = zone_with(m.poi1({0, 1}), {"u_x", "u_y", "u_z"}, {1, 2, 3, 4, 5, 6});
  struct Case {
    Names request;
    Names names;
    Vec values;
  };
  for (const auto& c : {Case{{"u_z", "u_x"}, {"u_x", "u_z"}, {1, 3, 4, 6}}, Case{{"u_x", "T", "u_x"}, {"u_x"}, {1, 4}},
                        Case{{"u_y", "u_z", "u_x"}, {"u_x", "u_y", "u_z"}, {1, 2, 3, 4, 5, 6}}}) {
    const SubNodeField s = z.select_components(c.request);
    EXPECT_EQ(s.components(), c.names);
    EXPECT_EQ(Vec(s.values().begin(), s.values().end()), c.values);
    EXPECT_TRUE(s.same_support(z));
  }
  // Only a request that matches nothing at all is an error.
  EXPECT_EQ(error_of([&] { z.select_components(Names{"T"}); }),
            "select_components: this sub-field carries none of [\"T\"]");
}

// Filtering, renaming and name indexing give new fields: no result zone is a source zone, so
// writing into the result leaves the source as it was. Both aggregate classes follow it.
template <class Field>
void expect_new_zones(const Field& source, const Field& result, const char* name) {
  // Compares every result zone with every source zone by identity, so a zone reused at a different
  // position is caught too.
  for (const auto& r : result.subs()) {
    for (const auto& s : source.subs()) EXPECT_FALSE(r.same(s)) << name;
  }
  // The snapshot has to be taken before the writes below, or a shared zone would be compared with
  // its own modified values. The final comparison uses `==`, so the source must not contain NaN.
  std::vector<std::vector<double>> before;
  for (const auto& s : source.subs()) {
    const auto z = s.read();
    before.push_back(Vec(z->values().begin(), z->values().end()));
  }
  // These writes change the caller's result although it is passed as const, since they go through
  // the zone handles. Callers must check the result's values before calling this function.
  for (const auto& r : result.subs()) {
    for (double& v : r.write()->values_mut()) v += 100.0;
  }
  for (std::size_t i = 0; i < source.size(); ++i) {
    const auto z = source.subs()[i].read();
    EXPECT_EQ(Vec(z->values().begin(), z->values().end()), before[i]) << name;
  }
}

TEST(FieldComponents, FilterAndRenameNeverShareZonesWithTheSource) {
  TwoSubmeshes m;
  NodeField f = NodeField::with_components_per_submesh(m.mesh, {{"u_x", "u_y"}, {"u_x", "T"}});
  number(f.subs()[0], 0.0);
  const NodeField g = f.filter_components(Names{"u_y", "u_x"});
  // Both zones carry at least one of the requested names, so neither is dropped.
  ASSERT_EQ(g.size(), 2u);
  // A zone whose components are all kept is copied, in its own order.
  EXPECT_EQ(names_of(g.subs()[0]), (Names{"u_x", "u_y"}));
  EXPECT_EQ(values_of(g.subs()[0]), values_of(f.subs()[0]));
  // The second zone held u_x and T; u_y is not in it, which is no error because u_x matches.
  EXPECT_EQ(names_of(g.subs()[1]), (Names{"u_x"}));
  expect_new_zones(f, g, "NodeField filter");
  expect_new_zones(f, f.filter_component("T"), "NodeField filter one");
  expect_new_zones(f, f.rename_component("T", "q"), "NodeField rename");

  const FiniteElementSpace space = FiniteElementSpace::lagrange1(m.mesh);
  const ElementField e = ElementField::with_components_per_subspace(space, {{"E", "nu"}, {"T"}});
  // A single non-zero value at cell 0, Gauss point 0, to show below that filtering copies values
  // and not just names.
  e.subs()[0].write()->set_value(0, 0, "E", 210.0);
  const ElementField only_e = e.filter_components(Names{"nu", "E"});
  // The zone with only T matches neither name and disappears from the result.
  ASSERT_EQ(only_e.size(), 1u);
  EXPECT_EQ(only_e.subs()[0].read()->components(), (Names{"E", "nu"}));
  EXPECT_EQ(only_e.subs()[0].read()->value(0, 0, "E"), 210.0);
  expect_new_zones(e, only_e, "ElementField filter");
  expect_new_zones(e, e.filter_component("T"), "ElementField filter one");
  expect_new_zones(e, e.rename_component("E", "Y"), "ElementField rename");

  const NodeField only_t = f.filter_component("T");
  ASSERT_EQ(only_t.size(), 1u);
  EXPECT_EQ(names_of(only_t.subs()[0]), (Names{"T"}));
  // An empty request matches no zone and is refused instead of giving an empty field.
  EXPECT_EQ(error_of([&] { f.filter_components(Names{}); }), "filter_components: no zone carries any of []");
  // The quote inside the name comes out escaped in the message.
  EXPECT_EQ(error_of([&] { f.filter_component("p\"q"); }), "filter_components: no zone carries any of [\"p\\\"q\"]");
}

TEST(FieldComponents, RenameKeepsThePositionAndRefusesClashes) {
  TwoSubmeshes m;
  const SubNodeField z = zone_with(m.poi1({0}), {"u_x", "u_y", "u_z"}, {1, 2, 3});
  // Only the name changes: the column stays in second position and its values stay with it.
  const SubNodeField r = z.rename_component("u_y", "v");
  EXPECT_EQ(r.components(), (Names{"u_x", "v", "u_z"}));
  EXPECT_EQ(Vec(r.values().begin(), r.values().end()), (Vec{1, 2, 3}));
  // Renaming a component to its own name is accepted, so the clash test must not count the
  // component being renamed.
  EXPECT_EQ(z.rename_component("u_x", "u_x").components(), z.components());
  EXPECT_EQ(error_of([&] { z.rename_component("u_x", "u_y"); }),
            "rename_component: target `u_y` already names another component");
  EXPECT_EQ(error_of([&] { z.rename_component("T", "q"); }), "unknown component: T");

  // In an aggregate, a zone with u_y but not u_x is copied as it is.
  const NodeField f = NodeField::with_components_per_submesh(m.mesh, {{"u_x"}, {"u_y"}});
  // The clash is judged zone by zone. u_y exists in the field, but not in the zone that holds u_x,
  // so the rename goes through.
  const NodeField g = f.rename_component("u_x", "u_y");
  EXPECT_EQ(names_of(g.subs()[0]), (Names{"u_y"}));
  EXPECT_EQ(names_of(g.subs()[1]), (Names{"u_y"}));
  EXPECT_FALSE(g.subs()[1].same(f.subs()[1]));
  // The aggregate fails only when no zone carries the old name, and its message differs from the
  // one a single zone gives.
  EXPECT_EQ(error_of([&] { f.rename_component("T", "q"); }), "rename_component: no zone carries component `T`");
}

TEST(FieldComponents, ScalarUpdatesInPlace) {
  TwoSubmeshes m;
  NodeField f = NodeField::with_components_per_submesh(m.mesh, {{"T", "q"}, {"u"}});
  // The left zone gets T = 1, 11, 21, 31 and q = 2, 12, 22, 32 on its four rows.
  number(f.subs()[0], 1.0);
  number(f.subs()[1], 1.0);
  const Vec right = values_of(f.subs()[1]);

  // The four updates act in sequence on T: 1 becomes 2, 4, 3.5, then 0.875, and 31 ends as 63.5 /
  // 4 = 15.875. These values are exact in binary, so plain equality is enough.
  f.add_to_component("T", 1.0);
  f.mul_to_component("T", 2.0);
  f.sub_to_component("T", 0.5);
  f.div_to_component("T", 4.0);
  EXPECT_EQ(values_of(f.subs()[0]), (Vec{0.875, 2, 5.875, 12, 10.875, 22, 15.875, 32}));
  // The right zone has no T, so the updates pass over it without an error.
  EXPECT_EQ(values_of(f.subs()[1]), right);

  EXPECT_EQ(error_of([&] { f.add_to_component("X", 1.0); }), "no sub-field defines component X");
  // X does not exist either, yet the message is about the division: the zero divisor is refused
  // before the name is looked up. Both signs of zero are refused, on the field and on a single
  // zone.
  for (double zero : {0.0, -0.0}) {
    EXPECT_EQ(error_of([&] { f.div_to_component("X", zero); }), "div_to_component: division by zero");
    EXPECT_EQ(error_of([&] { f.subs()[0].write()->div_to_component("X", zero); }),
              "div_to_component: division by zero");
  }
  EXPECT_EQ(error_of([&] { f.subs()[0].write()->add_to_component("X", 1.0); }), "unknown component: X");
  EXPECT_EQ(values_of(f.subs()[1]), right);

  // NaN is not zero, so it is accepted as a divisor and turns every value of the component into
  // NaN.
  f.div_to_component("u", kNaN);
  for (double v : values_of(f.subs()[1])) EXPECT_TRUE(std::isnan(v));

  // A zone without points takes the update without error.
  NodeField empty = NodeField::on_submesh(m.poi1({}), {"T"});
  EXPECT_NO_THROW(empty.add_to_component("T", 1.0));
}

TEST(FieldComponents, AZoneHeldTwiceIsUpdatedOnce) {
  TwoSubmeshes m;
  NodeField f = NodeField::create(m.mesh, {"T"});
  f.add_sub(f.subs()[0]);  // the same zone again
  f.add_to_component("T", 1.0);
  // The field lists the zone twice, but the update is applied per distinct zone: 0 + 1 gives 1,
  // not 2. Multiplying by 3 likewise gives 3, not 9, and both entries show the same values because
  // they are one zone.
  EXPECT_EQ(values_of(f.subs()[0]), (Vec{1, 1, 1, 1}));
  f.mul_to_component("T", 3.0);
  EXPECT_EQ(values_of(f.subs()[0]), (Vec{3, 3, 3, 3}));
  EXPECT_EQ(values_of(f.subs()[1]), (Vec{3, 3, 3, 3}));
}

// ---- sums and extrema ---------------------------------------------------------------------

TEST(FieldReductions, SumsCountASharedNodeOncePerZone) {
  TwoSubmeshes m;
  NodeField f = NodeField::with_components_per_submesh(m.mesh, {{"T"}, {"T", "q"}});
  f.add_to_component("T", 1.0);
  f.add_to_component("q", 2.0);
  // T is 1 on four rows in each of the two zones, so the sum is 8 although the mesh has six nodes:
  // nodes 1 and 4 count twice. q is 2 on four rows of the second zone alone, which also gives 8.
  EXPECT_EQ(f.sum("T"), 8.0);
  EXPECT_EQ(f.sum("q"), 8.0);
  EXPECT_EQ(f.subs()[1].read()->sum("q"), 8.0);
  // The aggregate needs one zone with the component, while a single zone fails when it lacks it
  // itself; the two messages differ.
  EXPECT_EQ(error_of([&] { f.sum("X"); }), "sum: no sub-field defines component X");
  EXPECT_EQ(error_of([&] { f.subs()[0].read()->sum("q"); }), "unknown component: q");

  const NodeField empty = NodeField::on_submesh(m.poi1({}), {"T"});
  const double s = empty.subs()[0].read()->sum("T");
  // The sum of nothing is -0.0, the value that leaves any number unchanged when added, -0.0
  // included, whereas 0.0 + -0.0 gives 0.0. The bit comparison is needed because `==` treats the
  // two zeros as equal.
  EXPECT_TRUE(same_bits(s, -0.0));
  EXPECT_TRUE(same_bits(empty.sum("T"), -0.0));
}

TEST(FieldReductions, ExtremaIgnoreNaNAndLetTheLaterOfEqualValuesWin) {
  TwoSubmeshes m;
  const auto support = m.poi1({0, 1, 2, 3});
  struct Case {
    Vec values;
    Extremum which;
    double expected;
  };
  // The ties use zeros of opposite sign, since those are equal values that can still be told
  // apart: for 0.0 then -0.0 the largest is -0.0, and the reverse order gives 0.0. NaN is the
  // result only when there is no other value.
  const std::vector<Case> cases = {
      {{kNaN, 3, -1, kNaN}, Extremum::Largest, 3},   {{kNaN, 3, -1, kNaN}, Extremum::Smallest, -1},
      {{kNaN, kNaN, kNaN, kNaN}, Extremum::Largest, kNaN}, {{0.0, -0.0, 1, -1}, Extremum::Smallest, -1},
      {{0.0, -0.0, -5, -6}, Extremum::Largest, -0.0}, {{-0.0, 0.0, -5, -6}, Extremum::Largest, 0.0},
      {{-kInf, 0, 0, 0}, Extremum::Smallest, -kInf},
  };
  for (const auto& c : cases) {
    const SubNodeField z = zone_with(support, {"T"}, c.values);
    const double got = z.extremum(std::string("T"), c.which);
    // Any NaN is accepted for a NaN case, while other results must match to the bit so that the
    // sign of zero is checked.
    EXPECT_TRUE(same_bits(got, c.expected) || (std::isnan(got) && std::isnan(c.expected))) << got;
  }
}

TEST(FieldReductions, ExtremaAcrossZones) {
  TwoSubmeshes m;
  NodeField f;
  // T is 0.0 and NaN here, q is 9 and -3. The second zone holds -0.0 twice for T, so the largest T
  // ties between the zones.
  f.add_sub(SubNodeFieldHandle::make(zone_with(m.poi1({0, 1}), {"T", "q"}, {0.0, 9, kNaN, -3})));
  f.add_sub(SubNodeFieldHandle::make(zone_with(m.poi1({1, 2}), {"T"}, {-0.0, -0.0})));
  // Without a component every value is pooled; of the equal zeros the later zone's wins.
  EXPECT_EQ(f.extremum(std::nullopt, Extremum::Largest), 9.0);
  EXPECT_EQ(f.extremum(std::nullopt, Extremum::Smallest), -3.0);
  EXPECT_TRUE(same_bits(f.extremum(std::string("T"), Extremum::Largest), -0.0));
  // The messages begin with min or max according to the extremum asked for, not with the name of
  // the method.
  EXPECT_EQ(error_of([&] { f.extremum(std::string("u"), Extremum::Smallest); }), "min: no sub-field defines component u");

  // A zone carrying the component without any point fails the whole operation; without a
  // component empty zones are skipped.
  f.add_sub(SubNodeFieldHandle::make(SubNodeField::on_submesh(m.poi1({}), {"T"})));
  EXPECT_EQ(error_of([&] { f.extremum(std::string("T"), Extremum::Largest); }),
            "max: no value for component T (empty support)");
  EXPECT_EQ(f.extremum(std::nullopt, Extremum::Largest), 9.0);
  NodeField empty = NodeField::on_submesh(m.poi1({}), {"T"});
  EXPECT_EQ(error_of([&] { empty.extremum(std::nullopt, Extremum::Largest); }), "max: the field holds no value");
  // A field without zones gives the same error as one whose zones are all empty.
  EXPECT_EQ(error_of([&] { NodeField().extremum(std::nullopt, Extremum::Smallest); }), "min: the field holds no value");
}

TEST(FieldReductions, ComponentsInFirstSeenOrder) {
  TwoSubmeshes m;
  const NodeField f = NodeField::with_components_per_submesh(m.mesh, {{"u_x", "u_y"}, {"u_y", "T"}});
  // u_y appears in both zones but is listed once, at its first position, and T follows.
  EXPECT_EQ(f.components(), (Names{"u_x", "u_y", "T"}));
  EXPECT_TRUE(NodeField().components().empty());
}

// ---- algebra ------------------------------------------------------------------------------

TEST(FieldAlgebra, MergeComponentsCopiesOneSidedComponentsUnchanged) {
  TwoSubmeshes m;
  const auto support = m.poi1({0, 1});
  const SubNodeField a = zone_with(support, {"u_x", "u_y"}, {1, 2, 3, 4});
  const SubNodeField b = zone_with(support, {"u_y", "u_z"}, {10, 20, 30, 40});
  // Columns are matched by name. The first row has u_x = 1 from a, u_y = 2 - 10 = -8 from both and
  // u_z = 20 from b. The 20 is copied as it is, not subtracted from zero.
  const SubNodeField d = SubNodeField::merge_components(a, b, sub);
  EXPECT_EQ(d.components(), (Names{"u_x", "u_y", "u_z"}));
  EXPECT_EQ(Vec(d.values().begin(), d.values().end()), (Vec{1, -8, 20, 3, -26, 40}));

  // Same node ids but a separate submesh: for these operations a support is the same only by
  // identity, so the zone is refused.
  const SubNodeField elsewhere = zone_with(m.poi1({0, 1}), {"u_x"}, {1, 2});
  EXPECT_EQ(error_of([&] { SubNodeField::merge_components(a, elsewhere, add); }),
            "merge_components: operands are not on the same support");
  EXPECT_EQ(error_of([&] { SubNodeField::pscal(a, elsewhere); }), "pscal: operands are not on the same support");
  EXPECT_EQ(error_of([&] { SubNodeField::dot(a, elsewhere); }), "dot: operands are not on the same support");
}

TEST(FieldAlgebra, CombinePairsZonesBySupport) {
  TwoSubmeshes m;
  NodeField a = NodeField::from_subs({});
  a.add_sub(SubNodeFieldHandle::make(zone_with(m.poi1({0}), {"T"}, {5})));
  NodeField b;
  b.add_sub(SubNodeFieldHandle::make(zone_with(m.poi1({1}), {"T"}, {7})));
  // The two zones lie on different nodes, so nothing is paired and the result holds one zone from
  // each side, left one first.
  const NodeField c = NodeField::combine(a, b, sub);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(values_of(c.subs()[0]), (Vec{5}));
  EXPECT_EQ(values_of(c.subs()[1]), (Vec{7}));  // not negated
  for (const auto& h : c.subs()) {
    EXPECT_FALSE(h.same(a.subs()[0]));
    EXPECT_FALSE(h.same(b.subs()[0]));
  }
  // f - f and f + f pair every zone with itself.
  NodeField f = NodeField::create(m.mesh, {"T"});
  // On nodes 0, 1, 4, 3 the first zone gets 1, 11, 21, 31; on nodes 1, 2, 5, 4 the second gets 2,
  // 12, 22, 32. They disagree at nodes 1 and 4, which makes it visible whose value is kept.
  number(f.subs()[0], 1.0);
  number(f.subs()[1], 2.0);
  // The nodes both supports hold (1, 4) stay in the first zone only.
  const NodeField twice = NodeField::combine(f, f, add);
  // Doubling the first zone gives 2, 22, 42, 62. The second result zone has only nodes 2 and 5,
  // with 2 * 12 = 24 and 2 * 22 = 44.
  EXPECT_EQ(values_of(twice.subs()[0]), (Vec{2, 22, 42, 62}));
  EXPECT_EQ(values_of(twice.subs()[1]), (Vec{24, 44}));
  // The first zone loses no node, so it keeps the operand's support instead of getting a new one.
  EXPECT_TRUE(twice.subs()[0].read()->same_support(*f.subs()[0].read()));
  const NodeField none = NodeField::combine(f, f, sub);
  EXPECT_EQ(values_of(none.subs()[0]), (Vec{0, 0, 0, 0}));
  EXPECT_EQ(values_of(none.subs()[1]), (Vec{0, 0}));
  // A left operand without zones gives copies of the right one, the second keeping the nodes
  // (2, 5) it does not share with the first.
  const NodeField copies = NodeField::combine(NodeField(), f, sub);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(values_of(copies.subs()[0]), values_of(f.subs()[0]));
  // Nodes 2 and 5 of the right operand, with their sign kept although the operator is `sub`.
  EXPECT_EQ(values_of(copies.subs()[1]), (Vec{12, 22}));
  EXPECT_EQ(copies.subs()[1].read()->support_nodes(), (Ids{2, 5}));
  EXPECT_FALSE(copies.subs()[0].same(f.subs()[0]));
  // Division by a zero field gives infinities and NaN, never an error.
  const NodeField q = NodeField::combine(f, NodeField::create(m.mesh, {"T"}), divide);
  // Row 0 is 1.0 / 0.0. The 0.0 / 0.0 case follows with two zero fields.
  EXPECT_EQ(values_of(q.subs()[0])[0], kInf);
  const NodeField zero = NodeField::create(m.mesh, {"T"});
  EXPECT_TRUE(std::isnan(values_of(NodeField::combine(zero, zero, divide).subs()[0])[0]));

  // A second fixture has its own registry. Its node ids look the same, but fields of different
  // registries cannot be combined.
  TwoSubmeshes other;
  EXPECT_EQ(error_of([&] { NodeField::combine(f, NodeField::create(other.mesh, {"T"}), add); }), "mismatched Coords");
}

TEST(FieldAlgebra, MergeSubfieldCombinesEveryZoneOnItsSupport) {
  TwoSubmeshes m;
  NodeField f = NodeField::with_components_per_submesh(m.mesh, {{"T"}, {"T"}});
  f.add_sub(SubNodeFieldHandle::make(SubNodeField::on_submesh(m.left, {"q"})));
  // The support is taken from the zone itself, because a newly built one would not count as the
  // same. The rows all hold T = 1, q = 2.
  const SubNodeField s = zone_with(f.subs()[0].read()->support(), {"T", "q"}, {1, 2, 1, 2, 1, 2, 1, 2});
  const NodeField r = NodeField::merge_subfield(f, s, add);
  // The third zone, merged with s too, holds only pairs the first holds: it is left out; the
  // second keeps the nodes it does not share with the first.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(names_of(r.subs()[0]), (Names{"T", "q"}));
  // T is 0 + 1 on each row. q is missing in the field's first zone, so it is taken from s as 2.
  EXPECT_EQ(values_of(r.subs()[0]), (Vec{1, 2, 1, 2, 1, 2, 1, 2}));
  // The second zone lies on another support, so it does not gain q from s.
  EXPECT_EQ(names_of(r.subs()[1]), (Names{"T"}));
  EXPECT_EQ(r.subs()[1].read()->support_nodes(), (Ids{2, 5}));
  r.check();
  // A zone on another support sharing nodes with s: the shared pairs take s's part once.
  NodeField g = NodeField::create(m.mesh, {"T"});
  number(g.subs()[0], 100.0);
  // Nodes 1 and 4 get 110 and 120, the values `number` gave them as rows 1 and 2 of the first
  // zone. The two zones thus agree on their shared nodes before the merge.
  by_node(g.subs()[1], [](std::uint32_t node, std::size_t) { return 100.0 + 10.0 * (node == 1 ? 1 : node == 4 ? 2 : 0); });
  const NodeField q = NodeField::merge_subfield(g, s.select_components(Names{"T"}).map([](double) { return 4.0; }), mul);
  q.check();
  // The operator is applied once per node: node 1 ends as 4 * 110 = 440 and not 1760, although two
  // zones hold it. Node 2 is outside the support of s and stays at 100.
  for (const std::uint32_t node : Ids{0, 1, 3, 4}) EXPECT_EQ(q.value(node, "T"), 4.0 * g.value(node, "T"));
  EXPECT_EQ(q.value(2, "T"), 100.0);
  const SubNodeField lone = zone_with(m.poi1({0}), {"T"}, {1});
  EXPECT_EQ(error_of([&] { NodeField::merge_subfield(f, lone, add); }),
            "merge_subfield: no zone shares the sub-field's support");
  // A field without zones gives the same error; s is not returned alone.
  EXPECT_EQ(error_of([&] { NodeField::merge_subfield(NodeField(), lone, add); }),
            "merge_subfield: no zone shares the sub-field's support");
}

TEST(FieldAlgebra, CombineWritesLargeSharedZonesInTasksOfRows) {
  // Zones of thousands of rows, each written by several tasks at once: rows shared at a zone's
  // end, spread through it, and held in part; a right zone on a support the left lacks.
  const std::uint32_t count = 12000;
  const CoordsHandle coords = line_of_nodes(count);
  // Covers the ids from first up to but not including last. The reversed case stores the highest
  // node in row 0, so row order and node order run opposite ways.
  const auto support = [&](std::uint32_t first, std::uint32_t last, std::uint32_t step, bool reversed) {
    Ids ids;
    for (std::uint32_t i = first; i < last; i += step) ids.push_back(i);
    if (reversed) std::reverse(ids.begin(), ids.end());
    return SubMeshHandle::make(SubMesh::poi1_from_ids(coords, ids));
  };
  // The first support holds nodes 0 to 6999 and the second 10999 down to 5000, so they overlap in
  // 5000 to 6999. The third takes every third node from 2000, spread over both, and the fourth
  // every second node from 9000, reaching past the others.
  const SubMeshHandle s[] = {support(0, 7000, 1, false), support(5000, 11000, 1, true), support(2000, 10000, 3, false),
                             support(9000, count, 2, false)};
  const auto field = [&](std::initializer_list<std::pair<int, Names>> zones, double scale) {
    NodeField f;
    for (const auto& [k, names] : zones) {
      f.add_sub(SubNodeFieldHandle::make(SubNodeField::on_submesh(s[k], names)));
      // Adding the support index k and the component position c gives different values to zones
      // holding the same node and name. A value taken from the wrong zone would therefore show up.
      by_node(f.subs().back(), [&](std::uint32_t node, std::size_t c) { return scale * (node + 0.25 * c) + k; });
    }
    return f;
  };
  const NodeField a = field({{0, {"u", "v"}}, {1, {"v", "w"}}, {2, {"u", "w"}}}, 1.0);
  const NodeField b = field({{1, {"u", "v", "w"}}, {0, {"u"}}, {3, {"v"}}, {2, {"u", "w"}}}, -3.0);
  // The first holder's value of every (node, name), read through one view at a time.
  const Names names{"u", "v", "w"};
  const auto table = [&](const NodeField& f) {
    const NodeFieldView view(f);
    std::vector<std::optional<double>> out;
    for (std::uint32_t node = 0; node < count; ++node)
      for (const std::string& name : names) out.push_back(view.value(node, name));
    return out;
  };
  const auto ta = table(a);
  // The second pass uses a as both operands, so each of its zones is paired with itself.
  for (const NodeField* right : {&b, &a}) {
    const NodeField r = NodeField::combine(a, *right, Minus{});
    r.check();
    // The table has three entries per node, one per name, so entry k belongs to node k / 3 and
    // name k % 3.
    const auto tb = table(*right), tr = table(r);
    std::size_t held = 0, defined = 0;
    for (const auto& h : r.subs()) held += h.read()->values().size();
    for (std::size_t k = 0; k < ta.size(); ++k) {
      const auto l = ta[k], q = tb[k];
      // Neither operand defines this pair; the count comparison after the loop makes sure the
      // result does not store it either.
      if (!l && !q) continue;
      ++defined;
      // Three cases: both sides give l - q, the left alone gives l, and the right alone gives 0.0
      // - q because `Minus` has the negation flag.
      ASSERT_EQ(tr[k], l && q ? *l - *q : l ? *l : 0.0 - *q) << "node " << k / 3 << ", " << names[k % 3];
    }
    // Stored values equal defined pairs, so no (node, name) pair is written in two zones and no
    // extra one is added.
    EXPECT_EQ(held, defined);
    // With a on both sides the second zone keeps v from node 7000 on and w on all its nodes; the
    // third keeps u from 7000 on and w below 5000. That makes 1 + 2 + 2 zones.
    EXPECT_EQ(r.size(), 5u);  // the first zone whole, the pieces of the others
  }
}

TEST(FieldAlgebra, SupportsCutFromSharedNodesLiveWithTheirZonesAndResultsOnly) {
  // Operators on zones sharing nodes, called from several threads at once: results made while the
  // operands live share the support cut from the second zone; once operands and results are gone,
  // every node is back to the references the mesh holds.
  TwoSubmeshes m;
  (void)NodeField::create(m.mesh, {"u"});  // the submeshes' POI1 supports, cached in them
  // Counted after the cached supports exist. Taken earlier, the count would miss the references
  // those supports hold and the final comparison would fail.
  const std::vector<std::uint32_t> before = m.coords.read()->refcounts();
  {
    const NodeField a = NodeField::create(m.mesh, {"u"}), b = NodeField::create(m.mesh, {"u"});
    number(a.subs()[1], 1.0);
    number(b.subs()[1], 2.0);
    const NodeField first = NodeField::combine(a, b, add);
    ASSERT_EQ(first.size(), 2u);
    // Holding this handle, together with `first`, keeps the cut support alive during the threads'
    // work, so their results can be compared with it by identity.
    const SubMeshHandle cut = first.subs()[1].read()->support();
    // Only nodes 2 and 5 remain in the second zone: 11 + 12 = 23 and 21 + 22 = 43.
    const Vec sums = values_of(first.subs()[1]);
    // The threads only count mismatches; the expectation is checked once, after the joins. The
    // counter must be atomic because four threads may increase it.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          const NodeField r = NodeField::combine(a, b, add), p = NodeField::psca(a, b);
          // The operands and `first` are shared by the threads and not written, while r and p
          // belong to one iteration and release their references at its end.
          if (r.size() != 2 || !r.subs()[1].read()->support().same(cut) || values_of(r.subs()[1]) != sums) ++wrong;
          if (p.size() != 2) ++wrong;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
  // The inner block has ended, so the operands, `first` and the cut handle are destroyed. An entry
  // still held elsewhere would show as a higher reference count.
  EXPECT_EQ(m.coords.read()->refcounts(), before);
}

TEST(FieldAlgebra, ScalarProducts) {
  TwoSubmeshes m;
  const auto support = m.poi1({0, 1});
  const SubNodeField x = zone_with(support, {"a", "b"}, {1, 2, 3, 4});
  // The components are in another order and include c, which x lacks, so products have to be
  // matched by name. Row 0 gives 1 * 100 + 2 * 10 = 120, row 1 gives 3 * 200 + 4 * 20 = 680.
  const SubNodeField y = zone_with(support, {"b", "c", "a"}, {10, 0, 100, 20, 0, 200});
  const SubNodeField p = SubNodeField::pscal(x, y);
  EXPECT_EQ(p.components(), (Names{"psca"}));
  EXPECT_EQ(Vec(p.values().begin(), p.values().end()), (Vec{120, 680}));
  EXPECT_EQ(SubNodeField::dot(x, y), 800.0);
  // No common component is not an error: the product is still a zone named psca, filled with 0.
  const SubNodeField other = zone_with(support, {"c"}, {5, 5});
  const SubNodeField none = SubNodeField::pscal(x, other);
  EXPECT_EQ(none.components(), (Names{"psca"}));
  EXPECT_EQ(Vec(none.values().begin(), none.values().end()), (Vec{0, 0}));
  EXPECT_EQ(SubNodeField::dot(x, other), 0.0);
  EXPECT_EQ(x.xtx(), 30.0);

  // Aggregates: pairing by support; a zone without partner adds nothing.
  NodeField f;
  // The clone stays on the support of x, and so does the clone of y below, which lets the two
  // aggregates pair these zones.
  f.add_sub(SubNodeFieldHandle::make(x.clone()));
  f.add_sub(SubNodeFieldHandle::make(zone_with(m.poi1({3}), {"a"}, {7})));
  NodeField g;
  g.add_sub(SubNodeFieldHandle::make(y.clone()));
  EXPECT_EQ(NodeField::xty(f, g), 800.0);
  EXPECT_EQ(NodeField::xty(f, f), 30.0 + 49.0);
  const NodeField ps = NodeField::psca(f, g);
  // The zone on node 3 has no partner in g, so it gives no zone in the product.
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(values_of(ps.subs()[0]), (Vec{120, 680}));
  // Another support: pairs met node by node, 0.0 where y defines none; a zone sharing no pair
  // with y is left out.
  NodeField at0 = NodeField::on_submesh(m.poi1({0}), {"a"});
  number(at0.subs()[0], 2.0);
  const NodeField across = NodeField::psca(g, at0);
  ASSERT_EQ(across.size(), 1u);
  // Node 0 has a = 100 in g and a = 2 in the other field, hence 200. Node 1 is only in g and
  // counts as 0.
  EXPECT_EQ(values_of(across.subs()[0]), (Vec{200, 0}));
  EXPECT_EQ(NodeField::xty(g, at0), 200.0);
  EXPECT_EQ(NodeField::xty(at0, g), 200.0);
  // Without any common pair `psca` returns a field with no zone and `xty` returns 0, neither of
  // them an error.
  EXPECT_EQ(NodeField::psca(g, NodeField::on_submesh(m.poi1({3}), {"a"})).size(), 0u);
  EXPECT_EQ(NodeField::xty(g, NodeField::on_submesh(m.poi1({3}), {"a"})), 0.0);
  TwoSubmeshes elsewhere;
  EXPECT_EQ(error_of([&] { NodeField::xty(g, NodeField::create(elsewhere.mesh, {"a"})); }), "mismatched Coords");
  EXPECT_EQ(error_of([&] { NodeField::psca(g, NodeField::create(elsewhere.mesh, {"a"})); }), "mismatched Coords");
  EXPECT_EQ(NodeField::xty(g, NodeField()), 0.0);
  // One field as both operands: every zone is read under one lock at a time.
  const NodeField self = NodeField::psca(f, f);
  EXPECT_EQ(values_of(self.subs()[1]), (Vec{49}));
  EXPECT_EQ(f.xtx(), 79.0);
  // psca(s, s) on one handle: the zone is read-locked once.
  const auto h = f.subs()[0];
  const SubNodeField squares = SubNodeField::pscal(h, h);
  EXPECT_EQ(Vec(squares.values().begin(), squares.values().end()), (Vec{5, 25}));
  EXPECT_EQ(SubNodeField::dot(h, h), 30.0);
  // An exclusive lock can be taken only if the products released their read access. It is released
  // at once so the handle stays usable.
  EXPECT_TRUE(h.mutex().try_lock());
  h.mutex().unlock();
  EXPECT_EQ(NodeField().xtx(), 0.0);
}

TEST(FieldAlgebra, SquaredNormOfSelectedComponents) {
  TwoSubmeshes m;
  const SubNodeField z = zone_with(m.poi1({0, 1}), {"a", "b", "c"}, {1, 2, 5, 3, 4, 6});
  struct Case {
    Names names;
    double expected;
  };
  // With rows (1, 2, 5) and (3, 4, 6), b gives 4 + 16 = 20, and c with a gives 25 + 36 + 1 + 9 =
  // 71. A name given twice counts once, and an unknown name is skipped as long as another is
  // present.
  for (const auto& c : {Case{{"b"}, 20}, Case{{"c", "a"}, 71}, Case{{"b", "b"}, 20}, Case{{"a", "a", "b", "c"}, 91},
                        Case{{"x", "a"}, 10}}) {
    EXPECT_EQ(z.xtx_components(c.names), c.expected) << c.names.size();
  }
  EXPECT_EQ(error_of([&] { z.xtx_components(Names{"x", "y"}); }),
            "xtx_components: none of [\"x\", \"y\"] present in this sub-field");

  NodeField f;
  f.add_sub(SubNodeFieldHandle::make(z.clone()));
  f.add_sub(SubNodeFieldHandle::make(zone_with(m.poi1({2}), {"q"}, {100})));
  f.add_sub(SubNodeFieldHandle::make(zone_with(m.poi1({3}), {"b"}, {3})));
  // The first zone gives 20 and the last 9; the zone carrying only q is skipped.
  EXPECT_EQ(f.xtx_components(Names{"b", "b"}), 29.0);
  EXPECT_EQ(error_of([&] { f.xtx_components(Names{"u"}); }), "xtx_components: no zone defines any of [\"u\"]");
  EXPECT_EQ(error_of([&] { NodeField().xtx_components(Names{"u"}); }), "xtx_components: no zone defines any of [\"u\"]");
}

TEST(FieldAlgebra, MapsAndScalarOperationsBuildNewZones) {
  TwoSubmeshes m;
  NodeField f = NodeField::create(m.mesh, {"T", "q"});
  // The left zone holds T = -1, 9, 19, 29 and q = 0, 10, 20, 30, so the absolute value changes its
  // first entry.
  number(f.subs()[0], -1.0);
  const Vec before = values_of(f.subs()[0]);
  const NodeField r = f.map([](double v) { return std::fabs(v); });
  const NodeField s = f.scalar_op(mul, 2.0);
  // Both operations must leave the operand as it was, so this is checked before the results are
  // compared with `before`.
  EXPECT_EQ(values_of(f.subs()[0]), before);
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(values_of(r.subs()[0])[i], std::fabs(before[i]));
    EXPECT_EQ(values_of(s.subs()[0])[i], 2.0 * before[i]);
  }
  EXPECT_FALSE(r.subs()[0].same(f.subs()[0]));
  // The zones are new, but they stay on the operand's support, so results can be paired with the
  // original field afterwards.
  EXPECT_TRUE(r.subs()[1].read()->same_support(*f.subs()[1].read()));
  EXPECT_EQ(names_of(s.subs()[1]), (Names{"T", "q"}));
}

TEST(FieldAlgebra, CheckSameComponents) {
  TwoSubmeshes m;
  const auto support = m.poi1({0});
  const SubNodeField a = zone_with(support, {"x", "y"}, {1, 2});
  // The order of the names does not matter, only the set of them.
  EXPECT_NO_THROW(SubNodeField::check_same_components(a, zone_with(support, {"y", "x"}, {1, 2})));
  // Checked in both directions, here and below: an extra component on either side is refused, even
  // though one list contains the other.
  EXPECT_EQ(error_of([&] { SubNodeField::check_same_components(a, zone_with(support, {"y", "x", "z"}, {1, 2, 3})); }),
            "check_same_components: mismatched components ([\"x\", \"y\"] vs [\"y\", \"x\", \"z\"])");
  EXPECT_EQ(error_of([&] { SubNodeField::check_same_components(zone_with(support, {"x", "y", "z"}, {1, 2, 3}), a); }),
            "check_same_components: mismatched components ([\"x\", \"y\", \"z\"] vs [\"x\", \"y\"])");
  EXPECT_EQ(error_of([&] { SubNodeField::check_same_components(a, zone_with(m.poi1({0}), {"x", "y"}, {1, 2})); }),
            "check_same_components: operands are not on the same support");
}

// ---- masks --------------------------------------------------------------------------------

TEST(FieldMasks, BandEdges) {
  TwoSubmeshes m;
  const SubNodeField z = zone_with(m.poi1({0, 1, 2, 3}), {"T"}, {-1, 0, 1, kNaN});
  struct Case {
    const char* what;
    ValueBand band;
    Vec expected;
  };
  // The arguments of `from_bounds` are the bounds ge, gt, le and lt in that order, with `{}` for
  // an absent one. The mask is 1 inside the band and 0 outside; a NaN value is outside each of
  // these bands and a NaN bound admits nothing. The band above 1 and below 1 is valid but empty.
  const std::vector<Case> cases = {
      {"ge 0", ValueBand::from_bounds(0.0, {}, {}, {}), {0, 1, 1, 0}},
      {"gt 0", ValueBand::from_bounds({}, 0.0, {}, {}), {0, 0, 1, 0}},
      {"le 0", ValueBand::from_bounds({}, {}, 0.0, {}), {1, 1, 0, 0}},
      {"lt 0", ValueBand::from_bounds({}, {}, {}, 0.0), {1, 0, 0, 0}},
      {"ge 1 le 1", ValueBand::from_bounds(1.0, {}, 1.0, {}), {0, 0, 1, 0}},
      {"gt 1 lt 1", ValueBand::from_bounds({}, 1.0, {}, 1.0), {0, 0, 0, 0}},
      {"NaN bound", ValueBand::from_bounds(kNaN, {}, {}, {}), {0, 0, 0, 0}},
      {"-0 bound", ValueBand::from_bounds({}, {}, {}, -0.0), {1, 0, 0, 0}},
      {"field > 0", ValueBand::above(0.0), {0, 0, 1, 0}},
      {"field <= 0", ValueBand::at_most(0.0), {1, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    const SubNodeField r = z.mask(c.band, std::nullopt);
    EXPECT_EQ(Vec(r.values().begin(), r.values().end()), c.expected) << c.what;
  }
}

TEST(FieldMasks, ComponentSelectionIsResolvedZoneByZone) {
  TwoSubmeshes m;
  NodeField f = NodeField::with_components_per_submesh(m.mesh, {{"T", "q"}, {"q"}});
  number(f.subs()[0], -15.0);  // T: -15, -5, 5, 15; q: -14, -4, 6, 16
  number(f.subs()[1], -15.0);
  const ValueBand band = ValueBand::from_bounds(0.0, {}, {}, {});
  const NodeField r = f.mask(band, Names{"T"});
  // T fails on the first two rows and passes on the last two. q is not tested, so it is 1
  // everywhere, even where its value is negative.
  EXPECT_EQ(values_of(r.subs()[0]), (Vec{0, 1, 0, 1, 1, 1, 1, 1}));
  // The second zone has no T, so it is not tested and gets 1 throughout.
  EXPECT_EQ(values_of(r.subs()[1]), (Vec{1, 1, 1, 1}));
  // An empty list tests nothing and gives 1 for all eight values, unlike `std::nullopt`, which
  // tests every component.
  EXPECT_EQ(values_of(f.mask(band, Names{}).subs()[0]), Vec(8, 1.0));
  EXPECT_EQ(values_of(f.mask(band, Names{"q", "T"}).subs()[0]), (Vec{0, 0, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(names_of(r.subs()[0]), (Names{"T", "q"}));
  EXPECT_TRUE(r.subs()[0].read()->same_support(*f.subs()[0].read()));
  EXPECT_EQ(values_of(f.subs()[1]), (Vec{-15, -5, 5, 15}));

  // f * mask(f, ge, le) keeps the values inside the band and zeroes the others.
  const NodeField band_of = f.mask(ValueBand::from_bounds(-5.0, {}, 6.0, {}), std::nullopt);
  const NodeField kept = NodeField::combine(f, band_of, mul);
  // The right zone holds -15, -5, 5, 15 on nodes 1, 2, 5, 4. Nodes 2 and 5 remain in this zone,
  // and both values lie inside the band, -5 being exactly on its included lower bound.
  EXPECT_EQ(values_of(kept.subs()[1]), (Vec{-5, 5}));  // the shared nodes held by the first zone
}

TEST(FieldMasks, BandBuilderRefusals) {
  struct Case {
    std::function<void()> run;
    std::string message;
  };
  // Equal bounds are accepted even when one is strict, so the last case expects no message. Large
  // bounds are printed with all their digits, not with an exponent.
  const std::vector<Case> cases = {
      {[] { ValueBand::from_bounds(1.0, 2.0, 3.0, 4.0); }, "value band: give at most one lower bound (`ge` or `gt`, not both)"},
      {[] { ValueBand::from_bounds({}, {}, 3.0, 4.0); }, "value band: give at most one upper bound (`le` or `lt`, not both)"},
      {[] { ValueBand::from_bounds({}, {}, {}, {}); }, "value band: at least one bound (`ge`/`gt`/`le`/`lt`) must be given"},
      {[] { ValueBand::from_bounds(2.0, {}, 1.0, {}); }, "value band: lower bound (2) is greater than upper bound (1)"},
      {[] { ValueBand::from_bounds({}, 0.25, {}, -1e20); },
       "value band: lower bound (0.25) is greater than upper bound (-100000000000000000000)"},
      {[] { ValueBand::from_bounds(1.0, {}, {}, 1.0); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.run), c.message);
}

TEST(FieldMasks, ResolveTestedComponents) {
  const Names zone = {"a", "b", "c"};
  using R = std::optional<std::vector<std::size_t>>;
  // Without a request all positions are returned; an empty request gives a list that is present
  // but empty. The two results must not be confused.
  EXPECT_EQ(resolve_tested_components(zone, std::nullopt), (R{{0, 1, 2}}));
  EXPECT_EQ(resolve_tested_components(zone, Names{}), (R{std::vector<std::size_t>{}}));
  // Positions follow the request, repeats included, while `select_components` follows the zone's
  // order.
  EXPECT_EQ(resolve_tested_components(zone, Names{"c", "a", "c"}), (R{{2, 0, 2}}));
  // One unknown name makes the whole result absent, even though c is found.
  EXPECT_EQ(resolve_tested_components(zone, Names{"c", "x"}), R{});
}

// ---- consolidation ------------------------------------------------------------------------

TEST(FieldConsolidate, FusesZonesOnOneSupport) {
  TwoSubmeshes m;
  NodeField u = NodeField::create(m.mesh, {"u_x", "u_y"});
  NodeField t = NodeField::create(m.mesh, {"T"});
  for (std::size_t i = 0; i < 2; ++i) {
    // Adding the node id to 100 or 200 gives each node and component its own value, so a misplaced
    // row or column is visible. Node 4 gets u_x = 104, u_y = 204, and T = 4 from the next line.
    by_node(u.subs()[i], [](std::uint32_t id, std::size_t c) { return 100.0 * (c + 1) + id; });
    by_node(t.subs()[i], [](std::uint32_t id, std::size_t) { return 1.0 * id; });
  }
  const NodeField f = node_field::merge(u, t);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(names_of(f.subs()[0]), (Names{"u_x", "u_y", "T"}));
  // Nodes 0, 1, 4, 3.
  EXPECT_EQ(values_of(f.subs()[0]), (Vec{100, 200, 0, 101, 201, 1, 104, 204, 4, 103, 203, 3}));
  EXPECT_TRUE(f.subs()[0].read()->same_support(*u.subs()[0].read()));

  // A name only the second zone carries takes that zone's values.
  NodeField tq = NodeField::create(m.mesh, {"T", "q"});
  for (std::size_t i = 0; i < 2; ++i) {
    by_node(tq.subs()[i], [](std::uint32_t id, std::size_t c) { return c == 0 ? 1.0 * id : -1.0 * id; });
  }
  const NodeField g = node_field::merge(t, tq);
  // T is in both fields with equal values, so it is kept once; q is then appended.
  EXPECT_EQ(names_of(g.subs()[1]), (Names{"T", "q"}));
  EXPECT_EQ(values_of(g.subs()[1]), values_of(tq.subs()[1]));
}

TEST(FieldConsolidate, ConflictMessages) {
  TwoSubmeshes m;
  struct Case {
    const char* what;
    double first, second;
    std::string message;
  };
  // The compared values meet at node 4 in the right zones. NaN disagrees even with NaN because the
  // test is by equality, while 0.0 and -0.0 are equal and merge without a message.
  const std::vector<Case> cases = {
      {"differ", 1.0, 2.5, "incoherent NodeField on shared support: node 4, component T: 1 ≠ 2.5"},
      {"NaN", kNaN, kNaN, "incoherent NodeField on shared support: node 4, component T: NaN ≠ NaN"},
      {"signed zeros", 0.0, -0.0, ""},
  };
  for (const auto& c : cases) {
    NodeField a = NodeField::create(m.mesh, {"T"});
    NodeField b = NodeField::create(m.mesh, {"T"});
    a.subs()[1].write()->set_value(4, "T", c.first);
    b.subs()[1].write()->set_value(4, "T", c.second);
    EXPECT_EQ(error_of([&] { node_field::merge(a, b); }), c.message) << c.what;
  }
  // Zones on different supports stay apart and meet through NodeField::check.
  NodeField l = NodeField::on_submesh(m.left, {"T"});
  NodeField r = NodeField::on_submesh(m.right, {"T"});
  r.subs()[0].write()->set_value(1, "T", 3.0);
  // The left zone holds 0 at node 1. The message lacks the words about a shared support, which
  // tells the two kinds of conflict apart.
  EXPECT_EQ(error_of([&] { node_field::merge(l, r); }), "incoherent NodeField: node 1, component T: 0 ≠ 3");
  r.subs()[0].write()->set_value(1, "T", 0.0);
  const NodeField ok = node_field::merge(l, r);
  ASSERT_EQ(ok.size(), 2u);
  // Nothing was fused, so the result holds the operands' own zones. Unlike a filter or rename
  // result, writing into it would change l and r.
  EXPECT_TRUE(ok.subs()[0].same(l.subs()[0]));
  EXPECT_TRUE(ok.subs()[1].same(r.subs()[0]));
}

TEST(FieldConsolidate, CompositionsAndSlices) {
  TwoSubmeshes m;
  NodeField f = NodeField::create(m.mesh, {"T"});
  EXPECT_EQ(node_field::consolidate(NodeField()).size(), 0u);
  const NodeField same = node_field::consolidate(f);
  ASSERT_EQ(same.size(), 2u);
  EXPECT_TRUE(same.subs()[0].same(f.subs()[0]));
  EXPECT_TRUE(same.subs()[1].same(f.subs()[1]));

  // Each zone appears twice among the operands and is kept once, so the result has two zones and
  // not four.
  const NodeField self = node_field::merge(f, f);
  ASSERT_EQ(self.size(), 2u);
  EXPECT_TRUE(self.subs()[1].same(f.subs()[1]));
  const NodeField one = node_field::union_of(f.subs()[0], f.subs()[0]);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one.subs()[0].same(f.subs()[0]));
  const NodeField with = node_field::union_with_sub(f, f.subs()[0]);
  EXPECT_EQ(with.size(), 2u);
  const NodeField front = node_field::sub_union(f.subs()[1], f);
  // The single zone comes first, and its second appearance inside f is dropped. The order is that
  // of first appearance.
  ASSERT_EQ(front.size(), 2u);
  EXPECT_TRUE(front.subs()[0].same(f.subs()[1]));

  const std::vector<std::size_t> picks = {1, 0, 1};
  const NodeField sl = node_field::slice(f, picks);
  // The picks 1, 0, 1 give zone 1 then zone 0, the repeated pick being dropped.
  ASSERT_EQ(sl.size(), 2u);
  EXPECT_TRUE(sl.subs()[0].same(f.subs()[1]));
  // Index 2 is one past the end of a field with two zones.
  const std::vector<std::size_t> bad = {0, 2};
  EXPECT_EQ(error_of([&] { node_field::slice(f, bad); }), "index 2 out of bounds (len=2)");

  // A zone held twice with NaN values is the same zone, not two zones that disagree.
  f.subs()[0].write()->set_value(0, "T", kNaN);
  NodeField twice = NodeField::from_subs({f.subs()[0], f.subs()[0]});
  const NodeField c = node_field::consolidate(twice);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c.subs()[0].same(f.subs()[0]));

  TwoSubmeshes other;
  EXPECT_EQ(error_of([&] { node_field::merge(f, NodeField::create(other.mesh, {"T"})); }), "mismatched Coords");
  EXPECT_EQ(error_of([&] { node_field::union_of(f.subs()[0], NodeField::create(other.mesh, {"T"}).subs()[0]); }),
            "mismatched Coords");
}

TEST(FieldConsolidate, ReportedConflictDoesNotDependOnTheThreadCount) {
  // A long support with conflicts at several rows: the lowest row is reported every time.
  auto coords = CoordsHandle::make(Coords::create(1));
  Vec x(100000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
  coords.write()->add_nodes(x);
  Ids ids(x.size());
  // Row and node id are the same number, so the lowest row in conflict is also the lowest node.
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  const auto support = SubMeshHandle::make(SubMesh::poi1_from_ids(coords, ids));
  NodeField a = NodeField::on_submesh(support, {"T", "q"});
  // The components are in the opposite order to those of a, so columns have to be matched by name.
  NodeField b = NodeField::on_submesh(support, {"q", "T"});
  // The writes are not in node order, and the lowest conflict, 50123, lies about halfway through
  // the rows, so a task working on later rows may meet another conflict first.
  for (std::uint32_t node : {99000u, 70001u, 50123u, 98000u}) b.subs()[0].write()->set_value(node, "T", 1.0);
  for (std::size_t threads : {1u, 2u, 8u}) {
    // Created inside the loop, so each limit ends before the next one is set.
    par::ThreadLimit limit(threads);
    EXPECT_EQ(error_of([&] { node_field::merge(a, b); }),
              "incoherent NodeField on shared support: node 50123, component T: 0 ≠ 1")
        << threads;
  }
}

// ---- thread counts ------------------------------------------------------------------------

TEST(FieldParallel, ResultsDoNotDependOnTheThreadCount) {
  const std::size_t n = 60000;
  const CoordsHandle coords = line_of_nodes(n);
  Ids ids(n);
  for (std::uint32_t i = 0; i < n; ++i) ids[i] = i;
  const auto support = SubMeshHandle::make(SubMesh::poi1_from_ids(coords, ids));
  // The fixed seed gives the same sequence of raw numbers on each run.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> d(-1e3, 1e3);
  SubNodeField a = SubNodeField::on_submesh(support, {"u", "v", "w"});
  SubNodeField b = SubNodeField::on_submesh(support, {"w", "u"});
  // The exponent runs from -3 to 3, so values of very different size are added and the rounding
  // depends on the order of additions. The cast to int comes before the subtraction, which would
  // otherwise wrap around in unsigned arithmetic.
  for (auto& v : a.values_mut()) v = d(rng) * std::pow(10.0, static_cast<int>(rng() % 7) - 3);
  for (auto& v : b.values_mut()) v = d(rng);
  // Index 12345 is 4115 * 3 + 0, so the NaN lands in u of row 4115. The sum over v and the norm
  // over w and v stay finite.
  a.values_mut()[12345] = kNaN;

  struct Result {
    double sum, dot, xtx, xtxc, largest, smallest;
    Vec merged, masked;
  };
  // Captures a and b by reference and only reads them, so repeated calls start from the same input
  // and only the thread limit differs.
  auto run = [&] {
    Result r;
    r.sum = a.sum("v");
    r.dot = SubNodeField::dot(a, b);
    r.xtx = b.xtx();
    r.xtxc = a.xtx_components(Names{"w", "v"});
    r.largest = a.extremum(std::nullopt, Extremum::Largest);
    r.smallest = a.extremum(std::string("u"), Extremum::Smallest);
    const auto merged = SubNodeField::merge_components(a, b, sub);
    r.merged.assign(merged.values().begin(), merged.values().end());
    const auto masked = a.mask(ValueBand::from_bounds(-1.0, {}, 1.0, {}), Names{"u"});
    r.masked.assign(masked.values().begin(), masked.values().end());
    return r;
  };
  Result one;
  {
    par::ThreadLimit limit(1);
    // The reference is computed with one thread, and the block ends that limit before the others
    // are set.
    one = run();
  }
  for (std::size_t threads : {2u, 3u, 8u}) {
    par::ThreadLimit limit(threads);
    const Result r = run();
    // Bit equality, not a tolerance: the order in which partial results are combined must not
    // depend on the number of threads.
    EXPECT_TRUE(same_bits(r.sum, one.sum)) << threads;
    EXPECT_TRUE(same_bits(r.dot, one.dot)) << threads;
    EXPECT_TRUE(same_bits(r.xtx, one.xtx)) << threads;
    EXPECT_TRUE(same_bits(r.xtxc, one.xtxc)) << threads;
    EXPECT_TRUE(same_bits(r.largest, one.largest)) << threads;
    EXPECT_TRUE(same_bits(r.smallest, one.smallest)) << threads;
    EXPECT_TRUE(same_bits(r.merged, one.merged)) << threads;
    EXPECT_TRUE(same_bits(r.masked, one.masked)) << threads;
  }
  // The sum is a sum: compare with a plain one at a loose tolerance.
  double plain = 0.0;
  // v is the second of three components, so its values lie at p * 3 + 1.
  for (std::size_t p = 0; p < n; ++p) plain += a.values()[p * 3 + 1];
  // The field may add in another order than this loop, so the sums may differ by rounding. The
  // absolute term keeps the bound usable if the sum happens to be near zero.
  EXPECT_NEAR(one.sum, plain, 1e-9 * std::fabs(plain) + 1e-6);
}

// ---- element fields through the same family ---------------------------------------------------

TEST(FieldConsolidate, ElementZonesFusePointByPoint) {
  auto coords = CoordsHandle::make(Coords::create(2));
  Vec xy;
  // Two rows of six nodes, with node id 6 * j + i.
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 6; ++i) {
      xy.push_back(i);
      xy.push_back(j);
    }
  }
  coords.write()->add_nodes(xy);
  std::vector<std::uint32_t> conn;
  // Cell c joins c and c + 1 below with c + 7 and c + 6 above; the last cell, c = 4, uses nodes 4,
  // 5, 11 and 10.
  for (std::uint32_t c = 0; c < 5; ++c) conn.insert(conn.end(), {c, c + 1, c + 7, c + 6});
  Mesh mesh;
  mesh.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::QUA4, conn)));
  const FiniteElementSpace space = FiniteElementSpace::lagrange1(mesh);
  ElementField e = ElementField::create(space, {"E"});
  ElementField nu = ElementField::create(space, {"nu"});
  e.add_to_component("E", 210.0);
  nu.add_to_component("nu", 0.3);
  // Puts the two zones side by side without fusing them, so `consolidate` below has something to
  // do.
  const ElementField both = ElementField::from_subs({e.subs()[0], nu.subs()[0]});
  const ElementField fused = element_field::consolidate(both);
  ASSERT_EQ(fused.size(), 1u);
  // `union_of` fuses by itself: entry 0 is E at the first point and entry 1 is nu at the same
  // point.
  EXPECT_EQ(ElementField::union_of(e, nu).subs()[0].read()->values()[1], 0.3);
  {
    const auto z = fused.subs()[0].read();
    EXPECT_EQ(z->components(), (Names{"E", "nu"}));
    // Cell 4, point 3 is the last point of the zone, so the fusion is checked up to its end.
    EXPECT_EQ(z->value(4, 3, "E"), 210.0);
    EXPECT_EQ(z->value(4, 3, "nu"), 0.3);
  }
  ElementField e2 = ElementField::create(space, {"E"});
  e2.add_to_component("E", 210.0);
  // Two conflicts in one cell, at points 2 and 3. The message must name the lower one, with 210
  // from the first zone and 200 from the second.
  e2.subs()[0].write()->set_value(4, 2, "E", 200.0);
  e2.subs()[0].write()->set_value(4, 3, "E", 100.0);
  const ElementField clash = ElementField::from_subs({e.subs()[0], e2.subs()[0]});
  EXPECT_EQ(error_of([&] { element_field::consolidate(clash); }),
            "incoherent ElementField on shared support: cell 4, gauss 2, component E: 210 ≠ 200");
  // Zones on different spaces, or held twice, come back as they are.
  const ElementField twice = ElementField::from_subs({e.subs()[0], e.subs()[0]});
  const ElementField kept = element_field::consolidate(twice);
  // The same handle listed twice is reduced to one entry, and that entry is the original zone, not
  // a copy.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.subs()[0].same(e.subs()[0]));
}

}  // namespace
