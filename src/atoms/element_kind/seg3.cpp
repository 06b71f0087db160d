// SEG3: three-node segment on [-1, 1], middle node last.
#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

constexpr double kNodes[] = {-1.0, 1.0, 0.0};
constexpr double kCentroid[] = {0.0};
constexpr LocalIndex kIdentity[] = {0, 1, 2};
// Reversal swaps the ends only; the middle node lies halfway from both and keeps its index.
constexpr LocalIndex kReversed[] = {1, 0, 2};
constexpr Edge kEdges[] = {{0, 1}};

// Quadratic Lagrange functions: each is 1 at its own node and 0 at the other two. At t = 0.5 they
// give -0.125, 0.375 and 0.75, which add up to 1; an end function can be negative inside the
// segment.
void values(const double* x, double* n) {
  const double t = x[0];
  n[0] = t * (t - 1.0) / 2.0;
  n[1] = t * (t + 1.0) / 2.0;
  n[2] = 1.0 - t * t;
}

void derivatives(const double* x, double* d) {
  const double t = x[0];
  // Slopes of the three functions in node order; they add up to 0 at every t, for example 0, 1 and
  // -1 at t = 0.5.
  d[0] = t - 0.5;
  d[1] = t + 0.5;
  d[2] = -2.0 * t;
}

GaussRule build_rule() {
  // Points and weights are paired by position, so both lists must keep the same index order.
  return GaussRule{{kinds::kGauss3[0], kinds::kGauss3[1], kinds::kGauss3[2]},
                   {kinds::kGauss3W[0], kinds::kGauss3W[1], kinds::kGauss3W[2]},
                   1};
}

}  // namespace

extern constinit const ElementKind kSeg3Kind{ElementKind::Table{
    .type = ElementType::SEG3,
    .node_count = 3,
    .corner_count = 2,
    .dimension = 1,
    .degree_code = 1,
    .linear_kind = static_cast<std::uint8_t>(ElementType::SEG2),
    .quadratic_kind = kNoElementType,
    .vtk_cell_type = 21,
    .gmsh_type = 8,
    .reference_measure = 2.0,
    .reference_nodes = kNodes,
    .reference_centroid = kCentroid,
    .reversed_order = kReversed,
    .gmsh_node_order = kIdentity,
    .med_node_order = kIdentity,
    .sides = {},
    .edges = kEdges,
    .subdivisions = {},
    .values = values,
    .derivatives = derivatives,
    .contains = kinds::segment_contains,
    .clamp = kinds::clamp_segment,
    .full_rule = kinds::built_once<build_rule>,
    .reduced_rule = kinds::segment_reduced_rule,
}};

}  // namespace pym
