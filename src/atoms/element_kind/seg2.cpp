// SEG2: two-node segment on [-1, 1].
#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

constexpr double kNodes[] = {-1.0, 1.0};
constexpr double kCentroid[] = {0.0};
constexpr LocalIndex kIdentity[] = {0, 1};
constexpr LocalIndex kReversed[] = {1, 0};
constexpr Edge kEdges[] = {{0, 1}};

// Each function falls linearly from 1 at its own node to 0 at the other, and the two add up to 1:
// x[0] = 0.5 gives 0.25 and 0.75.
void values(const double* x, double* n) {
  n[0] = (1.0 - x[0]) / 2.0;
  n[1] = (1.0 + x[0]) / 2.0;
}

void derivatives(const double*, double* d) {
  // Linear functions have the same slope at every point, so the point argument is unused; the
  // slopes cancel because the values have a constant sum.
  d[0] = -0.5;
  d[1] = 0.5;
}

// The points mirror each other about 0 and the weights add up to 2, the reference_measure of the
// segment.
GaussRule build_rule() { return GaussRule{{-kinds::kG, kinds::kG}, {1.0, 1.0}, 1}; }

}  // namespace

extern constinit const ElementKind kSeg2Kind{ElementKind::Table{
    .type = ElementType::SEG2,
    .node_count = 2,
    .corner_count = 2,
    .dimension = 1,
    .degree_code = 0,
    .linear_kind = kNoElementType,
    .quadratic_kind = static_cast<std::uint8_t>(ElementType::SEG3),
    .vtk_cell_type = 3,
    .gmsh_type = 1,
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
