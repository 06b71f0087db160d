// The fold test of the kernels' cell geometry: folded and flat cells refused, cells of either
// hand and cells collapsed at a corner accepted, at any scale and under one-ulp noise.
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
        FoldCase{"quadrangle_in_space", 3, ElementType::QUA4, {1.9, 1.9, 0, 2, 1, 0, 2, 2, 0, 1, 2, 0}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FoldCheck, OnlyCellsAsWideAsTheirSpaceAreTested) {
  EXPECT_TRUE(fold_check(ElementType::QUA4, 2, 1).active);
  EXPECT_TRUE(fold_check(ElementType::TET10, 3, 1).active);
  EXPECT_FALSE(fold_check(ElementType::QUA4, 3, 1).active);
  EXPECT_FALSE(fold_check(ElementType::SEG2, 1, 1).active);
  EXPECT_FALSE(fold_check(ElementType::SEG3, 2, 1).active);
  // Corners: none for a linear simplex, all (the apex's regular limit included) otherwise.
  EXPECT_EQ(fold_check(ElementType::TET4, 3, 1).corners(), 0u);
  EXPECT_EQ(fold_check(ElementType::TET10, 3, 1).corners(), 4u);
  EXPECT_EQ(fold_check(ElementType::PYRA5, 3, 1).corners(), 5u);
  EXPECT_EQ(fold_check(ElementType::HEX27, 3, 1).corners(), 8u);
}

}  // namespace
