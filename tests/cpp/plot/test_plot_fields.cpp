// Field pictures: colour scales, subdivision, subdivided primitives, nodal values, boxes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "containers/element_field.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "mesh_fixtures.hpp"
#include "plot/controls.hpp"
#include "plot/field_primitives.hpp"
#include "plot/field_values.hpp"
#include "plot/subdivide.hpp"
#include "plot/svg_canvas.hpp"
#include "test_support.hpp"

namespace pym {
namespace {

using mesh_testing::registry;
using mesh_testing::zone;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// A value is placed between vmin and vmax, clamped to the ends, and the colour is interpolated
// between control colours. So 7 on a 0 to 1 scale gives the top colour and -5 the bottom one.
TEST(PlotColormap, Colours) {
  using C = Colormap;
  struct Case {
    C scale;
    double value, vmin, vmax;
    Rgb want;
  };
  // When vmin equals vmax, exceeds it or is NaN, the middle of the scale is used, as in the first
  // row. A NaN value is different and depends on the scale: the top colour for Viridis, Coolwarm
  // and Hot, black for Jet and Gray. Gray at 0.5 gives 127.5, rounded up to 128.
  for (const Case& c : std::vector<Case>{
           {C::Viridis, 1, 1, 1, {32, 144, 140}}, {C::Jet, 1, 1, 1, {0, 255, 0}}, {C::Coolwarm, 1, 1, 1, {242, 242, 242}},
           {C::Hot, 1, 1, 1, {255, 90, 0}}, {C::Gray, 1, 1, 1, {128, 128, 128}},
           {C::Viridis, 0, 0, 1, {68, 1, 84}}, {C::Coolwarm, 0, 0, 1, {59, 76, 192}}, {C::Hot, 0, 0, 1, {0, 0, 0}},
           {C::Jet, 0, 0, 1, {0, 0, 255}}, {C::Gray, 0, 0, 1, {0, 0, 0}},
           {C::Viridis, 1, 0, 1, {253, 231, 37}}, {C::Coolwarm, 7, 0, 1, {180, 4, 38}}, {C::Hot, 1, 0, 1, {255, 255, 255}},
           {C::Jet, 1, 0, 1, {255, 0, 0}}, {C::Gray, 1, 0, 1, {255, 255, 255}}, {C::Viridis, -5, 0, 1, {68, 1, 84}},
           {C::Gray, 0.5, 0, 1, {128, 128, 128}}, {C::Jet, 0.25, 0, 1, {0, 128, 128}}, {C::Hot, 0.75, 0, 1, {255, 255, 4}},
           {C::Viridis, 0.1, 0, 1, {72, 35, 116}},  // a control position belongs to the segment below it
           {C::Viridis, kNan, 0, 1, {253, 231, 37}}, {C::Coolwarm, kNan, 0, 1, {180, 4, 38}},
           {C::Hot, kNan, 0, 1, {255, 255, 255}}, {C::Jet, kNan, 0, 1, {0, 0, 0}}, {C::Gray, kNan, 0, 1, {0, 0, 0}},
           {C::Gray, 0.3, 5, 1, {128, 128, 128}}, {C::Gray, 0.3, kNan, 1, {128, 128, 128}}})
    EXPECT_EQ(colormap_color(c.scale, c.value, c.vmin, c.vmax), c.want)
        << int(c.scale) << " " << c.value << " " << c.vmin << " " << c.vmax;
}

// The corners a sample's shape vector picks out (1 at a corner node, 0 elsewhere).
std::size_t corner_of(std::span<const double> shape) {
  for (std::size_t k = 0; k < shape.size(); ++k)
    if (std::abs(shape[k] - 1.0) < 1e-12) return k;
  // 99 is beyond the node count of the elements used here, so a sample that sits on no node makes
  // the comparison fail.
  return 99;
}

// Samples lie on a regular grid over each facet, and triangles refer to them by index. Level n
// gives (n + 1)(n + 2) / 2 samples and n * n triangles on a triangle, (n + 1) * (n + 1) samples
// and 2 * n * n triangles on a quad. Level 0 acts as level 1.
TEST(PlotSubdivision, Orders) {
  using T = std::array<std::uint32_t, 3>;
  for (std::uint64_t level : {0u, 1u}) {
    const KindSubdivision tri = subdivide_kind(ElementType::TRI3, level);
    ASSERT_EQ(tri.faces.size(), 1u);
    const FacetPatch& p = tri.faces[0];
    ASSERT_EQ(p.sample_count(), 3u);
    EXPECT_EQ((std::vector<std::size_t>{corner_of(p.sample(0)), corner_of(p.sample(1)), corner_of(p.sample(2))}),
              (std::vector<std::size_t>{0, 2, 1}));
    // Samples 0, 1 and 2 sit on corners 0, 2 and 1, so the triangle 0, 2, 1 runs through corners
    // 0, 1, 2 and keeps the winding of the element.
    EXPECT_EQ(p.triangles, (std::vector<T>{{0, 2, 1}}));
    const KindSubdivision quad = subdivide_kind(ElementType::QUA4, level);
    const FacetPatch& q = quad.faces[0];
    ASSERT_EQ(q.sample_count(), 4u);
    EXPECT_EQ((std::vector<std::size_t>{corner_of(q.sample(0)), corner_of(q.sample(1)), corner_of(q.sample(2)),
                                        corner_of(q.sample(3))}),
              (std::vector<std::size_t>{0, 1, 3, 2}));
    // The samples go row by row, which puts corner 3 before corner 2. The two triangles therefore
    // cover corners 0, 1, 2 and 0, 2, 3, splitting the quad along the diagonal from corner 0.
    EXPECT_EQ(q.triangles, (std::vector<T>{{0, 1, 3}, {0, 3, 2}}));
    EXPECT_EQ(q.corner_count(), 4u);
  }
  const FacetPatch t2 = subdivide_kind(ElementType::TRI3, 2).faces[0];
  EXPECT_EQ(t2.sample_count(), 6u);
  // Samples 0, 1, 2 run from corner 0 to corner 2, 3 and 4 form the next row, and 5 is corner 1.
  // The triangle 3, 4, 1 is the one turned upside down in the middle, with the same winding as the
  // others.
  EXPECT_EQ(t2.triangles, (std::vector<T>{{0, 3, 1}, {3, 4, 1}, {1, 4, 2}, {3, 5, 4}}));
  const FacetPatch q4 = subdivide_kind(ElementType::QUA9, 4).faces[0];
  EXPECT_EQ(q4.sample_count(), 25u);
  EXPECT_EQ(q4.triangles.size(), 32u);
  EXPECT_EQ(subdivide_kind(ElementType::TRI6, 4).faces[0].triangles.size(), 16u);

  for (ElementType t : {ElementType::SEG2, ElementType::SEG3}) {
    // Lines are cut into as many pieces as the level, so level 4 needs five samples. The quadratic
    // SEG3 gets the same number, as the level and not the node count decides.
    const KindSubdivision s = subdivide_kind(t, 4);
    EXPECT_EQ(s.kind, KindSubdivision::Kind::Lines);
    EXPECT_EQ(s.line_sample_count(), 5u);
    // xi = -0.5 on SEG2: N = (0.75, 0.25)
    if (t == ElementType::SEG2) {
      EXPECT_DOUBLE_EQ(s.line_sample(1)[0], 0.75);
    }
  }
  EXPECT_EQ(subdivide_kind(ElementType::POI1, 3).kind, KindSubdivision::Kind::Empty);
  const KindSubdivision hex = subdivide_kind(ElementType::HEX20, 2);
  // Solids are subdivided face by face: the hexahedron has six quads with 3 * 3 samples at level
  // 2, the prism two triangles and three quads.
  ASSERT_EQ(hex.faces.size(), 6u);
  for (const auto& f : hex.faces) EXPECT_EQ(f.sample_count(), 9u);
  EXPECT_EQ(subdivide_kind(ElementType::PENTA6, 1).faces.size(), 5u);

  // A level that is too large must be refused before anything is allocated for it. 46341 is the
  // smallest whole number whose square exceeds 2^31 - 1. The second level is 2^40 and must appear
  // in full, which shows that it isn't cut to 32 bits on the way.
  EXPECT_EQ(testing::error_of([] { subdivide_kind(ElementType::TRI3, 46341); }), "subdivide: level 46341 is too large");
  EXPECT_EQ(testing::error_of([] { subdivide_kind(ElementType::TET4, std::uint64_t(1) << 40); }),
            "subdivide: level 1099511627776 is too large");
  const std::vector<std::vector<double>> five(5, std::vector<double>{0.0, 0.0});
  EXPECT_EQ(testing::error_of([&] { subdivide_facet(ElementType::QUA4, 1, five); }),
            "subdivide: QUA4 has a facet with 5 corners (expected 3 or 4)");
}

// At level 1 the samples are the three corners, where the shape functions of the middle nodes are
// zero. The shifted middle nodes, such as (1, 0.2, 0), must therefore leave no trace in position
// or value.
TEST(PlotSubdivision, QuadraticCornersReproduceNodes) {
  const KindSubdivision s = subdivide_kind(ElementType::TRI6, 1);
  const std::vector<Point3> x = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 0.2, 0}, {1.1, 1.1, 0}, {-0.1, 1, 0}};
  const std::vector<double> u = {1, 2, 3, 4, 5, 6};
  const FacetPatch& p = s.faces[0];
  // Samples come in the order corner 0, 2, 1, the same as for TRI3, so this table maps sample i to
  // its node.
  const std::size_t node[] = {0, 2, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    const Sample v = evaluate_sample(x, u, p.sample(i));
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(v.position[a], x[node[i]][a], 1e-14);
    EXPECT_NEAR(v.value, u[node[i]], 1e-14);
  }
}

TEST(PlotSubdivision, ColouredPrimitives) {
  const CoordsHandle c = registry(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1,
                                      0, 0, 2, 1, 0, 2, 0, 1, 2, 1, 1, 2});
  // a SEG2 at level 4, values 0 and 1, on the gray scale: 0.125 ... 0.875, then the two end nodes' marks
  const SubMeshHandle seg = zone(c, ElementType::SEG2, {0, 1});
  const std::vector<double> u = {0, 1};
  // Each piece of the line takes the colour of its middle value. With four pieces between 0 and 1
  // these are 0.125, 0.375, 0.625 and 0.875, and the first gives 255 * 0.125 = 31.9, rounded to
  // gray 32.
  const Scene lines = subdivided_primitives_with_colors(*seg.read(), u, Colormap::Gray, 0, 1, 4);
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto g = static_cast<std::uint8_t>(std::lround(255 * (0.125 + 0.25 * i)));
    EXPECT_EQ(lines[i].color, (Rgb{g, g, g})) << i;
    EXPECT_EQ(lines[i].kind, ScenePrimitive::Kind::Segment);
    EXPECT_TRUE(lines[i].outlined);
  }
  for (std::size_t i = 4; i < 6; ++i) {
    EXPECT_EQ(lines[i].kind, ScenePrimitive::Kind::Point);
    EXPECT_TRUE(lines[i].outlined);
    // Nodes 0 and 1 lie at x = 0 and x = 1, so i - 4 is the expected x of each mark.
    EXPECT_EQ(lines[i].points[0], (Point3{static_cast<double>(i - 4), 0, 0}));
  }
  // a TRI3 of equal values: 16 triangles of one colour, one outline of the whole face
  const SubMeshHandle tri = zone(c, ElementType::TRI3, {0, 1, 2});
  // Level 4 gives 4 * 4 = 16 triangles. They carry no outline of their own, since that would show
  // the subdivision; one separate outline with the three corners of the face follows them.
  const Scene flat = subdivided_primitives_with_colors(*tri.read(), std::vector<double>{0.3, 0.3, 0.3}, Colormap::Jet, 0,
                                                       1, 4);
  ASSERT_EQ(flat.size(), 17u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(flat[i].color, colormap_color(Colormap::Jet, 0.3, 0, 1));
    EXPECT_FALSE(flat[i].outlined);
  }
  EXPECT_EQ(flat[16].kind, ScenePrimitive::Kind::Outline);
  EXPECT_EQ(flat[16].points.size(), 3u);
  // two HEX8 sharing a face: ten faces, each with its triangles and its outline
  const SubMeshHandle hex = zone(c, ElementType::HEX8, {0, 1, 3, 2, 4, 5, 7, 6, 4, 5, 7, 6, 8, 9, 11, 10});
  // The values are given per cell and per local node, hence 2 * 8 = 16 and not one for each of the
  // 12 nodes. The face common to both cells is dropped, leaving 12 - 2 = 10 faces.
  const Scene skin = subdivided_primitives_with_colors(*hex.read(), std::vector<double>(16, 1.0), Colormap::Hot, 0, 2, 2);
  std::size_t outlines = 0;
  for (const auto& p : skin) outlines += p.kind == ScenePrimitive::Kind::Outline;
  EXPECT_EQ(outlines, 10u);
  // At level 2 each quad face has 2 * 2 * 2 = 8 triangles, plus its outline.
  EXPECT_EQ(skin.size(), 10u * (8 + 1));
  // points, whatever the level; an empty submesh gives nothing
  const SubMeshHandle dots = zone(c, ElementType::POI1, {0, 3});
  EXPECT_EQ(subdivided_primitives_with_colors(*dots.read(), std::vector<double>{0, 1}, Colormap::Gray, 0, 1, 9).size(), 2u);
  const SubMeshHandle none = zone(c, ElementType::QUA4, {});
  EXPECT_TRUE(subdivided_primitives_with_colors(*none.read(), {}, Colormap::Gray, 0, 1, 4).empty());
}

// A 2 x 1 strip of QUA4 cells with the Lagrange space (2 x 2 Gauss points).
struct QuadStrip {
  // Nodes 0 to 2 form the bottom row and 3 to 5 the top row, and the cells share nodes 1 and 4.
  // The order of the members matters: coords must be declared before cells, whose initializer uses
  // it.
  CoordsHandle coords = registry(2, {0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1});
  SubMeshHandle cells = zone(coords, ElementType::QUA4, {0, 1, 4, 3, 1, 2, 5, 4});
  FiniteElementSpace space;
  QuadStrip() {
    Mesh m;
    m.add_sub(cells);
    space = FiniteElementSpace::lagrange1(m);
  }
};

// Fills b at the Gauss points from known node values and expects the fit to give those values
// back. With four Gauss points and four bilinear shape functions per cell the fit is exact, so the
// tolerance covers rounding alone.
TEST(PlotFieldValues, NodalFitReproducesShapeSpaceValues) {
  QuadStrip s;
  ElementField f = ElementField::create(s.space, {"a", "b"});
  // b = 1 + 2x - y + 3xy at the nodes, its interpolant at the Gauss points
  const std::vector<double> nodal = {1, 3, 5, 0, 5, 12};  // node values by id
  {
    // The write access lives until the end of this block, so it is released before the field is
    // read through PlotField.
    auto z = f.subs()[0].write();
    const SubSpaceHandle sub = s.space.subs()[0];
    const auto sp = sub.read();
    const auto conn = s.cells.read()->connectivity();
    const std::size_t ng = sp->gauss_count();
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t g = 0; g < ng; ++g) {
        double v = 0;
        // The shape table is stored by Gauss point, with four node values each, and the
        // connectivity by cell, with four node ids each. The sum is the interpolant of the cell's
        // node values at point g.
        for (std::size_t k = 0; k < 4; ++k) v += sp->n_table()[g * 4 + k] * nodal[conn[c * 4 + k]];
        z->set_value(c, g, "b", v);
        // Component a gets the Gauss point number, unrelated to b, so mixing up the two components
        // would spoil the result.
        z->set_value(c, g, "a", double(g));
      }
  }
  const PlotField pf = PlotField::of(f);
  EXPECT_EQ(pf.components(), (std::vector<std::string>{"a", "b"}));
  const CellValueSource src = cell_value_source(pf, s.cells, "b");
  // The result has one value per cell and local node, eight here, in the order of the
  // connectivity. Nodes 1 and 4 therefore appear twice, once for each cell.
  const std::vector<double> got = cell_nodal_values(src, *s.cells.read(), "b");
  const auto conn = s.cells.read()->connectivity();
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(got[i], nodal[conn[i]], 1e-12) << i;
  const std::vector<double> means = cell_means(got, 4);
  // Cell 0 has nodes 0, 1, 4 and 3, with values 1, 3, 5 and 0, so its mean is 2.25.
  EXPECT_NEAR(means[0], (1 + 3 + 5 + 0) / 4.0, 1e-12);

  // Two separate failures: the zone exists but lacks the component, or the field has no zone on
  // the submesh at all. Sharing the same coordinates is not enough for the second case.
  EXPECT_EQ(testing::error_of([&] { cell_value_source(pf, s.cells, "T"); }),
            "ElementField zone has no component named \"T\"");
  const SubMeshHandle other = zone(s.coords, ElementType::TRI3, {0, 1, 3});
  EXPECT_EQ(testing::error_of([&] { cell_value_source(pf, other, "b"); }),
            "no ElementField zone lives on " + other.text() + " — the field's FE space does not cover this (sub)mesh");
}

TEST(PlotFieldValues, OneGaussPointAndMissingNodes) {
  QuadStrip s;
  Mesh m;
  m.add_sub(s.cells);
  // Reduced integration leaves a single Gauss point per cell, too little to fit a slope, so its
  // value goes to all four nodes. Cell 0 is not written and must read as zero.
  const FiniteElementSpace reduced = FiniteElementSpace::uniform(m, {Interpolation::LAGRANGE1, Quadrature::REDUCED});
  ElementField f = ElementField::create(reduced, {"s"});
  f.subs()[0].write()->set_value(1, 0, "s", 7.0);
  {
    const PlotField pf = PlotField::of(f);
    const CellValueSource src = cell_value_source(pf, s.cells, "s");
    const std::vector<double> got = cell_nodal_values(src, *s.cells.read(), "s");
    EXPECT_EQ(got, (std::vector<double>{0, 0, 0, 0, 7, 7, 7, 7}));
  }

  // a node field defining T on nodes 0 and 1 only: the other nodes of a cell take the cell's mean
  const SubMeshHandle some = zone(s.coords, ElementType::POI1, {0, 1});
  Mesh sm;
  sm.add_sub(some);
  NodeField t = NodeField::create(sm, {"T"});
  t.subs()[0].write()->set_value(0, "T", 2.0);
  t.subs()[0].write()->set_value(1, "T", 4.0);
  const PlotField tf = PlotField::of(t);
  const CellValueSource tsrc = cell_value_source(tf, s.cells, "T");
  const std::vector<double> nodes = cell_nodal_values(tsrc, *s.cells.read(), "T");
  // Cell 0 has nodes 0, 1, 4, 3: the first two give 2 and 4, the others take the mean 3. Cell 1
  // has nodes 1, 2, 5, 4 and knows just node 1, so it is 4 throughout. A node shared by two cells
  // may thus get different values, as node 4 does.
  EXPECT_EQ(nodes, (std::vector<double>{2, 4, 3, 3, 4, 4, 4, 4}));
  EXPECT_EQ(node_field_samples(*tf.view(), "T").size(), 2u);
  // An unknown component gives an empty list here, while cell_value_source on an element field
  // reports an error.
  EXPECT_TRUE(node_field_samples(*tf.view(), "U").empty());
}

// Without a request the first component is used; a requested one must exist. An empty field has
// its own message when nothing was asked for. Quotes and backslashes in names are escaped in the
// list of available names.
TEST(PlotFieldValues, Components) {
  const std::vector<std::string> uv = {"u_x", "u_y"};
  EXPECT_EQ(default_plot_component(uv, std::nullopt), "u_x");
  EXPECT_EQ(default_plot_component(uv, std::string("u_y")), "u_y");
  EXPECT_EQ(testing::error_of([&] { default_plot_component(uv, std::string("T")); }),
            "field has no component named \"T\" (available: [\"u_x\", \"u_y\"])");
  EXPECT_EQ(testing::error_of([&] { default_plot_component({}, std::nullopt); }), "field has no components");
  EXPECT_EQ(testing::error_of([&] { default_plot_component({}, std::string("T")); }),
            "field has no component named \"T\" (available: [])");
  const std::vector<std::string> odd = {"a\"b", "c\\d"};
  EXPECT_EQ(testing::error_of([&] { default_plot_component(odd, std::string("x")); }),
            "field has no component named \"x\" (available: [\"a\\\"b\", \"c\\\\d\"])");
  // A range that has seen nothing but NaN reads as 0 to 1, which still gives a usable colour
  // scale. Once real values arrive they set the limits, and NaN among them is skipped.
  ValueRange r;
  r.add(std::vector<double>{kNan, kNan});
  EXPECT_EQ(r.low(), 0.0);
  EXPECT_EQ(r.high(), 1.0);
  r.add(std::vector<double>{kNan, 3.0, -1.0});
  EXPECT_EQ(r.low(), -1.0);
  EXPECT_EQ(r.high(), 3.0);
}

// All boxes are drawn on one canvas and then searched for in the finished document, so both states
// of the sweep button must be present. The angles are written with one decimal, while the minimum
// and maximum of the component keep their digits.
TEST(PlotControls, BoxTexts) {
  SvgCanvas svg(800, 600);
  PlotRequest r;
  r.yaw = 30;
  r.pitch = 20;
  draw_view_readout(svg, svg.whole(), r);
  draw_component_button(svg, svg.whole(), "UX", -0.0123, 0.5);
  draw_revolve_button(svg, svg.whole(), true, 360);
  draw_revolve_button(svg, svg.whole(), false, 360);
  const std::string doc = svg.finish();
  // Texts are matched with the brackets around them, so nothing may come before or after. The
  // rectangles pin the layout for an 800 pixel wide canvas: one ends at 580 + 209 = 789, near the
  // right side, and the other spans 270 to 529, about the middle.
  for (const char* text : {">view=(30.0, 20.0, 1.00)<", ">[UX]  min=-0.0123  max=0.5<", ">3D 360deg  [R]<",
                           ">2D section  [R]<", "<rect x=\"580\" y=\"10\" width=\"209\" height=\"25\"",
                           "<rect x=\"270\" y=\"10\" width=\"259\"", "fill=\"#C6E0FA\""})
    EXPECT_NE(doc.find(text), std::string::npos) << text << "\n" << doc;
}

}  // namespace
}  // namespace pym
