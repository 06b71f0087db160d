/*
 * Exercises element fields, which hold values per cell, Gauss point and named component, and the
 * nodal fit built on them. Small QUA4 strips, sometimes joined by one triangle, supply finite
 * element spaces; fields created on those spaces hold one zone per sub-space. The tests then read,
 * combine, look up and fit those zones, comparing exact values and full error messages. Zones are
 * shared handles, so many checks ask whether a result holds the same zone and not merely equal
 * values. The order of zones matters too, because several lookups take the first match.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "containers/element_field.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/mesh.hpp"
#include "containers/node_field.hpp"
#include "atoms/coords.hpp"
#include "base/error.hpp"
#include "analysis/element_field/nodal_fit.hpp"

namespace {

using namespace pym;
using Names = std::vector<std::string>;
using Vec = std::vector<double>;

using pym::testing::error_of;

double twice(double v) { return 2.0 * v; }
double add(double a, double b) { return a + b; }

// A strip of `cells` unit QUA4 cells: nodes (i, 0) are ids 0..cells, (i, 1) the next row.
struct Strip {
  // The coordinates sit behind a handle so that a second submesh can be built on the same nodes,
  // as TwoSpaces does with its triangle.
  CoordsHandle coords = CoordsHandle::make(Coords::create(2));
  SubMeshHandle submesh;
  Mesh mesh;

  explicit Strip(std::uint32_t cells) {
    Vec xy;
    for (int j = 0; j < 2; ++j) {
      for (std::uint32_t i = 0; i <= cells; ++i) {
        // Coordinates are interleaved, x then y, with the row index in the outer loop. With 3
        // cells the first row takes ids 0 to 3 and the second 4 to 7, and the connectivity below
        // depends on this order.
        xy.push_back(i);
        xy.push_back(j);
      }
    }
    coords.write()->add_nodes(xy);
    std::vector<std::uint32_t> conn;
    // Each cell is listed counter-clockwise from its lower left node. With 3 cells, cell 0 is 0,
    // 1, 5, 4: the upper right node (1, 1) is id c + cells + 2 = 5, since a row holds cells + 1
    // nodes.
    for (std::uint32_t c = 0; c < cells; ++c) conn.insert(conn.end(), {c, c + 1, c + cells + 2, c + cells + 1});
    submesh = SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::QUA4, conn));
    mesh.add_sub(submesh);
  }
};

// Two sub-spaces, one per submesh.
struct TwoSpaces {
  Strip a{3};
  SubMeshHandle second;
  FiniteElementSpace space;
  TwoSpaces() {
    // The triangle reuses strip nodes 0, 1 and 5, that is (0, 0), (1, 0) and (1, 1). It overlaps
    // cell 0 of the strip but is a submesh of its own, so it gets its own sub-space.
    second = SubMeshHandle::make(SubMesh::from_connectivity(a.coords, ElementType::TRI3, {0, 1, 5}));
    Mesh mesh = a.mesh;
    mesh.add_sub(second);
    // Sub-spaces follow the order of the submeshes: index 0 is the QUA4 strip with 3 cells, index
    // 1 the single TRI3. Tests below index zones by these positions.
    space = FiniteElementSpace::lagrange1(mesh);
  }
};

TEST(FieldElementZone, LayoutIsCellThenPointThenComponent) {
  Strip s(3);
  const FiniteElementSpace space = FiniteElementSpace::lagrange1(s.mesh);
  SubElementField z = SubElementField::create(space.subs()[0], {"a", "b"});
  EXPECT_EQ(z.cell_count(), 3u);
  EXPECT_EQ(z.gauss_count(), 4u);
  EXPECT_EQ(z.values().size(), 24u);
  // Component varies fastest, then point, then cell: (2 · 4 + 1) · 2 + 1 = 19, inside the 3 · 4 ·
  // 2 = 24 values. Named writes, indexed reads and the point views below must agree on this
  // formula.
  EXPECT_EQ(z.flat_index(2, 1, 1), 19u);
  z.set_value(2, 1, "b", 4.5);
  EXPECT_EQ(z.values()[19], 4.5);
  EXPECT_EQ(z.get(2, 1, 1), 4.5);
  const auto point = z.point_values(2, 1);
  EXPECT_EQ(point.size(), 2u);
  EXPECT_EQ(point[1], 4.5);
  // Equal data pointers show that point_slice and point_values are views of the field's own
  // storage and not two separate copies.
  EXPECT_EQ(z.point_slice(2, 1).data(), point.data());

  // The fill must reach the four points of cell 1 in component a and nothing else, so the loop
  // also looks at component b and at the neighbouring cell 0, both still zero from creation.
  z.set_cell_uniform(1, "a", 7.0);
  for (std::size_t g = 0; g < 4; ++g) {
    EXPECT_EQ(z.value(1, g, "a"), 7.0);
    EXPECT_EQ(z.value(1, g, "b"), 0.0);
    EXPECT_EQ(z.value(0, g, "a"), 0.0);
  }
  // The clone has its own values but keeps the support: the write through the handle reads -1
  // there while z still holds 0, and same_support remains true.
  const auto h = SubElementFieldHandle::make(z.clone());
  SubElementField::set(h, 0, 3, 0, -1.0);
  EXPECT_EQ(h.read()->get(0, 3, 0), -1.0);
  EXPECT_EQ(z.get(0, 3, 0), 0.0);
  EXPECT_TRUE(h.read()->same_support(z));
}

TEST(FieldElementZone, IndexErrorsInCheckOrder) {
  Strip s(3);
  const FiniteElementSpace space = FiniteElementSpace::lagrange1(s.mesh);
  SubElementField z = SubElementField::create(space.subs()[0], {"a", "b"});
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string message;
  };
  // Several calls break more than one rule at once, so the message tells which check ran first.
  // flat_index(3, 9, 9) names the cell and (0, 4, 5) the Gauss index, which fixes the order cell,
  // Gauss point, component.
  const std::vector<Case> cases = {
      {"cell", [&] { z.flat_index(3, 9, 9); }, "SubElementField: cell index 3 ≥ cell_count 3"},
      {"gauss", [&] { z.flat_index(0, 4, 5); }, "SubElementField: gauss index 4 ≥ gauss_count 4"},
      {"component", [&] { z.flat_index(0, 0, 2); }, "SubElementField: component index 2 ≥ component_count 2"},
      {"point", [&] { z.point_values(0, 4); }, "SubElementField: gauss index 4 ≥ gauss_count 4"},
      {"name before cell", [&] { z.value(7, 0, "c"); }, "unknown component: c"},
      {"set name before cell", [&] { z.set_value(7, 0, "c", 1.0); }, "unknown component: c"},
      {"named gauss", [&] { z.value(0, 4, "a"); }, "SubElementField: gauss index 4 ≥ gauss_count 4"},
      {"cell before name", [&] { z.set_cell_uniform(3, "c", 1.0); }, "SubElementField: cell index 3 ≥ cell_count 3"},
      {"uniform name", [&] { z.set_cell_uniform(2, "c", 1.0); }, "unknown component: c"},
  };
  // Exact messages are compared, and the case label is printed on failure because the loop gives
  // no other hint of which entry broke.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.run), c.message) << c.what;
}

TEST(FieldElementZone, ConstructorsAndUniformFill) {
  TwoSpaces t;
  const auto& space = t.space;
  // One value per component, paired by position, is spread over the 3 cells and 4 points. The
  // first case in the table below passes 2 values for 3 names, which is refused before any
  // pairing.
  const SubElementField m =
      SubElementField::from_uniform_per_component(space.subs()[0], {"E", "nu"}, Vec{210e9, 0.3});
  for (std::size_t c = 0; c < m.cell_count(); ++c) {
    for (std::size_t g = 0; g < m.gauss_count(); ++g) {
      EXPECT_EQ(m.value(c, g, "E"), 210e9);
      EXPECT_EQ(m.value(c, g, "nu"), 0.3);
    }
  }
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"counts", [&] { SubElementField::from_uniform_per_component(space.subs()[0], {"a", "b", "c"}, Vec{1, 2}); },
       "from_uniform_per_component: 2 values supplied for 3 components"},
      {"no component", [&] { ElementField::create(space, {}); }, "SubElementField requires at least one component"},
      {"repeated", [&] { ElementField::create(space, {"E", "E"}); }, "duplicate component name: E"},
      {"no subspace", [&] { ElementField::create(FiniteElementSpace(), {"E"}); },
       "ElementField: FE space has no subspace"},
      {"lists", [&] { ElementField::with_components_per_subspace(space, {{"E"}}); },
       "ElementField: 1 component list(s) supplied for 2 subspace(s)"},
      {"list refused", [&] { ElementField::with_components_per_subspace(space, {{"E"}, {"q", "q"}}); },
       "duplicate component name: q"},
      {"case matters", [&] { ElementField::create(space, {"E", "e"}); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.run), c.message) << c.what;

  // The outer list runs parallel to the sub-spaces, so T and q land on the triangle, whose zone
  // has a single cell. Zones of one field may thus carry different components.
  const ElementField f = ElementField::with_components_per_subspace(space, {{"E"}, {"T", "q"}});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f.subs()[1].read()->components(), (Names{"T", "q"}));
  EXPECT_EQ(f.subs()[1].read()->cell_count(), 1u);
  EXPECT_EQ(error_of([&] { f.zone(2); }), "index 2 out of bounds (len=2)");
  EXPECT_TRUE(f.zone(1).same(f.subs()[1]));
}

// Composition has three outcomes here. The same handle given twice is kept once, distinct zones on
// one support with different names are fused by union_of, and distinct zones repeating a name
// there are refused.
TEST(FieldElementCompose, UniquenessPerSupport) {
  TwoSpaces t;
  const ElementField f = ElementField::create(t.space, {"T"});
  const ElementField self = ElementField::union_of(f, f);
  ASSERT_EQ(self.size(), 2u);
  EXPECT_TRUE(self.subs()[0].same(f.subs()[0]));
  // The zone given first stays first, and its second appearance inside f is dropped: the result is
  // f's zone 1 followed by its zone 0, not three zones.
  const ElementField front = ElementField::sub_union(f.subs()[1], f);
  ASSERT_EQ(front.size(), 2u);
  EXPECT_TRUE(front.subs()[0].same(f.subs()[1]));
  EXPECT_TRUE(front.subs()[1].same(f.subs()[0]));
  EXPECT_EQ(ElementField::union_with_sub(f, f.subs()[0]).size(), 2u);
  EXPECT_EQ(ElementField::from_pair(f.subs()[0], f.subs()[0]).size(), 1u);

  // g has the same names and the same freshly created values as f, yet joining them fails. Only a
  // shared handle counts as a repeat; equal contents in another zone are a conflict.
  const ElementField g = ElementField::create(t.space, {"T"});
  const std::string support = t.space.subs()[0].text();
  EXPECT_EQ(error_of([&] { ElementField::union_of(f, g); }),
            "ElementField: component T is carried by two zones on the same support " + support +
                ". Component fields must be unique per support; call consolidate to fuse zones that legitimately "
                "share a support.");
  EXPECT_EQ(error_of([&] { ElementField::from_pair(f.subs()[0], g.subs()[0]); }),
            error_of([&] { ElementField::union_of(f, g); }));

  const ElementField q = ElementField::create(t.space, {"q"});
  // | fuses the zones on one sub-space; appended as they are, they stay apart.
  const ElementField joined = ElementField::union_of(f, q);
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined.subs()[1].read()->components(), (Names{"T", "q"}));
  // from_subs does not fuse, so each of the two supports keeps a T zone and a q zone. The lookups
  // below need this split field, since union_of would have left one zone per support and nothing
  // to choose between.
  const ElementField tq = ElementField::from_subs({f.subs()[0], f.subs()[1], q.subs()[0], q.subs()[1]});
  const auto& s0 = t.space.subs()[0];
  EXPECT_EQ(ElementField::subs_for_fespace(tq.subs(), s0).size(), 2u);
  // A lookup by space alone expects exactly one zone. Two are refused here, and none is refused
  // further down with only_second.
  EXPECT_EQ(error_of([&] { tq.sub_for_fespace(s0); }),
            "2 zones of this ElementField lie on the FE space " + s0.text() +
                " where one is expected; fuse them with consolidate()");
  // A state's zone: the one carrying the names, none when no single one does.
  EXPECT_TRUE(tq.state_on_space(s0, Names{"q"}).same(q.subs()[0]));
  // The static form reports a missing match as an empty result, while state_on_space turns the
  // same situation into an error. Callers of zone_carrying must test the result before using it.
  EXPECT_TRUE(ElementField::zone_carrying(ElementField::subs_for_fespace(tq.subs(), s0), Names{"T"})->same(f.subs()[0]));
  EXPECT_FALSE(ElementField::zone_carrying(ElementField::subs_for_fespace(tq.subs(), s0), Names{"T", "q"}));
  EXPECT_EQ(error_of([&] { tq.state_on_space(s0, Names{"T", "q"}); }),
            "2 zones of this ElementField lie on the FE space " + s0.text() +
                " and none carries all of [\"T\", \"q\"]; fuse them with consolidate()");
  // Each zone trivially carries all of an empty name list, so both match and the request is
  // ambiguous. An empty list does not mean take the first zone.
  EXPECT_EQ(error_of([&] { tq.state_on_space(s0, Names{}); }),
            "2 zones of this ElementField lie on the FE space " + s0.text() +
                " and 2 of them carry all of []; the zone is ambiguous — keep one of them");
  EXPECT_TRUE(tq.sub_for_fespace_with_components(s0, Names{"q"}).same(q.subs()[0]));
  EXPECT_EQ(error_of([&] { tq.sub_for_fespace_with_components(s0, Names{}); }),
            "2 SubElementFields on the FE space " + s0.text() +
                " each carry all of []; the zone is ambiguous — fuse them with consolidate() or narrow "
                "the components");
  EXPECT_EQ(error_of([&] { tq.sub_for_fespace_with_components(s0, Names{"E", "nu"}); }),
            "no SubElementField on the FE space " + s0.text() +
                " carries all of [\"E\", \"nu\"] — supply it via material_field");

  // This field has a zone for the triangle alone, so asking for the strip's space finds nothing
  // and raises, rather than falling back on the one zone present.
  const ElementField only_second = ElementField::from_subs({f.subs()[1]});
  EXPECT_EQ(error_of([&] { only_second.sub_for_fespace(s0); }),
            "no SubElementField in this ElementField matches the FE space " + s0.text());
  EXPECT_TRUE(f.sub_for_fespace(s0).same(f.subs()[0]));
}

TEST(FieldElementOps, MapsAndMasksKeepTheLayout) {
  Strip s(2);
  const FiniteElementSpace space = FiniteElementSpace::lagrange1(s.mesh);
  ElementField f = ElementField::create(space, {"s", "t"});
  {
    auto z = f.subs()[0].write();
    z->set_value(0, 0, "s", 1.0);
    z->set_value(0, 1, "s", -1.0);
    z->set_value(1, 3, "t", 5.0);
  }
  // The band is tested on s and the result holds 1 or 0 in place of the values: 1.0 passes, -1.0
  // does not. Component t is not named, yet it stays in the layout and reads 1 where f holds 5.
  const ElementField m = f.mask(ValueBand::at_least(0.0), Names{"s"});
  {
    const auto z = m.subs()[0].read();
    EXPECT_EQ(z->cell_count(), 2u);
    EXPECT_EQ(z->gauss_count(), 4u);
    EXPECT_EQ(z->components(), (Names{"s", "t"}));
    EXPECT_EQ(z->value(0, 0, "s"), 1.0);
    EXPECT_EQ(z->value(0, 1, "s"), 0.0);
    EXPECT_EQ(z->value(1, 3, "t"), 1.0);
  }
  const ElementField d = f.map(twice);
  EXPECT_EQ(d.subs()[0].read()->value(1, 3, "t"), 10.0);
  EXPECT_EQ(f.subs()[0].read()->value(1, 3, "t"), 5.0);
  const ElementField sum = ElementField::combine(f, d, add);
  // combine works value by value: -1 from f plus -2 from its doubled copy gives -3. This needs f
  // untouched by map, which the check on 5.0 just above confirms.
  EXPECT_EQ(sum.subs()[0].read()->value(0, 1, "s"), -3.0);
  // A plain sum of products over the stored values, with no quadrature weight: 1 · 1 + (-1) · (-1)
  // + 5 · 5 = 27. psca keeps the same products per point instead, so point 3 of cell 1 gives 0 +
  // 25.
  EXPECT_EQ(ElementField::xty(f, f), 27.0);
  const ElementField squares = ElementField::psca(f, f);
  EXPECT_EQ(squares.subs()[0].read()->components(), (Names{"psca"}));
  EXPECT_EQ(squares.subs()[0].read()->value(1, 3, "psca"), 25.0);
  EXPECT_EQ(squares.subs()[0].read()->cell_count(), 2u);
  EXPECT_EQ(f.sum("t"), 5.0);
  EXPECT_EQ(f.extremum(std::string("s"), Extremum::Smallest), -1.0);
  // mul_to_component changes f in place, unlike map and mask, so it has to follow the checks that
  // rely on t being 5.
  f.mul_to_component("t", 2.0);
  EXPECT_EQ(f.subs()[0].read()->value(1, 3, "t"), 10.0);
  EXPECT_EQ(f.filter_component("t").subs()[0].read()->value(1, 3, "t"), 10.0);
}

TEST(FieldElementOps, PlotMeshHasOneEntryPerZone) {
  TwoSpaces t;
  const ElementField a = ElementField::create(t.space, {"T"});
  const ElementField b = ElementField::create(t.space, {"q"});
  const ElementField f = ElementField::from_subs({a.subs()[0], a.subs()[1], b.subs()[0], b.subs()[1]});
  const Mesh mesh = f.plot_mesh();
  // Four zones give four entries although there are just two submeshes. Repeats are kept so that
  // entry k of the mesh belongs to zone k of the field.
  ASSERT_EQ(mesh.size(), 4u);
  EXPECT_TRUE(mesh.subs()[0].same(t.a.submesh));
  EXPECT_TRUE(mesh.subs()[1].same(t.second));
  EXPECT_TRUE(mesh.subs()[2].same(t.a.submesh));
}

// Two spaces over one strip of two QUA4 cells place the same 8 points: a field's zones on them are
// one support, each value read from its first zone and paired, and held, once.
TEST(FieldElementPairing, ZonesOfOnePointSetPairEachValueOnce) {
  Strip s(2);
  const FiniteElementSpace space = FiniteElementSpace::lagrange1(s.mesh);
  const FiniteElementSpace other = FiniteElementSpace::lagrange1(s.mesh);
  const auto uniform = [](const FiniteElementSpace& on, const Names& names, const Vec& values) {
    ElementField f = ElementField::create(on, names);
    // Created values start at zero, so adding a constant sets it. Names and values are paired by
    // index and values must be at least as long as names.
    for (std::size_t k = 0; k < names.size(); ++k) f.add_to_component(names[k], values[k]);
    return f.subs()[0];
  };
  const ElementField x = ElementField::from_subs({uniform(space, {"a"}, {1.0}), uniform(other, {"b"}, {10.0})});
  const ElementField y = ElementField::from_subs({uniform(space, {"a", "b"}, {4.0, 5.0})});
  // The result keeps the zones of x. Component a pairs 1 with 4, and b, held on the other space in
  // x, still finds its partner 5 in the single zone of y, giving 10 + 5 = 15.
  const ElementField r = ElementField::combine(x, y, add);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.subs()[0].read()->components(), (Names{"a"}));
  EXPECT_EQ(r.subs()[0].read()->value(1, 3, "a"), 5.0);
  EXPECT_EQ(r.subs()[1].read()->components(), (Names{"b"}));
  EXPECT_EQ(r.subs()[1].read()->value(1, 3, "b"), 15.0);
  // At each of the 8 points the products are 1 · 4 + 10 · 5 = 54, hence 8 · 54 = 432. psca below
  // gives that 54 per point in one zone, because both zones of x count as one support.
  EXPECT_EQ(ElementField::xty(x, y), 432.0);
  const ElementField p = ElementField::psca(x, y);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p.subs()[0].read()->value(1, 3, "psca"), 54.0);

  // A name on both spaces: read from the first zone, and consolidation asks the two to agree.
  const ElementField twice = ElementField::from_subs({uniform(space, {"a"}, {1.0}), uniform(other, {"a"}, {7.0})});
  // Only the zone listed first is read, so the sum is 8 · 1 and the 7 of the second zone does not
  // enter. Swapping the two zones would change the result.
  EXPECT_EQ(twice.sum("a"), 8.0);
  EXPECT_EQ(twice.xtx(), 8.0);
  EXPECT_EQ(error_of([&] { ElementField::consolidate(twice); }),
            "incoherent ElementField: cell 0, gauss 0, component a: 1 ≠ 7");
}

// ---- nodal fit -----------------------------------------------------------------------------

TEST(FieldNodalFit, OutcomesOfTheOperator) {
  // QUA8 with the reduced rule: one Gauss point for eight nodes.
  auto coords = CoordsHandle::make(Coords::create(2));
  // Corners first, counter-clockwise, then the midside nodes starting from the bottom edge, for a
  // square of side 2.
  coords.write()->add_nodes(Vec{0, 0, 2, 0, 2, 2, 0, 2, 1, 0, 2, 1, 1, 2, 0, 1});
  const auto qua8 = SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::QUA8, {0, 1, 2, 3, 4, 5, 6, 7}));
  Mesh mesh8;
  mesh8.add_sub(qua8);
  const FiniteElementSpace reduced =
      FiniteElementSpace::uniform(mesh8, {Interpolation::LAGRANGE2, Quadrature::REDUCED});
  const ElementField f8 = ElementField::create(reduced, {"s"});
  // With fewer Gauss points than nodes, eight nodal values cannot be determined from the point
  // values. This is reported as an outcome and not raised as an error.
  EXPECT_EQ(element_field::nodal_fit_operator(f8, qua8).outcome(), element_field::NodalFit::Outcome::NoFit);

  TwoSpaces t;
  const ElementField f = ElementField::create(t.space, {"s"});
  const auto fit = element_field::nodal_fit_operator(f, t.a.submesh);
  EXPECT_EQ(fit.outcome(), element_field::NodalFit::Outcome::Fit);
  EXPECT_EQ(fit.nodes_per_cell(), 4u);
  EXPECT_TRUE(fit.zone().same(f.subs()[0]));
  EXPECT_EQ(element_field::nodal_fit_operator(NodeField::create(t.a.mesh, {"T"}), t.a.submesh).outcome(),
            element_field::NodalFit::Outcome::NotElementField);
  // A submesh the field does not cover raises, in contrast to a node field or too few points,
  // which come back as outcomes for the caller to inspect.
  EXPECT_EQ(error_of([&] { element_field::nodal_fit_operator(f, qua8); }),
            "no ElementField zone lives on " + qua8.text() + " — the field's FE space does not cover this (sub)mesh");

  // With two zones on the submesh, the first in zone order is fitted.
  const ElementField g = ElementField::create(t.space, {"q"});
  // Zone 0 lies on the triangle and is passed over; q and s both lie on the strip, and q comes
  // first, so its zone is the one fitted.
  const ElementField gf = ElementField::from_subs({f.subs()[1], g.subs()[0], f.subs()[0]});
  EXPECT_TRUE(element_field::nodal_fit_operator(gf, t.a.submesh).zone().same(g.subs()[0]));
}

TEST(FieldNodalFit, ReproducesValuesInTheShapeSpace) {
  TwoSpaces t;
  const ElementField f = ElementField::create(t.space, {"s"});
  for (const auto& submesh : {t.a.submesh, t.second}) {
    const auto fit = element_field::nodal_fit_operator(f, submesh);
    ASSERT_EQ(fit.outcome(), element_field::NodalFit::Outcome::Fit);
    const std::size_t n = fit.nodes_per_cell();
    const std::size_t ng = fit.gauss_count();
    Vec shape;
    {
      const auto s = fit.zone().read()->support().read();
      // The table is copied so that the read access can end with this block. It stores one row of
      // n shape values per Gauss point, read below as shape[g * n + i].
      shape.assign(s->n_table().begin(), s->n_table().end());
    }
    // Gauss values of a field in the span of the shape functions are fitted back exactly.
    const Vec nodal = {1.5, -2.0, 4.0, 0.25};
    Vec gauss(ng, 0.0);
    for (std::size_t g = 0; g < ng; ++g) {
      for (std::size_t i = 0; i < n; ++i) gauss[g] += shape[g * n + i] * nodal[i];
    }
    // apply fills a buffer the caller has already sized, one value per node of the cell.
    Vec out(n);
    fit.apply(gauss, out);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(out[i], nodal[i], 1e-12) << i;
  }
}

}  // namespace
