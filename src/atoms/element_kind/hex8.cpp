// HEX8: trilinear hexahedron on [-1, 1]^3; nodes 0-3 at zeta = -1, node k + 4 above node k.
#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

constexpr double kNodes[] = {-1.0, -1.0, -1.0, 1.0, -1.0, -1.0, 1.0, 1.0, -1.0, -1.0, 1.0, -1.0,
                             -1.0, -1.0, 1.0,  1.0, -1.0, 1.0,  1.0, 1.0, 1.0,  -1.0, 1.0, 1.0};
constexpr double kCentroid[] = {0.0, 0.0, 0.0};
constexpr LocalIndex kIdentity[] = {0, 1, 2, 3, 4, 5, 6, 7};
// Trades corners 1 with 3 and 5 with 7, an exchange of x and y that flips the orientation; it also
// serves as the MED order.
constexpr LocalIndex kReversed[] = {0, 3, 2, 1, 4, 7, 6, 5};
constexpr Edge kEdges[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                           {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
// Four corners per side, counter-clockwise seen from outside, in the order z-, z+, y-, x+, y+, x-.
constexpr LocalIndex kSideNodes[] = {0, 3, 2, 1, 4, 5, 6, 7, 0, 1, 5, 4, 1, 2, 6, 5, 2, 3, 7, 6, 0, 4, 7, 3};
constexpr Side kSides[] = {{std::span(kSideNodes).subspan(0, 4), ElementType::QUA4},
                           {std::span(kSideNodes).subspan(4, 4), ElementType::QUA4},
                           {std::span(kSideNodes).subspan(8, 4), ElementType::QUA4},
                           {std::span(kSideNodes).subspan(12, 4), ElementType::QUA4},
                           {std::span(kSideNodes).subspan(16, 4), ElementType::QUA4},
                           {std::span(kSideNodes).subspan(20, 4), ElementType::QUA4}};
// Six tetrahedra around the diagonal 0-6.
constexpr LocalIndex kTets[] = {0, 1, 2, 6, 0, 2, 3, 6, 0, 3, 7, 6, 0, 7, 4, 6, 0, 4, 5, 6, 0, 5, 1, 6};
// All six tetrahedra have positive orientation and volume 8/6, adding up to the cell's 8. Keep the
// node order within each one, since swapping two nodes would make its volume negative.
constexpr Subdivision kSplits[] = {{ElementType::TET4, kTets}};

void values(const double* x, double* n) {
  for (int i = 0; i < 8; ++i) {
    const double* p = kNodes + 3 * i;
    // Each factor is 2 at the node's own coordinate and 0 at the opposite one, so the value is 8/8
    // = 1 at node i and 0 at the other seven.
    n[i] = (1.0 + p[0] * x[0]) * (1.0 + p[1] * x[1]) * (1.0 + p[2] * x[2]) / 8.0;
  }
}

void derivatives(const double* x, double* d) {
  for (int i = 0; i < 8; ++i) {
    const double* p = kNodes + 3 * i;
    const double f0 = 1.0 + p[0] * x[0], f1 = 1.0 + p[1] * x[1], f2 = 1.0 + p[2] * x[2];
    // The factor of the differentiated axis drops out and leaves its slope, p[0], which is -1 or
    // 1.
    d[3 * i] = p[0] * f1 * f2 / 8.0;
    d[3 * i + 1] = p[1] * f0 * f2 / 8.0;
    d[3 * i + 2] = p[2] * f0 * f1 / 8.0;
  }
}

// 2 x 2 x 2 Gauss product, xi fastest, then eta, then zeta.
GaussRule build_rule() {
  constexpr double g[2] = {-kinds::kG, kinds::kG};
  GaussRule r{{}, {}, 3};
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i) {
        // Point i + 2j + 4k: point 5 is (kG, -kG, kG). Per-Gauss-point fields follow this order,
        // so changing the loops would reassign their values.
        r.points.insert(r.points.end(), {g[i], g[j], g[k]});
        // Eight unit weights add up to the reference volume 8.
        r.weights.push_back(1.0);
      }
  return r;
}

}  // namespace

// built_once wraps build_rule so that the vectors are allocated on first use, while this table
// itself stays a compile-time constant.
extern constinit const ElementKind kHex8Kind{ElementKind::Table{
    .type = ElementType::HEX8,
    .node_count = 8,
    .corner_count = 8,
    .dimension = 3,
    .degree_code = 0,
    .linear_kind = kNoElementType,
    .quadratic_kind = static_cast<std::uint8_t>(ElementType::HEX20),
    .vtk_cell_type = 12,
    .gmsh_type = 5,
    .reference_measure = 8.0,
    .reference_nodes = kNodes,
    .reference_centroid = kCentroid,
    .reversed_order = kReversed,
    .gmsh_node_order = kIdentity,
    .med_node_order = kReversed,
    .sides = kSides,
    .edges = kEdges,
    .subdivisions = kSplits,
    .values = values,
    .derivatives = derivatives,
    .contains = kinds::cube_contains,
    .clamp = kinds::keep_point,
    .full_rule = kinds::built_once<build_rule>,
    .reduced_rule = kinds::cube_reduced_rule,
}};

}  // namespace pym
