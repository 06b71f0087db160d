// TET10: quadratic tetrahedron; node 4 + e sits on edge e of TET4.
#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

constexpr double kNodes[] = {0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0,
                             0.5, 0.0, 0.0, 0.5, 0.5, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.5,
                             0.5, 0.0, 0.5, 0.0, 0.5, 0.5};
constexpr double kCentroid[] = {0.25, 0.25, 0.25};
// Swapping corners 1 and 2 turns edge 0-1 into 0-2, so mid-edge nodes 4 and 6 trade places, as do
// 8 and 9; nodes 5 and 7 stay on their edges.
constexpr LocalIndex kReversed[] = {0, 2, 1, 3, 6, 5, 4, 7, 9, 8};
// Differs from the order used here only in the last two nodes, the midpoints of edges 1-3 and 2-3.
constexpr LocalIndex kGmsh[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 8};
constexpr Edge kEdges[] = {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}};
// Each run of six lists three corners, then the midpoints of the first-second, second-third and
// third-first corner pairs, as TRI6 expects. Side 0 has corners 1, 2, 3 and so midpoints 5, 9, 8.
constexpr LocalIndex kSideNodes[] = {1, 2, 3, 5, 9, 8, 0, 3, 2, 7, 9, 6, 0, 1, 3, 4, 8, 7, 0, 2, 1, 6, 5, 4};
constexpr Side kSides[] = {{std::span(kSideNodes).subspan(0, 6), ElementType::TRI6},
                           {std::span(kSideNodes).subspan(6, 6), ElementType::TRI6},
                           {std::span(kSideNodes).subspan(12, 6), ElementType::TRI6},
                           {std::span(kSideNodes).subspan(18, 6), ElementType::TRI6}};

// Gradients of the barycentric coordinates L0 = 1 - xi - eta - zeta, L1 = xi, L2 = eta, L3 = zeta.
constexpr double kGradL[4][3] = {{-1.0, -1.0, -1.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};

void values(const double* x, double* n) {
  const double l[4] = {1.0 - x[0] - x[1] - x[2], x[0], x[1], x[2]};
  // A corner function vanishes at the other corners, where l[i] is 0, and at the midpoints of its
  // own edges, where l[i] is 0.5. At the centroid each corner gives -0.125 and each edge node
  // 0.25, adding up to 1.
  for (int i = 0; i < 4; ++i) n[i] = l[i] * (2.0 * l[i] - 1.0);
  for (int e = 0; e < 6; ++e) n[4 + e] = 4.0 * l[kEdges[e][0]] * l[kEdges[e][1]];
}

void derivatives(const double* x, double* d) {
  const double l[4] = {1.0 - x[0] - x[1] - x[2], x[0], x[1], x[2]};
  for (int i = 0; i < 4; ++i) {
    // Chain rule: the derivative of l(2l - 1) with respect to l, which then scales the constant
    // gradient of l.
    const double c = 4.0 * l[i] - 1.0;
    for (int k = 0; k < 3; ++k) d[3 * i + k] = c * kGradL[i][k];
  }
  for (int e = 0; e < 6; ++e) {
    const int a = kEdges[e][0], b = kEdges[e][1];
    // Product rule on 4 * l[a] * l[b]; edge nodes start at slot 12, after the three slots of each
    // corner.
    for (int k = 0; k < 3; ++k) d[3 * (4 + e) + k] = 4.0 * (l[b] * kGradL[a][k] + l[a] * kGradL[b][k]);
  }
}

// Eleven-point rule of degree 4 (negative centre weight).
GaussRule build_rule() {
  // Three times d plus e is 1, so the four points built from them are permutations of one
  // barycentric set.
  constexpr double d = 0.07142857142857142, e = 0.7857142857142857;
  // Twice the sum of p and q is 1, so the six points are the ways to give two of the four
  // barycentric coordinates the value p and the others q.
  constexpr double p = 0.399403576166799, q = 0.100596423833201;
  // One w0, four w1 and six w2 add up to 1/6, the reference volume; the negative w0 is needed for
  // that sum.
  constexpr double w0 = -0.013155555555555556, w1 = 0.007622222222222222, w2 = 0.024888888888888887;
  return GaussRule{{0.25, 0.25, 0.25, d, d, d, e, d, d, d, e, d, d, d, e,
                    p, q, q, q, p, q, q, q, p, p, p, q, p, q, p, q, p, p},
                   {w0, w1, w1, w1, w1, w2, w2, w2, w2, w2, w2},
                   3};
}

}  // namespace

extern constinit const ElementKind kTet10Kind{ElementKind::Table{
    .type = ElementType::TET10,
    .node_count = 10,
    .corner_count = 4,
    .dimension = 3,
    .degree_code = 1,
    .linear_kind = static_cast<std::uint8_t>(ElementType::TET4),
    .quadratic_kind = kNoElementType,
    .vtk_cell_type = 24,
    .gmsh_type = 11,
    .reference_measure = kinds::kSixth,
    .reference_nodes = kNodes,
    .reference_centroid = kCentroid,
    .reversed_order = kReversed,
    .gmsh_node_order = kGmsh,
    .med_node_order = kReversed,
    .sides = kSides,
    .edges = kEdges,
    .subdivisions = {},
    .values = values,
    .derivatives = derivatives,
    .contains = kinds::tetra_contains,
    .clamp = kinds::keep_point,
    .full_rule = kinds::built_once<build_rule>,
    .reduced_rule = kinds::tetra_reduced_rule,
}};

}  // namespace pym
