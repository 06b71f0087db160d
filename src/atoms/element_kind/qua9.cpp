// QUA9: biquadratic quadrangle, QUA8 plus the centre as node 8.
#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

constexpr double kNodes[] = {-1.0, -1.0, 1.0, -1.0, 1.0, 1.0, -1.0, 1.0, 0.0,
                             -1.0, 1.0,  0.0, 0.0,  1.0, -1.0, 0.0, 0.0, 0.0};
constexpr double kCentroid[] = {0.0, 0.0};
constexpr LocalIndex kIdentity[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
// Walking the corners the other way makes 0-3 the first edge, so its midpoint, node 7, leads the
// mid-edge nodes, followed by 6, 5 and 4; the centre stays put.
constexpr LocalIndex kReversed[] = {0, 3, 2, 1, 7, 6, 5, 4, 8};
constexpr Edge kEdges[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
// Each run of three holds two end corners and then the node midway between them, the node order of
// SEG3; kSides cuts the runs out by offset.
constexpr LocalIndex kSideNodes[] = {0, 1, 4, 1, 2, 5, 2, 3, 6, 3, 0, 7};
constexpr Side kSides[] = {{std::span(kSideNodes).subspan(0, 3), ElementType::SEG3},
                           {std::span(kSideNodes).subspan(3, 3), ElementType::SEG3},
                           {std::span(kSideNodes).subspan(6, 3), ElementType::SEG3},
                           {std::span(kSideNodes).subspan(9, 3), ElementType::SEG3}};

// Position of each node on the 1-D nodes -1, 0, 1 (as 0, 1, 2).
constexpr int kIx[] = {0, 2, 2, 0, 1, 2, 1, 0, 1};
// Must agree with kNodes: node 5 at (1, 0) has kIx 2 and kIy 1.
constexpr int kIy[] = {0, 0, 2, 2, 0, 1, 2, 1, 1};

void values(const double* x, double* n) {
  double lx[3], dx[3], ly[3], dy[3];
  kinds::lagrange2(x[0], lx, dx);
  kinds::lagrange2(x[1], ly, dy);
  // The product is 1 at the node's own position and 0 at the other eight, since one of the two
  // factors vanishes there.
  for (int i = 0; i < 9; ++i) n[i] = lx[kIx[i]] * ly[kIy[i]];
}

void derivatives(const double* x, double* d) {
  double lx[3], dx[3], ly[3], dy[3];
  kinds::lagrange2(x[0], lx, dx);
  kinds::lagrange2(x[1], ly, dy);
  for (int i = 0; i < 9; ++i) {
    // Product rule on a tensor product: only the factor in the differentiated direction becomes a
    // slope. Each node fills two consecutive slots, so node 5 writes d[10] and d[11].
    d[2 * i] = dx[kIx[i]] * ly[kIy[i]];
    d[2 * i + 1] = lx[kIx[i]] * dy[kIy[i]];
  }
}

}  // namespace

extern constinit const ElementKind kQua9Kind{ElementKind::Table{
    .type = ElementType::QUA9,
    .node_count = 9,
    .corner_count = 4,
    .dimension = 2,
    .degree_code = 1,
    .linear_kind = static_cast<std::uint8_t>(ElementType::QUA4),
    .quadratic_kind = kNoElementType,
    .vtk_cell_type = 28,
    .gmsh_type = 10,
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
