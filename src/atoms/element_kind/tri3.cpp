// TRI3: linear triangle on (0,0), (1,0), (0,1).
#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

constexpr double kNodes[] = {0.0, 0.0, 1.0, 0.0, 0.0, 1.0};
constexpr double kCentroid[] = {kinds::kThird, kinds::kThird};
constexpr LocalIndex kIdentity[] = {0, 1, 2};
// Keeps node 0 first and swaps the other two, which turns the counter-clockwise triangle
// clockwise.
constexpr LocalIndex kReversed[] = {0, 2, 1};
constexpr Edge kEdges[] = {{0, 1}, {1, 2}, {2, 0}};
// Sides follow kEdges pair by pair, each directed along the counter-clockwise walk, so the
// interior lies to the left of a side.
constexpr LocalIndex kSideNodes[] = {0, 1, 1, 2, 2, 0};
constexpr Side kSides[] = {{std::span(kSideNodes).subspan(0, 2), ElementType::SEG2},
                           {std::span(kSideNodes).subspan(2, 2), ElementType::SEG2},
                           {std::span(kSideNodes).subspan(4, 2), ElementType::SEG2}};

// The values are the barycentric coordinates of the point, 1 at the node's own corner and 0 on the
// opposite edge; (0.25, 0.25) gives 0.5, 0.25, 0.25.
void values(const double* x, double* n) {
  n[0] = 1.0 - x[0] - x[1];
  n[1] = x[0];
  n[2] = x[1];
}

void derivatives(const double*, double* d) {
  // Two slots per node, x then y; the slopes do not depend on the point, and each column adds up
  // to 0.
  constexpr double kD[] = {-1.0, -1.0, 1.0, 0.0, 0.0, 1.0};
  for (int i = 0; i < 6; ++i) d[i] = kD[i];
}

// Edge midpoints, in the order of the edges; exact for degree 2.
GaussRule build_rule() {
  // The weights add up to 0.5, the reference area. For x squared, the points give 0.25, 0.25 and
  // 0, so the sum is 0.5 / 6 = 1/12, the exact integral.
  return GaussRule{{0.5, 0.0, 0.5, 0.5, 0.0, 0.5}, {kinds::kSixth, kinds::kSixth, kinds::kSixth}, 2};
}

}  // namespace

extern constinit const ElementKind kTri3Kind{ElementKind::Table{
    .type = ElementType::TRI3,
    .node_count = 3,
    .corner_count = 3,
    .dimension = 2,
    .degree_code = 0,
    .linear_kind = kNoElementType,
    .quadratic_kind = static_cast<std::uint8_t>(ElementType::TRI6),
    .vtk_cell_type = 5,
    .gmsh_type = 2,
    .reference_measure = 0.5,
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
    .contains = kinds::triangle_contains,
    .clamp = kinds::clamp_triangle,
    .full_rule = kinds::built_once<build_rule>,
    .reduced_rule = kinds::triangle_reduced_rule,
}};

}  // namespace pym
