/*
 * Checks integrals, gradients, strains, divergences and thermal strains against results known in
 * closed form. Most tests build a tiny mesh through the fixtures, fill a nodal or Gauss point
 * field with constant or linear data, and compare the operator's output with hand-derived values.
 * The mapped cell helper supplies one affine cell of a chosen type for the integral and gradient
 * tests. Error messages are compared in full, and one integral is repeated under two thread limits
 * to compare the exact bits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "assembly_kernels.hpp"
#include "model_fixtures.hpp"
#include "atoms/element_kind/element_kind.hpp"
#include "base/parallel.hpp"
#include "analysis/element_field/divergence.hpp"
#include "analysis/measure/integral.hpp"
#include "analysis/node_field/gradient.hpp"

namespace {

using namespace pym;
using namespace model_fixtures;
using assembly_kernels::uniform_material;

// One cell of `type`: its reference cell mapped by x = A·ξ + b (the first `dim` rows of A).
struct Mapped {
  CoordsHandle coords;
  SubMeshHandle cells;
  SubSpaceHandle space;
  // The cell's nodes as a point submesh, on which the tests create their nodal fields.
  SubMeshHandle support;
  FiniteElementSpace fes;
  std::size_t dim = 0;
  // Node coordinates interleaved by node, so component i of node a is x[a * dim + i]. Tests derive
  // expected values from this copy, so it has to match the coordinates held in coords.
  std::vector<double> x;
  // Signed determinant of the leading dim × dim block of A. A measure needs its absolute value.
  double det = 1.0;
};

// Builds the cell from its own reference nodes, so one routine serves lines, surfaces and solids,
// linear or quadratic. The map is affine, hence its Jacobian is constant and measures and
// centroids have exact expected values.
Mapped mapped_cell(ElementType type) {
  const ElementKind& kind = element_kind(type);
  Mapped m;
  m.dim = kind.dimension();
  const double A[3][3] = {{1.5, 0.3, 0.1}, {-0.2, 0.8, 0.25}, {0.1, -0.3, 1.2}};
  for (std::size_t a = 0; a < kind.node_count(); ++a) {
    const auto xi = kind.reference_node(a);
    for (std::size_t i = 0; i < m.dim; ++i) {
      // The offset b is 0.4, 0.6, 0.8 along the axes. The integral test repeats 0.4 and the first
      // row of A for its centroid, so a change here must be made there too.
      double v = 0.4 + 0.2 * i;
      for (std::size_t j = 0; j < m.dim; ++j) v += A[i][j] * xi[j];
      m.x.push_back(v);
    }
  }
  // The smaller blocks are nested in the same A: the determinant is 1.5 for a line, 1.5 · 0.8 +
  // 0.3 · 0.2 = 1.26 in 2-D and 1.63 in 3-D.
  if (m.dim == 1) m.det = A[0][0];
  if (m.dim == 2) m.det = A[0][0] * A[1][1] - A[0][1] * A[1][0];
  if (m.dim == 3) {
    m.det = A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) - A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
            A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0]);
  }
  m.coords = registry(static_cast<std::uint8_t>(m.dim), m.x);
  Ids conn(kind.node_count());
  // Connectivity is the identity, so a node's id equals its local number in the cell. This is what
  // lets the tests index x directly by the ids of the support.
  for (std::size_t i = 0; i < conn.size(); ++i) conn[i] = static_cast<std::uint32_t>(i);
  m.cells = submesh(m.coords, type, conn);
  m.space = SubSpaceHandle::make(SubFiniteElementSpace::create(
      m.cells, kind.is_quadratic() ? Interpolation::LAGRANGE2 : Interpolation::LAGRANGE1, Quadrature::GAUSS));
  m.support = m.cells.read()->to_poi1();
  // The same handle is passed twice; the gradient test, which builds its space this way, asserts
  // that a single zone comes out.
  m.fes = FiniteElementSpace::from_pair(m.space, m.space);
  return m;
}

class IntegralKinds : public ::testing::TestWithParam<ElementType> {};

TEST_P(IntegralKinds, ConstantsAndLinearMonomialsOverAnAffineCell) {
  const ElementType type = GetParam();
  const Mapped m = mapped_cell(type);
  const ElementKind& kind = element_kind(type);
  // An affine map scales the reference measure by the absolute determinant, so the integral of 1
  // must equal this product.
  const double measure = std::fabs(m.det) * kind.reference_measure();
  // The centroid of the mapped cell is the image of the reference centroid.
  const auto xi_c = kind.reference_centroid();
  const double A00 = 1.5, A01 = 0.3, A02 = 0.1;
  // First row of the map applied to the reference centroid. The integral of a linear function is
  // the measure times its value at the centroid, which is why cx alone is enough for x.
  double cx = 0.4 + A00 * xi_c[0];
  if (m.dim > 1) cx += A01 * xi_c[1];
  if (m.dim > 2) cx += A02 * xi_c[2];

  // Element field: 1 and x at the Gauss points.
  SubElementField z = SubElementField::create(m.space, {"one", "x"});
  {
    auto s = m.space.read();
    for (std::size_t g = 0; g < s->gauss_count(); ++g) {
      const auto n = s->n_at_g(g);
      double x = 0.0;
      // The coordinate at a Gauss point is interpolated from the nodes with the shape functions,
      // in the way the cell's geometry is described, so the field holds the true x there.
      for (std::size_t a = 0; a < kind.node_count(); ++a) x += n[a] * m.x[a * m.dim];
      z.set(0, g, 0, 1.0);
      z.set(0, g, 1, x);
    }
  }
  const ElementField ef = ElementField::from_subs({SubElementFieldHandle::make(std::move(z))});
  EXPECT_NEAR(integral(ef, "one"), measure, 1e-12) << element_type_name(type);
  EXPECT_NEAR(integral(ef, "x"), measure * cx, 1e-12) << element_type_name(type);

  // Node field: x at the nodes.
  SubNodeField nz = SubNodeField::create(m.support, {"x"});
  const auto nodes = nz.support_nodes();
  // Row r of the nodal field belongs to node nodes[r], so the coordinate is looked up by id and
  // not by row.
  for (std::size_t r = 0; r < nodes.size(); ++r) nz.set(r, 0, m.x[nodes[r] * m.dim]);
  const NodeField nf = NodeField::from_sub(std::move(nz));
  // A nodal field has no quadrature of its own, so the space is passed along. The result must
  // match the Gauss point version just computed.
  EXPECT_NEAR(integral(nf, m.fes, "x"), measure * cx, 1e-12) << element_type_name(type);
}

INSTANTIATE_TEST_SUITE_P(Table, IntegralKinds,
                         ::testing::Values(ElementType::SEG2, ElementType::TRI3, ElementType::QUA4, ElementType::TET4,
                                           ElementType::PENTA6, ElementType::PYRA5, ElementType::HEX8,
                                           ElementType::SEG3, ElementType::TRI6, ElementType::QUA8,
                                           ElementType::TET10, ElementType::PENTA15, ElementType::HEX20,
                                           ElementType::QUA9, ElementType::HEX27),
                         [](const auto& info) { return std::string(element_type_name(info.param)); });

TEST(Integral, RingVolumeThreadsAndRefusals) {
  // [r0, r1] × [0, h] in the axisymmetric frame: π(r1² − r0²)h.
  auto coords = CoordsHandle::make(Coords::axisymmetric());
  {
    auto w = coords.write();
    const auto r = w->add_nodes(std::vector<double>{1, 0, 3, 0, 3, 2, 1, 2});
    Ids ids;
    for (std::uint32_t i = r.first; i < r.end; ++i) ids.push_back(i);
    // Gives up one reference on each new node. No gc is called before the submesh names ids 0 to
    // 3, so the nodes are still there to be used.
    w->decref_all(ids);
  }
  auto ring = space_on(submesh(coords, ElementType::QUA4, {0, 1, 2, 3}));
  const ElementField one = ElementField::from_subs({uniform_material(ring, {"c"}, {1.0})});
  // The constant 1 integrates to the volume of the ring and not to the area of its section: π · (9
  // - 1) · 2 = 16π, where the section alone would give 4.
  EXPECT_NEAR(integral(one, "c"), std::numbers::pi * (9.0 - 1.0) * 2.0, 1e-12);

  // The same bits for 1 and 8 threads over many cells.
  std::vector<double> xy;
  const std::size_t n = 60;
  // The sine shifts nodes along x by at most 0.3, so neighbours in a row stay at least 0.4 apart.
  // Cells become distorted and unequal but do not fold over.
  for (std::size_t j = 0; j <= n; ++j)
    for (std::size_t i = 0; i <= n; ++i) xy.insert(xy.end(), {double(i) + 0.3 * std::sin(double(i * j)), double(j)});
  Ids conn;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      // A row has n + 1 = 61 nodes, so id(a, b) = 61b + a, matching the order in which the
      // coordinates were pushed.
      const auto id = [&](std::size_t a, std::size_t b) { return static_cast<std::uint32_t>(b * (n + 1) + a); };
      conn.insert(conn.end(), {id(i, j), id(i + 1, j), id(i + 1, j + 1), id(i, j + 1)});
    }
  auto plate_coords = registry(2, xy);
  auto plate_cells = submesh(plate_coords, ElementType::QUA4, conn);
  auto plate = space_on(plate_cells);
  SubElementField z = SubElementField::create(plate, {"v"});
  // Values of varying size and sign make the rounded total depend on the order of summation, which
  // is what the bit comparison is meant to detect.
  for (std::size_t i = 0; i < z.values_mut().size(); ++i) z.values_mut()[i] = std::sin(0.1 * i);
  const ElementField ef = ElementField::from_subs({SubElementFieldHandle::make(std::move(z))});
  auto total = [&](std::size_t threads) {
    // The limit is a scoped object and must stay alive while the integral runs, so it is a named
    // local and not a temporary.
    par::ThreadLimit limit(threads);
    // Comparing the bit patterns is stricter than comparing doubles, for which 0 and -0 would
    // count as equal.
    return std::bit_cast<std::uint64_t>(integral(ef, "v"));
  };
  EXPECT_EQ(total(1), total(8));

  // Refusals.
  EXPECT_EQ(error_of([&] { integral(ef, "w"); }), "integral: no sub-field defines component w");
  EXPECT_EQ(error_of([&] { integral(ElementField(), "w"); }), "integral: no sub-field defines component w");
  Plate p;
  // Only nodes 0, 1 and 2 receive a value. The integral needs node 3 as well and stops there
  // instead of treating the missing value as zero.
  SubNodeField partial = SubNodeField::create(points(p.coords, {0, 1, 2}), {"T"});
  const NodeField nf = NodeField::from_sub(std::move(partial));
  const FiniteElementSpace fes = FiniteElementSpace::from_pair(p.space, p.space);
  EXPECT_EQ(error_of([&] { integral(nf, fes, "T"); }), "no subfield defines (node 3, component T)");
  // Without a sub-space there is no cell to visit, so the same incomplete field yields 0 and no
  // complaint about node 3.
  EXPECT_EQ(integral(nf, FiniteElementSpace(), "T"), 0.0);
  const ElementField pe = ElementField::from_subs({uniform_material(p.space, {"T"}, {1.0})});
  {
    auto w = p.coords.write();
    while (w->refcount(3) > 0) w->decref(3);
    w->gc();
  }
  EXPECT_EQ(error_of([&] { integral(pe, "T"); }), "node 3 not found or collected");
}

// ---- gradient and deformation ----------------------------------------------------------

TEST(Gradient, NamesAndPatchTestOnDistortedCells) {
  for (ElementType type : {ElementType::QUA4, ElementType::HEX8, ElementType::TET4, ElementType::TRI6}) {
    Mapped m = mapped_cell(type);
    // Distort: move the first node (linear fields stay exact on isoparametric cells).
    if (!element_kind(type).is_quadratic()) {
      auto w = m.coords.write();
      std::vector<double> x0(m.x.begin(), m.x.begin() + m.dim);
      x0[0] += 0.1;
      // The position is changed in the registry and copied back into m.x on the next line. The
      // nodal values below are computed from m.x, so without the copy they would no longer be
      // linear over the moved cell. m.det keeps its earlier value, which this test does not read.
      w->set_position(0, x0);
      std::copy(x0.begin(), x0.end(), m.x.begin());
    }
    SubNodeField z = SubNodeField::create(m.support, {"T", "c"});
    const auto nodes = z.support_nodes();
    for (std::size_t r = 0; r < nodes.size(); ++r) {
      const double* x = &m.x[nodes[r] * m.dim];
      double t = 1.0, c = -2.0;
      for (std::size_t i = 0; i < m.dim; ++i) {
        // The fields are T = 1 + 0.5x + 1.5y + 2.5z and c = -2 + x + 0.7y + 0.4z, cut to the
        // cell's dimension. Different slopes on each axis reveal swapped axes or components.
        t += (0.5 + i) * x[i];
        c += (1.0 - 0.3 * i) * x[i];
      }
      z.set(r, 0, t);
      z.set(r, 1, c);
    }
    const ElementField g = gradient(NodeField::from_sub(std::move(z)), FiniteElementSpace::from_pair(m.space, m.space));
    ASSERT_EQ(g.subs().size(), 1u);
    auto zone = g.subs()[0].read();
    Names want;
    // Names run over components first and axes second: grad_T_x, grad_T_y, grad_c_x, grad_c_y in
    // 2-D. The derivative of c along axis i therefore sits at index dim + i below.
    for (const char* c : {"T", "c"})
      for (std::size_t i = 0; i < m.dim; ++i) want.push_back(std::string("grad_") + c + "_" + "xyz"[i]);
    EXPECT_EQ(zone->components(), want);
    for (std::size_t q = 0; q < zone->gauss_count(); ++q)
      for (std::size_t i = 0; i < m.dim; ++i) {
        EXPECT_NEAR(zone->get(0, q, i), 0.5 + i, 1e-12) << element_type_name(type);
        EXPECT_NEAR(zone->get(0, q, m.dim + i), 1.0 - 0.3 * i, 1e-12) << element_type_name(type);
      }
  }
  // HEX27 × 4 components exceeds the gather buffer.
  const Mapped hex = mapped_cell(ElementType::HEX27);
  const NodeField four = NodeField::from_sub(SubNodeField::create(hex.support, {"a", "b", "c", "d"}));
  EXPECT_EQ(error_of([&] { gradient(four, hex.fes); }),
            "nodal_pointwise: 27 nodes × 4 components exceeds the 96 values a cell's gather buffer holds");
}

TEST(Deformation, SmallStrainsHoopAndRefusals) {
  Plate p;
  const FiniteElementSpace fes = FiniteElementSpace::from_pair(p.space, p.space);
  // Turns a displacement function of position into a strain field. The function reads two
  // coordinates and writes two displacements, and it is sampled at the nodes of the plate.
  auto strains = [&](const std::function<void(const double*, double*)>& u) {
    SubNodeField z = SubNodeField::create(p.support, {"u_x", "u_y"});
    const auto nodes = z.support_nodes();
    std::vector<double> x;
    {
      auto c = p.coords.read();
      // Positions are gathered in row order, so the pair starting at x[2 * r] belongs to row r of
      // the nodal field.
      for (std::uint32_t id : nodes) x.insert(x.end(), c->position(id).begin(), c->position(id).end());
    }
    for (std::size_t r = 0; r < nodes.size(); ++r) {
      double v[2];
      u(&x[2 * r], v);
      z.set(r, 0, v[0]);
      z.set(r, 1, v[1]);
    }
    return deformation(NodeField::from_sub(std::move(z)), fes);
  };
  // Stretch by 0.3 along x and shrink by 0.2 along y with no shear, so the strain is the same at
  // each point of both cells: 0.3, 0, -0.2.
  const ElementField e1 = strains([](const double* x, double* u) {
    u[0] = 0.3 * x[0];
    u[1] = -0.2 * x[1];
  });
  auto z1 = e1.subs()[0].read();
  EXPECT_EQ(z1->components(), (Names{"eps_xx", "eps_xy", "eps_yy"}));
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t g = 0; g < z1->gauss_count(); ++g) {
      EXPECT_NEAR(z1->get(c, g, 0), 0.3, 1e-14);
      EXPECT_NEAR(z1->get(c, g, 1), 0.0, 1e-14);
      EXPECT_NEAR(z1->get(c, g, 2), -0.2, 1e-14);
    }
  const ElementField e2 = strains([](const double* x, double* u) {
    u[0] = 0.8 * x[1];
    u[1] = 0.0;
  });
  // For u_x = 0.8y the shear is half the sum of the cross derivatives, (0.8 + 0) / 2 = 0.4, and
  // not the engineering value 0.8.
  EXPECT_NEAR(e2.subs()[0].read()->get(1, 0, 1), 0.4, 1e-14) << "tensor convention";

  // Axisymmetric: u_x = U gives eps_zz = U / r.
  auto coords = CoordsHandle::make(Coords::axisymmetric());
  {
    auto w = coords.write();
    const auto r = w->add_nodes(std::vector<double>{1, 0, 2, 0, 2, 1, 1, 1});
    Ids ids;
    for (std::uint32_t i = r.first; i < r.end; ++i) ids.push_back(i);
    w->decref_all(ids);
  }
  auto cells = submesh(coords, ElementType::QUA4, {0, 1, 2, 3});
  auto ring = space_on(cells);
  SubNodeField z = SubNodeField::create(cells.read()->to_poi1(), {"u_x", "u_y"});
  // Just the radial component is set; u_y stays at the zero it was created with. A uniform radial
  // shift has no gradient, so eps_xx is 0 while the hoop strain is not.
  for (std::size_t r = 0; r < 4; ++r) z.set(r, 0, 0.5);
  const ElementField e3 = deformation(NodeField::from_sub(std::move(z)), FiniteElementSpace::from_pair(ring, ring));
  auto z3 = e3.subs()[0].read();
  EXPECT_EQ(z3->components(), (Names{"eps_xx", "eps_xy", "eps_yy", "eps_zz"}));
  for (std::size_t g = 0; g < z3->gauss_count(); ++g) {
    double r = 0.0;
    const auto n = ring.read()->n_at_g(g);
    // Radii of the four nodes in connectivity order. Interpolating them gives r at the Gauss
    // point, so the expected hoop strain varies from point to point as 0.5 / r.
    const double xs[4] = {1, 2, 2, 1};
    for (std::size_t a = 0; a < 4; ++a) r += n[a] * xs[a];
    EXPECT_NEAR(z3->get(0, g, 3), 0.5 / r, 1e-14);
    EXPECT_NEAR(z3->get(0, g, 0), 0.0, 1e-14);
  }

  // Three components on a 2-D space, whatever the names.
  const NodeField three = NodeField::from_sub(SubNodeField::create(p.support, {"a", "b", "c"}));
  EXPECT_EQ(error_of([&] { deformation(three, fes); }),
            "deformation: the displacement field carries 3 component(s) but the FE space is 2-D — expected exactly "
            "one displacement component per axis");
  const NodeField tp = NodeField::from_sub(SubNodeField::create(p.support, {"T", "p"}));
  EXPECT_EQ(error_of([&] { deformation(tp, fes); }), "");
}

// ---- divergence and thermal strain -----------------------------------------------------

TEST(Divergence, VectorSumsToZeroTensorGivesTheResultantAndRefusals) {
  // A square of 4 × 4 cells.
  std::vector<double> xy;
  for (std::size_t j = 0; j <= 4; ++j)
    for (std::size_t i = 0; i <= 4; ++i) xy.insert(xy.end(), {i / 4.0, j / 4.0});
  Ids conn;
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t i = 0; i < 4; ++i) {
      const auto id = [](std::size_t a, std::size_t b) { return static_cast<std::uint32_t>(b * 5 + a); };
      conn.insert(conn.end(), {id(i, j), id(i + 1, j), id(i + 1, j + 1), id(i, j + 1)});
    }
  auto coords = registry(2, xy);
  auto space = space_on(submesh(coords, ElementType::QUA4, conn));
  SubElementField v = SubElementField::create(space, {"q_x", "q_y"});
  // An arbitrary, non-uniform field. The sum over the nodes must vanish whatever the values are,
  // because the shape functions add up to 1 and their gradients therefore add up to 0.
  for (std::size_t i = 0; i < v.values_mut().size(); ++i) v.values_mut()[i] = std::cos(1.3 * i);
  const NodeField dv = divergence(ElementField::from_subs({SubElementFieldHandle::make(std::move(v))}), "q");
  ASSERT_EQ(dv.subs().size(), 1u);
  double sum = 0.0;
  {
    auto z = dv.subs()[0].read();
    EXPECT_EQ(z->components(), (Names{"div_q"}));
    for (double x : z->values()) sum += x;
  }
  EXPECT_NEAR(sum, 0.0, 1e-13);

  const NodeField ds =
      divergence(ElementField::from_subs({uniform_material(space, {"sigma_xx", "sigma_xy", "sigma_yy"}, {1, 0, 0})}),
                 "sigma");
  auto z = ds.subs()[0].read();
  EXPECT_EQ(z->components(), (Names{"div_sigma_x", "div_sigma_y"}));
  const auto nodes = z->support_nodes();
  // Adds the x resultant over the edge x = 1. The shape functions of that edge rise together from
  // 0 to 1 over the last column, a slope of 4 on an area of 1/4, so a unit sigma_xx gives 1.
  double right = 0.0;
  for (std::size_t r = 0; r < nodes.size(); ++r)
    if (xy[2 * nodes[r]] == 1.0) right += z->get(r, 0);
  EXPECT_NEAR(right, 1.0, 1e-13);

  // Both ranks; neither (the axisymmetric tensor needs the hoop name).
  const ElementField both =
      ElementField::from_subs({uniform_material(space, {"s_x", "s_y", "s_xx", "s_xy", "s_yy"}, {0, 0, 0, 0, 0})});
  EXPECT_EQ(error_of([&] { divergence(both, "s"); }),
            "divergence: the field carries both `s_x…` and `s_xx…`, so the rank of `s` is ambiguous — split them "
            "into two fields");
  auto axi = CoordsHandle::make(Coords::axisymmetric());
  {
    auto w = axi.write();
    const auto r = w->add_nodes(std::vector<double>{1, 0, 2, 0, 2, 1});
    Ids ids;
    for (std::uint32_t i = r.first; i < r.end; ++i) ids.push_back(i);
    w->decref_all(ids);
  }
  auto ring = space_on(submesh(axi, ElementType::TRI3, {0, 1, 2}));
  // In the axisymmetric frame the tensor has a fourth component, sigma_zz. The three plane names
  // match neither rank, so the field is refused and the hoop term is not assumed to be zero.
  const ElementField plain =
      ElementField::from_subs({uniform_material(ring, {"sigma_xx", "sigma_xy", "sigma_yy"}, {1, 0, 0})});
  EXPECT_EQ(error_of([&] { divergence(plain, "sigma"); }),
            "divergence: no `sigma` of either rank in this 2-D field — expected the vector [\"sigma_x\", \"sigma_y\"] "
            "or the symmetric tensor [\"sigma_xx\", \"sigma_xy\", \"sigma_yy\", \"sigma_zz\"], and it carries "
            "[\"sigma_xx\", \"sigma_xy\", \"sigma_yy\"]");
  // A field with no zones gives an empty result and no error about the missing sigma, unlike the
  // field just above.
  EXPECT_TRUE(divergence(ElementField(), "sigma").subs().empty());
}

TEST(ThermalStrain, DiagonalOnlyAndRefusals) {
  std::vector<double> xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  auto coords = registry(3, xyz);
  auto space = space_on(submesh(coords, ElementType::TET4, {0, 1, 2, 3}));
  const FiniteElementSpace fes = FiniteElementSpace::from_pair(space, space);
  const ElementField t = ElementField::from_subs({uniform_material(space, {"T"}, {50.0})});
  const ElementField mat = ElementField::from_subs({uniform_material(space, {"E", "alpha"}, {1.0, 2e-5})});
  // The last argument is the reference temperature: 2e-5 · (50 - 20) = 6e-4 on the diagonal. E is
  // also in the material but does not enter this value.
  const ElementField e = thermal_strain(t, mat, fes, 20.0);
  auto z = e.subs()[0].read();
  EXPECT_EQ(z->components(), (Names{"eps_xx", "eps_xy", "eps_xz", "eps_yy", "eps_yz", "eps_zz"}));
  // Components follow the upper triangle row by row, so the diagonal terms sit at positions 0, 3
  // and 5 and the shear terms between them are zero.
  const double want[6] = {6e-4, 0, 0, 6e-4, 0, 6e-4};
  for (std::size_t g = 0; g < z->gauss_count(); ++g)
    for (std::size_t k = 0; k < 6; ++k) EXPECT_DOUBLE_EQ(z->get(0, g, k), want[k]);
  // With the reference equal to the temperature the difference is exactly 0, so the values can be
  // compared without a tolerance.
  const ElementField zero = thermal_strain(t, mat, fes, 50.0);
  for (double v : zero.subs()[0].read()->values()) EXPECT_EQ(v, 0.0);
  // The temperature is found by the name T. A field with one component under another name is
  // refused, not accepted by position.
  const ElementField no_t = ElementField::from_subs({uniform_material(space, {"theta"}, {50.0})});
  EXPECT_EQ(error_of([&] { thermal_strain(no_t, mat, fes, 0.0); }),
            "thermal_strain: temperature: missing component 'T' — expected [\"T\"], this field carries [\"theta\"]");
}

}  // namespace
