// HEX20: serendipity hexahedron; node 8 + e sits on edge e of HEX8.
#include <utility>

#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

constexpr double kNodes[] = {-1.0, -1.0, -1.0, 1.0,  -1.0, -1.0, 1.0,  1.0,  -1.0, -1.0, 1.0,  -1.0,
                             -1.0, -1.0, 1.0,  1.0,  -1.0, 1.0,  1.0,  1.0,  1.0,  -1.0, 1.0,  1.0,
                             0.0,  -1.0, -1.0, 1.0,  0.0,  -1.0, 0.0,  1.0,  -1.0, -1.0, 0.0,  -1.0,
                             0.0,  -1.0, 1.0,  1.0,  0.0,  1.0,  0.0,  1.0,  1.0,  -1.0, 0.0,  1.0,
                             -1.0, -1.0, 0.0,  1.0,  -1.0, 0.0,  1.0,  1.0,  0.0,  -1.0, 1.0,  0.0};
constexpr double kCentroid[] = {0.0, 0.0, 0.0};
// Exchanges the x and y axes, which flips the orientation: corner 1 trades with 3 and 5 with 7, so
// node 8 on edge 0-1 becomes node 11 on edge 0-3. It is its own inverse, and the table below also
// uses it as the MED order.
constexpr LocalIndex kReversed[] = {0, 3, 2, 1, 4, 7, 6, 5, 11, 10, 9, 8, 15, 14, 13, 12, 16, 19, 18, 17};
// Our node 9, on edge 1-2, is gmsh's node 11. The permutation is not its own inverse (10 goes to
// 13, but 13 goes to 18), so applying it in the wrong direction misplaces mid-edge nodes.
constexpr LocalIndex kGmsh[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 13, 9, 16, 18, 19, 17, 10, 12, 14, 15};
constexpr Edge kEdges[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                           {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
// Each side lists four corners, then the mid-edge node that follows each corner: 0, 3, 2, 1 goes
// with 11 (edge 0-3), 10, 9 and 8. Corners turn counter-clockwise seen from outside, so normals
// point outward. The sides run z-, z+, y-, x+, y+, x-.
constexpr LocalIndex kSideNodes[] = {0, 3, 2, 1, 11, 10, 9,  8,  4, 5, 6, 7, 12, 13, 14, 15,
                                     0, 1, 5, 4, 8,  17, 12, 16, 1, 2, 6, 5, 9,  18, 13, 17,
                                     2, 3, 7, 6, 10, 19, 14, 18, 0, 4, 7, 3, 16, 15, 19, 11};
constexpr Side kSides[] = {{std::span(kSideNodes).subspan(0, 8), ElementType::QUA8},
                           {std::span(kSideNodes).subspan(8, 8), ElementType::QUA8},
                           {std::span(kSideNodes).subspan(16, 8), ElementType::QUA8},
                           {std::span(kSideNodes).subspan(24, 8), ElementType::QUA8},
                           {std::span(kSideNodes).subspan(32, 8), ElementType::QUA8},
                           {std::span(kSideNodes).subspan(40, 8), ElementType::QUA8}};

// Position of each node coordinate on -1, 0, 1 (as 0, 1, 2).
constexpr auto kPos = [] {
  std::array<std::uint8_t, 60> p{};
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(kNodes[i] + 1.0);
  return p;
}();

// Per axis: the factors 1 - c, 1 - c^2, 1 + c of a node at -1, 0, 1, and their derivatives.
struct Factors {
  // The first index is the axis, the second the position from kPos.
  double f[3][3], df[3][3];
  explicit Factors(const double* x) {
    for (int k = 0; k < 3; ++k) {
      f[k][0] = 1.0 - x[k];
      f[k][1] = 1.0 - x[k] * x[k];
      f[k][2] = 1.0 + x[k];
      df[k][0] = -1.0;
      df[k][1] = -2.0 * x[k];
      df[k][2] = 1.0;
    }
  }
};

// Corners: (1 + a xi)(1 + b eta)(1 + c zeta)(a xi + b eta + c zeta - 2)/8.
template <std::size_t I>
void corner(const Factors& q, const double* x, double* n, double* d) {
  constexpr double a = kNodes[3 * I], b = kNodes[3 * I + 1], c = kNodes[3 * I + 2];
  const double f0 = q.f[0][kPos[3 * I]], f1 = q.f[1][kPos[3 * I + 1]], f2 = q.f[2][kPos[3 * I + 2]];
  const double s = a * x[0] + b * x[1] + c * x[2];
  // At its own corner the factors are 2, 2, 2 and s is 3, giving 8 * 1 / 8 = 1. At the cell centre
  // each corner gives -0.25 and each mid-edge node 0.25, so the sum is -2 + 3 = 1.
  if (n) n[I] = f0 * f1 * f2 * (s - 2.0) / 8.0;
  if (d) {
    // Product rule: the bracket starts as s - 2 + f0, and f0 = 1 + a * x[0] turns it into s + a *
    // x[0] - 1.
    d[3 * I] = a * f1 * f2 * (s + a * x[0] - 1.0) / 8.0;
    d[3 * I + 1] = b * f0 * f2 * (s + b * x[1] - 1.0) / 8.0;
    d[3 * I + 2] = c * f0 * f1 * (s + c * x[2] - 1.0) / 8.0;
  }
}

// Mid-edge nodes: (1 - t^2) along the node's zero coordinate times (1 + s t) along the others, over 4.
template <std::size_t I>
void mid_edge(const Factors& q, double* n, double* d) {
  constexpr std::size_t p0 = kPos[3 * I], p1 = kPos[3 * I + 1], p2 = kPos[3 * I + 2];
  if (n) n[I] = q.f[0][p0] * q.f[1][p1] * q.f[2][p2] / 4.0;
  if (d) {
    // Only the factor of the differentiated axis comes from df; along the edge it is -2t, across
    // it -1 or 1.
    d[3 * I] = q.df[0][p0] * q.f[1][p1] * q.f[2][p2] / 4.0;
    d[3 * I + 1] = q.f[0][p0] * q.df[1][p1] * q.f[2][p2] / 4.0;
    d[3 * I + 2] = q.f[0][p0] * q.f[1][p1] * q.df[2][p2] / 4.0;
  }
}

// Values and derivatives share this path: a null n or d skips that output. M counts mid-edge nodes
// from 0, hence the 8 + M.
template <std::size_t... C, std::size_t... M>
void evaluate(const double* x, double* n, double* d, std::index_sequence<C...>, std::index_sequence<M...>) {
  const Factors q(x);
  (corner<C>(q, x, n, d), ...);
  (mid_edge<8 + M>(q, n, d), ...);
}

void values(const double* x, double* n) {
  evaluate(x, n, nullptr, std::make_index_sequence<8>{}, std::make_index_sequence<12>{});
}

void derivatives(const double* x, double* d) {
  evaluate(x, nullptr, d, std::make_index_sequence<8>{}, std::make_index_sequence<12>{});
}

}  // namespace

// A const at namespace scope is local to its file by default; extern lets the catalogue link to
// it. constinit makes the compiler reject any initialiser that would have to run at start-up.
extern constinit const ElementKind kHex20Kind{ElementKind::Table{
    .type = ElementType::HEX20,
    .node_count = 20,
    .corner_count = 8,
    .dimension = 3,
    .degree_code = 1,
    .linear_kind = static_cast<std::uint8_t>(ElementType::HEX8),
    .quadratic_kind = kNoElementType,
    .vtk_cell_type = 25,
    .gmsh_type = 17,
    .reference_measure = 8.0,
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
    .contains = kinds::cube_contains,
    .clamp = kinds::keep_point,
    .full_rule = kinds::cube3x3x3_rule,
    .reduced_rule = kinds::cube_reduced_rule,
}};

}  // namespace pym
