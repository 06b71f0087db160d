// PENTA6: linear wedge, triangle (xi, eta) times zeta in [0, 1]; node i + 3 above node i.
#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

// The bottom triangle comes first and the top one repeats it at zeta = 1; values and derivatives
// rely on that offset of 3.
constexpr double kNodes[] = {0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0,
                             0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 0.0, 1.0, 1.0};
constexpr double kCentroid[] = {kinds::kThird, kinds::kThird, 0.5};
constexpr LocalIndex kIdentity[] = {0, 1, 2, 3, 4, 5};
// Exchanging corners 1 and 2, and 4 and 5 above them, flips the orientation while every vertical
// edge still joins i to i + 3.
constexpr LocalIndex kReversed[] = {0, 2, 1, 3, 5, 4};
// PENTA15 numbers its mid-edge nodes by this edge order, so the two tables must change together.
constexpr Edge kEdges[] = {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {0, 3}, {1, 4}, {2, 5}};
// Corners of each side turn so that the normal points outward: the bottom runs 0, 2, 1 and the top
// 3, 4, 5. The subspans below cut this list by offset, 3 + 3 + 4 + 4 + 4 entries.
constexpr LocalIndex kSideNodes[] = {0, 2, 1, 3, 4, 5, 0, 1, 4, 3, 1, 2, 5, 4, 2, 0, 3, 5};
constexpr Side kSides[] = {{std::span(kSideNodes).subspan(0, 3), ElementType::TRI3},
                           {std::span(kSideNodes).subspan(3, 3), ElementType::TRI3},
                           {std::span(kSideNodes).subspan(6, 4), ElementType::QUA4},
                           {std::span(kSideNodes).subspan(10, 4), ElementType::QUA4},
                           {std::span(kSideNodes).subspan(14, 4), ElementType::QUA4}};

constexpr double kGradL[3][2] = {{-1.0, -1.0}, {1.0, 0.0}, {0.0, 1.0}};

// Triangle coordinate times a linear factor in zeta. At the centroid each function is 1/3 * 1/2 =
// 1/6, and the six sum to 1 everywhere.
void values(const double* x, double* n) {
  const double l[3] = {1.0 - x[0] - x[1], x[0], x[1]};
  const double z = x[2];
  for (int i = 0; i < 3; ++i) {
    n[i] = l[i] * (1.0 - z);
    n[i + 3] = l[i] * z;
  }
}

void derivatives(const double* x, double* d) {
  const double l[3] = {1.0 - x[0] - x[1], x[0], x[1]};
  const double z = x[2];
  for (int i = 0; i < 3; ++i) {
    // Rows hold three entries per node, so node i starts at 3 * i and the node above it nine
    // entries later.
    double* lo = d + 3 * i;
    double* hi = d + 3 * (i + 3);
    lo[0] = kGradL[i][0] * (1.0 - z);
    lo[1] = kGradL[i][1] * (1.0 - z);
    lo[2] = -l[i];
    hi[0] = kGradL[i][0] * z;
    hi[1] = kGradL[i][1] * z;
    hi[2] = l[i];
  }
}

// TRI3 edge-midpoint rule (outer loop) times two-point Gauss-Legendre on [0, 1] (inner loop).
GaussRule build_rule() {
  constexpr double tri[3][2] = {{0.5, 0.0}, {0.5, 0.5}, {0.0, 0.5}};
  // These are (1 - 1/sqrt(3)) / 2 and (1 + 1/sqrt(3)) / 2, the two-point nodes moved to [0, 1].
  constexpr double zs[2] = {0.21132486540518708, 0.7886751345948129};
  GaussRule r{{}, {}, 3};
  for (const auto& t : tri)
    for (double z : zs) {
      r.points.insert(r.points.end(), {t[0], t[1], z});
      // A triangle weight of 1/6 times a zeta weight of 1/2 gives 1/12; the six points sum to 0.5,
      // matching reference_measure.
      r.weights.push_back(0.08333333333333333);
    }
  return r;
}

}  // namespace

extern constinit const ElementKind kPenta6Kind{ElementKind::Table{
    .type = ElementType::PENTA6,
    .node_count = 6,
    .corner_count = 6,
    .dimension = 3,
    .degree_code = 0,
    .linear_kind = kNoElementType,
    .quadratic_kind = static_cast<std::uint8_t>(ElementType::PENTA15),
    .vtk_cell_type = 13,
    .gmsh_type = 6,
    .reference_measure = 0.5,
    .reference_nodes = kNodes,
    .reference_centroid = kCentroid,
    .reversed_order = kReversed,
    .gmsh_node_order = kIdentity,
    .med_node_order = kReversed,
    .sides = kSides,
    .edges = kEdges,
    .subdivisions = {},
    .values = values,
    .derivatives = derivatives,
    .contains = kinds::wedge_contains,
    .clamp = kinds::keep_point,
    .full_rule = kinds::built_once<build_rule>,
    .reduced_rule = kinds::wedge_reduced_rule,
}};

}  // namespace pym
