// The fold test of the kernels' cell geometry: folded and flat cells refused where the Gauss
// points see it, cells of either hand, cells collapsed at a corner and cells whose Jacobian
// determinant changes sign at a corner only accepted, at any scale and under one-ulp noise.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "model_fixtures.hpp"
#include "models/cell_geometry.hpp"
#include "test_support.hpp"

namespace {

using namespace pym;
using namespace model_fixtures;
using pym::testing::error_of;

struct FoldCase {
  const char* name;
  std::uint8_t dim;
  ElementType type;
  std::vector<double> xyz;  // one cell, its nodes in order
  const char* error;        // the end of the refusal, or "" when accepted
};

// The refusal of the one cell's geometry (all its Gauss points asked), or "".
std::string refusal(const FoldCase& c, const std::vector<double>& xyz) {
  const CoordsHandle coords = registry(c.dim, xyz);
  Ids conn(xyz.size() / c.dim);
  for (std::size_t i = 0; i < conn.size(); ++i) conn[i] = static_cast<std::uint32_t>(i);
  const SubMeshHandle cells = submesh(coords, c.type, conn);
  const SubSpaceHandle space = SubSpaceHandle::make(SubFiniteElementSpace::create(
      cells, element_kind(c.type).is_quadratic() ? Interpolation::LAGRANGE2 : Interpolation::LAGRANGE1,
      Quadrature::GAUSS));
  const GaussTables tables = space.read()->gauss_tables();
  const FoldCheck fold = fold_check(c.type, c.dim, 1);
  const auto lock = coords.read();
  return error_of([&] {
    const CellGeometry geo(tables, *lock, cells.unlocked().connectivity(), 0, {}, &fold);
    double sum = 0.0;
    for (std::size_t g = 0; g < tables.n_gauss; ++g) sum += geo.integration_weight(g);
    EXPECT_GT(sum, 0.0);
  });
}

class FoldCases : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldCases, RefusedOrAcceptedAtEveryScaleAndUnderNoise) {
  const FoldCase& c = GetParam();
  const std::string head = "folded cell: the Jacobian determinant of cell 0 (nodes ";
  std::mt19937 rng(5);
  for (const double scale : {1.0, 1e-6, 1e7}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> xyz = c.xyz;
      for (double& v : xyz) {
        v *= scale;
        if (trial > 0) {  // one ulp either way, or none
          const int step = static_cast<int>(rng() % 3) - 1;
          if (step != 0) v = std::nextafter(v, step * INFINITY);
        }
      }
      const std::string err = refusal(c, xyz);
      if (*c.error == '\0') {
        EXPECT_EQ(err, "") << c.name << " at scale " << scale;
      } else {
        EXPECT_EQ(err.rfind(head, 0), 0u) << c.name << ": " << err;
        EXPECT_TRUE(err.ends_with(c.error)) << c.name << ": " << err;
      }
    }
  }
}

const double kH = 1.4e-9 * 3.0;  // the apex height of a pyramid of signed volume -1.4e-9 on a unit base
INSTANTIATE_TEST_SUITE_P(
    Table, FoldCases,
    ::testing::Values(
        FoldCase{"square", 2, ElementType::QUA4, {0, 0, 2, 0, 2, 2, 0, 2}, ""},
        FoldCase{"left_handed_square", 2, ElementType::QUA4, {0, 0, 0, 2, 2, 2, 2, 0}, ""},
        FoldCase{"arrowhead", 2, ElementType::QUA4, {1.9, 1.9, 2, 1, 2, 2, 1, 2},
                 ") of a QUA4 submesh of 1 cell(s) takes both signs"},
        FoldCase{"left_handed_arrowhead", 2, ElementType::QUA4, {1.9, 1.9, 1, 2, 2, 2, 2, 1},
                 ") of a QUA4 submesh of 1 cell(s) takes both signs"},
        FoldCase{"bow_tie", 2, ElementType::QUA4, {0, 0, 1, 1, 1, 0, 0, 1}, "takes both signs"},
        FoldCase{"quadrangle_collapsed_to_a_triangle", 2, ElementType::QUA4, {0, 0, 1, 0, 0, 1, 0, 1}, ""},
        FoldCase{"flat_quadrangle", 2, ElementType::QUA4, {0, 0, 1, 0, 2, 0, 3, 0}, "vanishes at Gauss point 0"},
        FoldCase{"sliver_quadrangle", 2, ElementType::QUA4, {0, 0, 1, 0, 1, 1e-6, 0, 1e-6}, ""},
        FoldCase{"left_handed_triangle", 2, ElementType::TRI3, {0, 0, 0, 1, 1, 0}, ""},
        FoldCase{"flat_triangle", 2, ElementType::TRI3, {0, 0, 1, 0, 3, 0}, "vanishes at Gauss point 0"},
        FoldCase{"tri6_mid_side_node_across_the_cell", 2, ElementType::TRI6,
                 {0, 0, 1, 0, 0, 1, 0.5, 0.9, 0.5, 0.5, 0, 0.5}, "takes both signs"},
        FoldCase{"left_handed_tetrahedron", 3, ElementType::TET4, {0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1}, ""},
        FoldCase{"hexahedron_collapsed_into_a_prism", 3, ElementType::HEX8,
                 {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 1}, ""},
        FoldCase{"left_handed_hexahedron", 3, ElementType::HEX8,
                 {0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1}, ""},
        FoldCase{"pyramid", 3, ElementType::PYRA5, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0.5, 0.5, 1}, ""},
        FoldCase{"flat_pyramid_on_a_twisted_base", 3, ElementType::PYRA5,
                 {0, 0, 0.01, 1, 0, -0.01, 1, 1, 0.01, 0, 1, -0.01, 0.5, 0.5, -kH},
                 ") of a PYRA5 submesh of 1 cell(s) takes both signs"},
        FoldCase{"quadrangle_in_space", 3, ElementType::QUA4, {1.9, 1.9, 0, 2, 1, 0, 2, 2, 0, 1, 2, 0}, ""},
        // det J −0.05 at its first corner, 0.013 … 0.19 at the Gauss points
        FoldCase{"dart_negative_at_a_corner_only", 2, ElementType::QUA4, {1.6, 1.6, 2, 1, 2, 2, 1, 2}, ""},
        // the MacNeal–Harder solid patch's cell on y = 0: −0.0016 at one corner, 0.0063 … 0.031 at
        // the Gauss points
        FoldCase{"macneal_harder_cell", 3, ElementType::HEX8,
                 {0, 0, 0, 1, 0, 0, 0.826, 0.288, 0.288, 0.249, 0.342, 0.192, 0, 0, 1, 1, 0, 1, 0.677, 0.305, 0.683,
                  0.320, 0.186, 0.643},
                 ""},
        // the top face a bow tie: −0.031 at two Gauss points
        FoldCase{"hexahedron_with_a_crossed_face", 3, ElementType::HEX8,
                 {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1},
                 ") of a HEX8 submesh of 1 cell(s) takes both signs"},
        FoldCase{"tet10_mid_side_node_past_a_vertex", 3, ElementType::TET10,
                 {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1.3, 0, 0, 0.5, 0.5, 0, 0, 0.5, 0, 0, 0, 0.5, 0.5, 0, 0.5, 0,
                  0.5, 0.5},
                 ") of a TET10 submesh of 1 cell(s) takes both signs"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FoldCheck, OnlyCellsAsWideAsTheirSpaceAreTested) {
  EXPECT_TRUE(fold_check(ElementType::QUA4, 2, 1).active);
  EXPECT_TRUE(fold_check(ElementType::TET10, 3, 1).active);
  EXPECT_FALSE(fold_check(ElementType::QUA4, 3, 1).active);
  EXPECT_FALSE(fold_check(ElementType::SEG2, 1, 1).active);
  EXPECT_FALSE(fold_check(ElementType::SEG3, 2, 1).active);
}

// A non-finite coordinate is named where the Jacobian fails, with the fold check and without.
TEST(FoldCheck, ANonFiniteNodeIsNamed) {
  const std::vector<double> xyz = {0, 0, 1, 0, NAN, 1, 0, 1};
  for (const std::uint8_t dim : {2, 3}) {
    std::vector<double> at;  // the square, in the plane z = 0 of a 3-D registry
    for (std::size_t k = 0; k < xyz.size(); k += 2) {
      at.insert(at.end(), {xyz[k], xyz[k + 1]});
      if (dim == 3) at.push_back(0.0);
    }
    const CoordsHandle coords = registry(dim, at);
    const SubMeshHandle cells = submesh(coords, ElementType::QUA4, {0, 1, 2, 3});
    const SubSpaceHandle space = SubSpaceHandle::make(
        SubFiniteElementSpace::create(cells, Interpolation::LAGRANGE1, Quadrature::GAUSS));
    EXPECT_TRUE(std::isnan(space.read()->det_jacobian(0, 0)));
    const GaussTables tables = space.read()->gauss_tables();
    const FoldCheck fold = fold_check(ElementType::QUA4, dim, 1);
    const auto lock = coords.read();
    const std::string err = error_of([&] {
      const CellGeometry geo(tables, *lock, cells.unlocked().connectivity(), 0, {}, &fold);
      double grad[12];
      geo.shape_gradients(0, grad);
    });
    EXPECT_EQ(err, std::string("cell 0 (nodes 0, 1, 2, 3)") + (dim == 2 ? " of a QUA4 submesh of 1 cell(s)" : "") +
                       ": node 2 has a non-finite coordinate (NaN, 1" + (dim == 3 ? ", 0)" : ")"));
  }
}

}  // namespace
