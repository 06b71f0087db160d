// QUA4: bilinear quadrangle on [-1, 1]^2, corners counter-clockwise.
#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

constexpr double kNodes[] = {-1.0, -1.0, 1.0, -1.0, 1.0, 1.0, -1.0, 1.0};
constexpr double kCentroid[] = {0.0, 0.0};
constexpr LocalIndex kIdentity[] = {0, 1, 2, 3};
// Node 0 stays first and the others are walked backwards, which turns the quadrangle clockwise.
constexpr LocalIndex kReversed[] = {0, 3, 2, 1};
constexpr Edge kEdges[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
// Sides follow the edges in the same counter-clockwise order, two nodes each.
constexpr LocalIndex kSideNodes[] = {0, 1, 1, 2, 2, 3, 3, 0};
constexpr Side kSides[] = {{std::span(kSideNodes).subspan(0, 2), ElementType::SEG2},
                           {std::span(kSideNodes).subspan(2, 2), ElementType::SEG2},
                           {std::span(kSideNodes).subspan(4, 2), ElementType::SEG2},
                           {std::span(kSideNodes).subspan(6, 2), ElementType::SEG2}};
// Cuts along diagonal 0-2; both triangles keep the counter-clockwise turn of the quadrangle.
constexpr LocalIndex kTriangles[] = {0, 1, 2, 0, 2, 3};
constexpr Subdivision kSplits[] = {{ElementType::TRI3, kTriangles}};

// Corner coordinates split by axis; they act as the signs in the shape functions and must match
// kNodes.
constexpr double kXs[] = {-1.0, 1.0, 1.0, -1.0};
constexpr double kYs[] = {-1.0, -1.0, 1.0, 1.0};

void values(const double* x, double* n) {
  // At corner i both factors are 2, giving 4 / 4 = 1; at any other corner at least one factor is
  // 0.
  for (int i = 0; i < 4; ++i) n[i] = (1.0 + kXs[i] * x[0]) * (1.0 + kYs[i] * x[1]) / 4.0;
}

void derivatives(const double* x, double* d) {
  for (int i = 0; i < 4; ++i) {
    // Differentiating one factor leaves its sign times the other factor. Entries are node-major,
    // xi before eta.
    d[2 * i] = kXs[i] * (1.0 + kYs[i] * x[1]) / 4.0;
    d[2 * i + 1] = kYs[i] * (1.0 + kXs[i] * x[0]) / 4.0;
  }
}

// 2 x 2 Gauss points counter-clockwise, like the corners.
GaussRule build_rule() {
  constexpr double g = kinds::kG;
  // Point i lies nearest corner i, so reordering the points would break that pairing. Unit weights
  // sum to 4, the area of the square.
  return GaussRule{{-g, -g, g, -g, g, g, -g, g}, {1.0, 1.0, 1.0, 1.0}, 2};
}

}  // namespace

// The clamp moves each coordinate to [-1, 1] separately, so (1.5, 0.2) becomes (1, 0.2).
extern constinit const ElementKind kQua4Kind{ElementKind::Table{
    .type = ElementType::QUA4,
    .node_count = 4,
    .corner_count = 4,
    .dimension = 2,
    .degree_code = 0,
    .linear_kind = kNoElementType,
    .quadratic_kind = static_cast<std::uint8_t>(ElementType::QUA8),
    .vtk_cell_type = 9,
    .gmsh_type = 3,
    .reference_measure = 4.0,
    .reference_nodes = kNodes,
    .reference_centroid = kCentroid,
    .reversed_order = kReversed,
    .gmsh_node_order = kIdentity,
    .med_node_order = kIdentity,
    .sides = kSides,
    .edges = kEdges,
    .subdivisions = kSplits,
    .values = values,
    .derivatives = derivatives,
    .contains = kinds::square_contains,
    .clamp = kinds::clamp_square,
    .full_rule = kinds::built_once<build_rule>,
    .reduced_rule = kinds::square_reduced_rule,
}};

}  // namespace pym
