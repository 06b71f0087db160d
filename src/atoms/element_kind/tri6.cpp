// TRI6: quadratic triangle; mid-edge nodes 3, 4, 5 on edges 0-1, 1-2, 2-0.
#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

constexpr double kNodes[] = {0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.5, 0.0, 0.5, 0.5, 0.0, 0.5};
constexpr double kCentroid[] = {kinds::kThird, kinds::kThird};
constexpr LocalIndex kIdentity[] = {0, 1, 2, 3, 4, 5};
// With corners 1 and 2 swapped, the first edge becomes 0-2, whose midpoint is node 5; node 4 stays
// on edge 1-2 and node 3 comes last.
constexpr LocalIndex kReversed[] = {0, 2, 1, 5, 4, 3};
constexpr Edge kEdges[] = {{0, 1}, {1, 2}, {2, 0}};
// Two end corners, then the midpoint between them, in the node order of SEG3.
constexpr LocalIndex kSideNodes[] = {0, 1, 3, 1, 2, 4, 2, 0, 5};
constexpr Side kSides[] = {{std::span(kSideNodes).subspan(0, 3), ElementType::SEG3},
                           {std::span(kSideNodes).subspan(3, 3), ElementType::SEG3},
                           {std::span(kSideNodes).subspan(6, 3), ElementType::SEG3}};

void values(const double* x, double* n) {
  const double l0 = 1.0 - x[0] - x[1], l1 = x[0], l2 = x[1];
  // The second factor is 0 where l0 is 0.5, which makes the corner function vanish at midpoints 3
  // and 5 too. At the centroid the corners give -1/9 each and the edge nodes 4/9, adding up to 1.
  n[0] = l0 * (2.0 * l0 - 1.0);
  n[1] = l1 * (2.0 * l1 - 1.0);
  n[2] = l2 * (2.0 * l2 - 1.0);
  n[3] = 4.0 * l0 * l1;
  n[4] = 4.0 * l1 * l2;
  n[5] = 4.0 * l2 * l0;
}

void derivatives(const double* x, double* d) {
  const double l0 = 1.0 - x[0] - x[1], l1 = x[0], l2 = x[1];
  // l0 falls by 1 along both x and y, so the slope 4 * l0 - 1 changes sign and is the same in both
  // directions.
  const double c0 = 1.0 - 4.0 * l0;
  d[0] = c0;
  d[1] = c0;
  d[2] = 4.0 * l1 - 1.0;
  d[3] = 0.0;
  d[4] = 0.0;
  d[5] = 4.0 * l2 - 1.0;
  // Product rule with the falling l0: along x, l1 rises while l0 falls, which leaves their
  // difference; along y only l0 changes.
  d[6] = 4.0 * (l0 - l1);
  d[7] = -4.0 * l1;
  d[8] = 4.0 * l2;
  d[9] = 4.0 * l1;
  d[10] = -4.0 * l2;
  d[11] = 4.0 * (l0 - l2);
}

}  // namespace

extern constinit const ElementKind kTri6Kind{ElementKind::Table{
    .type = ElementType::TRI6,
    .node_count = 6,
    .corner_count = 3,
    .dimension = 2,
    .degree_code = 1,
    .linear_kind = static_cast<std::uint8_t>(ElementType::TRI3),
    .quadratic_kind = kNoElementType,
    .vtk_cell_type = 22,
    .gmsh_type = 9,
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
    .full_rule = kinds::triangle6_rule,
    .reduced_rule = kinds::triangle_reduced_rule,
}};

}  // namespace pym
