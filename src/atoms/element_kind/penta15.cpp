// PENTA15: quadratic wedge; mid-edge nodes 6 + e on edge e of PENTA6.
#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

// Coordinate triples: corners 0 to 2 at zeta = 0 and 3 to 5 at zeta = 1, then the bottom, top and
// vertical mid-edge nodes. The shape functions and all index tables below depend on this order.
constexpr double kNodes[] = {0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 1.0,
                             0.0, 1.0, 1.0, 0.5, 0.0, 0.0, 0.5, 0.5, 0.0, 0.0, 0.5, 0.0, 0.5, 0.0, 1.0,
                             0.5, 0.5, 1.0, 0.0, 0.5, 1.0, 0.0, 0.0, 0.5, 1.0, 0.0, 0.5, 0.0, 1.0, 0.5};
constexpr double kCentroid[] = {kinds::kThird, kinds::kThird, 0.5};
// Swapping corners 1 with 2 and 4 with 5 moves the mid-edge nodes too: edge 0-1 becomes 0-2, so
// node 6 trades places with node 8, while 7 on edge 1-2 stays.
constexpr LocalIndex kReversed[] = {0, 2, 1, 3, 5, 4, 8, 7, 6, 11, 10, 9, 12, 14, 13};
// Entry i is the Gmsh position of local node i: node 7 on edge 1-2 is Gmsh node 9. The table is
// not its own inverse (7 goes to 9, 9 to 12), so the direction of use matters.
constexpr LocalIndex kGmsh[] = {0, 1, 2, 3, 4, 5, 6, 9, 7, 12, 14, 13, 8, 10, 11};
constexpr Edge kEdges[] = {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {0, 3}, {1, 4}, {2, 5}};
// Each side lists its corners first, turning so that the normal points outward, then the mid-edge
// nodes in the order of the side's own edges. Bottom side 0, 2, 1 therefore continues with 8, 7,
// 6.
constexpr LocalIndex kSideNodes[] = {0, 2, 1, 8, 7,  6,  3, 4, 5, 9, 10, 11, 0,  1,  4,  3,  6,  13, 9,  12,
                                     1, 2, 5, 4, 7, 14, 10, 13, 2, 0, 3, 5, 8, 12, 11, 14};
constexpr Side kSides[] = {{std::span(kSideNodes).subspan(0, 6), ElementType::TRI6},
                           {std::span(kSideNodes).subspan(6, 6), ElementType::TRI6},
                           {std::span(kSideNodes).subspan(12, 8), ElementType::QUA8},
                           {std::span(kSideNodes).subspan(20, 8), ElementType::QUA8},
                           {std::span(kSideNodes).subspan(28, 8), ElementType::QUA8}};

// Gradients of the three barycentric coordinates 1 - xi - eta, xi and eta. They are constant, and
// each column sums to 0.
constexpr double kGradL[3][2] = {{-1.0, -1.0}, {1.0, 0.0}, {0.0, 1.0}};
// Triangle edges 0-1, 1-2, 2-0.
constexpr int kTriEdge[3][2] = {{0, 1}, {1, 2}, {2, 0}};

void values(const double* x, double* n) {
  const double l[3] = {1.0 - x[0] - x[1], x[0], x[1]};
  const double z = x[2];
  for (int i = 0; i < 3; ++i) {
    // The last factor makes the corner function vanish at neighbouring mid-edge nodes: l = 0.5, z
    // = 0 gives 1 - 1 = 0, and l = 1, z = 0.5 gives 2 - 1 - 1 = 0.
    n[i] = l[i] * (1.0 - z) * (2.0 * l[i] - 1.0 - 2.0 * z);
    n[i + 3] = l[i] * z * (2.0 * l[i] + 2.0 * z - 3.0);
  }
  for (int e = 0; e < 3; ++e) {
    // The factor 4 scales the product to 1 at the edge midpoint, where both coordinates are 0.5.
    const double ll = 4.0 * l[kTriEdge[e][0]] * l[kTriEdge[e][1]];
    n[6 + e] = ll * (1.0 - z);
    n[9 + e] = ll * z;
  }
  for (int i = 0; i < 3; ++i) n[12 + i] = 4.0 * l[i] * z * (1.0 - z);
}

// One derivative row.
inline void put(double* row, double dxi, double deta, double dz) {
  row[0] = dxi;
  row[1] = deta;
  row[2] = dz;
}

void derivatives(const double* x, double* d) {
  const double l[3] = {1.0 - x[0] - x[1], x[0], x[1]};
  const double z = x[2];
  for (int i = 0; i < 3; ++i) {
    // lo and hi are derivatives with respect to l[i]; multiplying by kGradL turns them into xi and
    // eta derivatives by the chain rule.
    const double lo = (1.0 - z) * (4.0 * l[i] - 1.0 - 2.0 * z);
    const double hi = z * (4.0 * l[i] + 2.0 * z - 3.0);
    put(d + 3 * i, lo * kGradL[i][0], lo * kGradL[i][1], l[i] * (4.0 * z - 2.0 * l[i] - 1.0));
    put(d + 3 * (i + 3), hi * kGradL[i][0], hi * kGradL[i][1], l[i] * (2.0 * l[i] + 4.0 * z - 3.0));
  }
  for (int e = 0; e < 3; ++e) {
    const int a = kTriEdge[e][0], b = kTriEdge[e][1];
    // Product rule on 4 * l[a] * l[b]. For edge 0-1 with every l at 1/3, g0 = 4 * (-1/3 + 1/3) = 0
    // and g1 = -4/3.
    const double g0 = 4.0 * (l[b] * kGradL[a][0] + l[a] * kGradL[b][0]);
    const double g1 = 4.0 * (l[b] * kGradL[a][1] + l[a] * kGradL[b][1]);
    const double ll = 4.0 * l[a] * l[b];
    put(d + 3 * (6 + e), g0 * (1.0 - z), g1 * (1.0 - z), -ll);
    put(d + 3 * (9 + e), g0 * z, g1 * z, ll);
  }
  for (int i = 0; i < 3; ++i) {
    const double zz = 4.0 * z * (1.0 - z);
    put(d + 3 * (12 + i), zz * kGradL[i][0], zz * kGradL[i][1], 4.0 * l[i] * (1.0 - 2.0 * z));
  }
}

// TRI6 six-point rule (outer loop) times three-point Gauss-Legendre on [0, 1] (inner loop).
GaussRule build_rule() {
  const GaussRule& tri = kinds::triangle6_rule();
  // Maps Gauss nodes t from [-1, 1] to (1 + t) / 2. The interval is half as long, so the weights
  // are halved as well and sum to 1, which leaves a total of 0.5, the wedge's volume.
  const double zs[3] = {(1.0 - kinds::kB) / 2.0, 0.5, (1.0 + kinds::kB) / 2.0};
  const double wz[3] = {kinds::kW3Outer / 2.0, kinds::kW3Mid / 2.0, kinds::kW3Outer / 2.0};
  GaussRule r{{}, {}, 3};
  for (std::size_t g = 0; g < tri.size(); ++g)
    for (int k = 0; k < 3; ++k) {
      r.points.insert(r.points.end(), {tri.points[2 * g], tri.points[2 * g + 1], zs[k]});
      r.weights.push_back(tri.weights[g] * wz[k]);
    }
  return r;
}

}  // namespace

// The table is constant-initialized, so it holds functions that return the rules and not the rules
// themselves, whose vectors are filled at run time. Clamping is keep_point: a point outside the
// wedge comes back unchanged.
extern constinit const ElementKind kPenta15Kind{ElementKind::Table{
    .type = ElementType::PENTA15,
    .node_count = 15,
    .corner_count = 6,
    .dimension = 3,
    .degree_code = 1,
    .linear_kind = static_cast<std::uint8_t>(ElementType::PENTA6),
    .quadratic_kind = kNoElementType,
    .vtk_cell_type = 26,
    .gmsh_type = 18,
    .reference_measure = 0.5,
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
    .contains = kinds::wedge_contains,
    .clamp = kinds::keep_point,
    .full_rule = kinds::built_once<build_rule>,
    .reduced_rule = kinds::wedge_reduced_rule,
}};

}  // namespace pym
