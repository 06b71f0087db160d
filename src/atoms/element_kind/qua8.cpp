// QUA8: serendipity quadrangle; mid-side nodes 4 to 7 on edges 0-1, 1-2, 2-3, 3-0.
#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

constexpr double kNodes[] = {-1.0, -1.0, 1.0, -1.0, 1.0, 1.0, -1.0, 1.0,
                             0.0,  -1.0, 1.0, 0.0,  0.0, 1.0, -1.0, 0.0};
constexpr double kCentroid[] = {0.0, 0.0};
constexpr LocalIndex kIdentity[] = {0, 1, 2, 3, 4, 5, 6, 7};
// Corners 1 and 3 trade places, and the mid-side nodes follow their edges: edge 0-1 becomes 0-3,
// so node 4 maps to 7 and node 5 to 6.
constexpr LocalIndex kReversed[] = {0, 3, 2, 1, 7, 6, 5, 4};
constexpr Edge kEdges[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
// Each side gives its two end corners first and its mid-side node last.
constexpr LocalIndex kSideNodes[] = {0, 1, 4, 1, 2, 5, 2, 3, 6, 3, 0, 7};
constexpr Side kSides[] = {{std::span(kSideNodes).subspan(0, 3), ElementType::SEG3},
                           {std::span(kSideNodes).subspan(3, 3), ElementType::SEG3},
                           {std::span(kSideNodes).subspan(6, 3), ElementType::SEG3},
                           {std::span(kSideNodes).subspan(9, 3), ElementType::SEG3}};

// A zero marks the axis along which a mid-side node sits at the middle; the loops below use the
// other axis's sign.
constexpr double kXs[] = {-1.0, 1.0, 1.0, -1.0, 0.0, 1.0, 0.0, -1.0};
constexpr double kYs[] = {-1.0, -1.0, 1.0, 1.0, -1.0, 0.0, 1.0, 0.0};

void values(const double* x, double* n) {
  const double s = x[0], t = x[1];
  for (int i = 0; i < 4; ++i) {
    const double a = kXs[i], b = kYs[i];
    // The third factor removes the bilinear function at the two adjacent mid-side nodes: for
    // corner 0 at (0, -1) it is 0 + 1 - 1 = 0. At the centre each corner gives -1/4 and each
    // mid-side node 1/2, which sum to 1.
    n[i] = (1.0 + a * s) * (1.0 + b * t) * (a * s + b * t - 1.0) / 4.0;
  }
  // Even nodes 4 and 6 lie on the sides of constant eta, odd nodes 5 and 7 on those of constant
  // xi, hence the step of 2.
  for (int i = 4; i < 8; i += 2) n[i] = (1.0 - s * s) * (1.0 + kYs[i] * t) / 2.0;
  for (int i = 5; i < 8; i += 2) n[i] = (1.0 + kXs[i] * s) * (1.0 - t * t) / 2.0;
}

void derivatives(const double* x, double* d) {
  const double s = x[0], t = x[1];
  for (int i = 0; i < 4; ++i) {
    const double a = kXs[i], b = kYs[i];
    // The derivatives of the first and third factors combine: (a*s + b*t - 1) + (1 + a*s) = 2*a*s
    // + b*t.
    d[2 * i] = a * (1.0 + b * t) * (2.0 * a * s + b * t) / 4.0;
    d[2 * i + 1] = b * (1.0 + a * s) * (a * s + 2.0 * b * t) / 4.0;
  }
  for (int i = 4; i < 8; i += 2) {
    // The 2 from differentiating 1 - s*s cancels the division by 2 in values.
    d[2 * i] = -s * (1.0 + kYs[i] * t);
    d[2 * i + 1] = kYs[i] * (1.0 - s * s) / 2.0;
  }
  for (int i = 5; i < 8; i += 2) {
    d[2 * i] = kXs[i] * (1.0 - t * t) / 2.0;
    d[2 * i + 1] = -t * (1.0 + kXs[i] * s);
  }
}

}  // namespace

// The full rule is the shared nine-point product and the reduced one the single centre point; both
// weigh 4 in total.
extern constinit const ElementKind kQua8Kind{ElementKind::Table{
    .type = ElementType::QUA8,
    .node_count = 8,
    .corner_count = 4,
    .dimension = 2,
    .degree_code = 1,
    .linear_kind = static_cast<std::uint8_t>(ElementType::QUA4),
    .quadratic_kind = kNoElementType,
    .vtk_cell_type = 23,
    .gmsh_type = 16,
    .reference_measure = 4.0,
    .reference_nodes = kNodes,
    .reference_centroid = kCentroid,
    .reversed_order = kReversed,
    .gmsh_node_order = kIdentity,
    .med_node_order = kIdentity,
    .sides = kSides,
    .edges = kEdges,
    .subdivisions = {},
    .values = values,
    .derivatives = derivatives,
    .contains = kinds::square_contains,
    .clamp = kinds::clamp_square,
    .full_rule = kinds::square3x3_rule,
    .reduced_rule = kinds::square_reduced_rule,
}};

}  // namespace pym
