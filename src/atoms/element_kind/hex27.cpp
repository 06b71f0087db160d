// HEX27: triquadratic hexahedron: HEX20, the face centres x-, x+, y-, y+, z-, z+ (20 to 25), the centre.
#include <utility>

#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

constexpr double kNodes[] = {-1.0, -1.0, -1.0, 1.0,  -1.0, -1.0, 1.0,  1.0,  -1.0, -1.0, 1.0,  -1.0,
                             -1.0, -1.0, 1.0,  1.0,  -1.0, 1.0,  1.0,  1.0,  1.0,  -1.0, 1.0,  1.0,
                             0.0,  -1.0, -1.0, 1.0,  0.0,  -1.0, 0.0,  1.0,  -1.0, -1.0, 0.0,  -1.0,
                             0.0,  -1.0, 1.0,  1.0,  0.0,  1.0,  0.0,  1.0,  1.0,  -1.0, 0.0,  1.0,
                             -1.0, -1.0, 0.0,  1.0,  -1.0, 0.0,  1.0,  1.0,  0.0,  -1.0, 1.0,  0.0,
                             -1.0, 0.0,  0.0,  1.0,  0.0,  0.0,  0.0,  -1.0, 0.0,  0.0,  1.0,  0.0,
                             0.0,  0.0,  -1.0, 0.0,  0.0,  1.0,  0.0,  0.0,  0.0};
constexpr double kCentroid[] = {0.0, 0.0, 0.0};
// Exchanging x and y also moves the face centres: x- (20) trades with y- (22) and x+ (21) with y+
// (23), while the z faces and the centre stay.
constexpr LocalIndex kReversed[] = {0,  3,  2,  1,  4,  7,  6,  5,  11, 10, 9,  8,  15, 14,
                                    13, 12, 16, 19, 18, 17, 22, 23, 20, 21, 24, 25, 26};
// The first twenty entries equal those of HEX20. Gmsh lists the face centres as z-, y-, x-, x+,
// y+, z+, so our 20 (x-) sits at 22 and our 24 (z-) at 20.
constexpr LocalIndex kGmsh[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  11, 13, 9,  16, 18,
                                19, 17, 10, 12, 14, 15, 22, 23, 21, 24, 20, 25, 26};
// Matches kReversed up to node 19 but not on face centres 20 to 24, so HEX27 needs a separate MED
// table. It is not its own inverse: 20 goes to 21, and 21 goes to 23.
constexpr LocalIndex kMed[] = {0,  3,  2,  1,  4,  7,  6,  5,  11, 10, 9,  8,  15, 14,
                               13, 12, 16, 19, 18, 17, 21, 23, 24, 22, 20, 25, 26};
constexpr Edge kEdges[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                           {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
// Each side is four corners, four mid-edge nodes, then the face centre. The sides run z-, z+, y-,
// x+, y+, x-, so the centres appear as 24, 25, 22, 21, 23, 20 and not in node order.
constexpr LocalIndex kSideNodes[] = {0, 3, 2, 1, 11, 10, 9,  8,  24, 4, 5, 6, 7, 12, 13, 14, 15, 25,
                                     0, 1, 5, 4, 8,  17, 12, 16, 22, 1, 2, 6, 5, 9,  18, 13, 17, 21,
                                     2, 3, 7, 6, 10, 19, 14, 18, 23, 0, 4, 7, 3, 16, 15, 19, 11, 20};
constexpr Side kSides[] = {{std::span(kSideNodes).subspan(0, 9), ElementType::QUA9},
                           {std::span(kSideNodes).subspan(9, 9), ElementType::QUA9},
                           {std::span(kSideNodes).subspan(18, 9), ElementType::QUA9},
                           {std::span(kSideNodes).subspan(27, 9), ElementType::QUA9},
                           {std::span(kSideNodes).subspan(36, 9), ElementType::QUA9},
                           {std::span(kSideNodes).subspan(45, 9), ElementType::QUA9}};

// Position of each node coordinate on the 1-D nodes -1, 0, 1 (as 0, 1, 2).
constexpr auto kPos = [] {
  std::array<std::uint8_t, 81> p{};
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(kNodes[i] + 1.0);
  return p;
}();

// Node by node with compile-time positions, so the 1-D factors stay in registers.
template <std::size_t... I>
void values_at(const double (&l)[3][3], double* n, std::index_sequence<I...>) {
  ((n[I] = l[0][kPos[3 * I]] * l[1][kPos[3 * I + 1]] * l[2][kPos[3 * I + 2]]), ...);
}

// Each node writes three consecutive entries, and each entry takes dl on its own axis and l on the
// other two, which gives the node-major layout callers expect.
template <std::size_t... I>
void derivatives_at(const double (&l)[3][3], const double (&dl)[3][3], double* d, std::index_sequence<I...>) {
  ((d[3 * I] = dl[0][kPos[3 * I]] * l[1][kPos[3 * I + 1]] * l[2][kPos[3 * I + 2]],
    d[3 * I + 1] = l[0][kPos[3 * I]] * dl[1][kPos[3 * I + 1]] * l[2][kPos[3 * I + 2]],
    d[3 * I + 2] = l[0][kPos[3 * I]] * l[1][kPos[3 * I + 1]] * dl[2][kPos[3 * I + 2]]),
   ...);
}

void values(const double* x, double* n) {
  double l[3][3], dl[3][3];
  // One row per axis, its entries in the order -1, 0, 1 that kPos assumes. Node 8 at (0, -1, -1)
  // has positions 1, 0, 0, so its value is l[0][1] * l[1][0] * l[2][0]. The derivatives filled
  // into dl are not used here.
  for (int k = 0; k < 3; ++k) kinds::lagrange2(x[k], l[k], dl[k]);
  values_at(l, n, std::make_index_sequence<27>{});
}

void derivatives(const double* x, double* d) {
  double l[3][3], dl[3][3];
  for (int k = 0; k < 3; ++k) kinds::lagrange2(x[k], l[k], dl[k]);
  derivatives_at(l, dl, d, std::make_index_sequence<27>{});
}

}  // namespace

// The link to HEX8 is one-way: the quadratic kind of HEX8 is HEX20, so going down from HEX27 and
// up again does not return here.
extern constinit const ElementKind kHex27Kind{ElementKind::Table{
    .type = ElementType::HEX27,
    .node_count = 27,
    .corner_count = 8,
    .dimension = 3,
    .degree_code = 1,
    .linear_kind = static_cast<std::uint8_t>(ElementType::HEX8),
    .quadratic_kind = kNoElementType,
    .vtk_cell_type = 29,
    .gmsh_type = 12,
    .reference_measure = 8.0,
    .reference_nodes = kNodes,
    .reference_centroid = kCentroid,
    .reversed_order = kReversed,
    .gmsh_node_order = kGmsh,
    .med_node_order = kMed,
    .sides = kSides,
    .edges = kEdges,
    .subdivisions = {},
    .values = values,
    .derivatives = derivatives,
    .contains = kinds::cube_contains,
    .clamp = kinds::keep_point,
    .full_rule = kinds::cube3x3x3_rule,
    .reduced_rule = kinds::cube_reduced_rule,
}};

}  // namespace pym
