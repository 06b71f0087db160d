// TET4: linear tetrahedron on the unit corner (0,0,0), (1,0,0), (0,1,0), (0,0,1).
#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

constexpr double kNodes[] = {0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
constexpr double kCentroid[] = {0.25, 0.25, 0.25};
constexpr LocalIndex kIdentity[] = {0, 1, 2, 3};
// Swapping nodes 1 and 2 flips the sign of the volume; the same table also serves as
// med_node_order.
constexpr LocalIndex kReversed[] = {0, 2, 1, 3};
// TET10 numbers its mid-edge nodes by this edge order and repeats the table, so the two must
// change together.
constexpr Edge kEdges[] = {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}};
// Side i is the face opposite node i, outward.
constexpr LocalIndex kSideNodes[] = {1, 2, 3, 0, 3, 2, 0, 1, 3, 0, 2, 1};
constexpr Side kSides[] = {{std::span(kSideNodes).subspan(0, 3), ElementType::TRI3},
                           {std::span(kSideNodes).subspan(3, 3), ElementType::TRI3},
                           {std::span(kSideNodes).subspan(6, 3), ElementType::TRI3},
                           {std::span(kSideNodes).subspan(9, 3), ElementType::TRI3}};

// These are the barycentric coordinates of the point: they add up to 1, and one of them turns
// negative once the point leaves the tetrahedron.
void values(const double* x, double* n) {
  n[0] = 1.0 - x[0] - x[1] - x[2];
  n[1] = x[0];
  n[2] = x[1];
  n[3] = x[2];
}

void derivatives(const double*, double* d) {
  // One row of three per node, constant because the functions are linear. Each column adds up to
  // 0, so a uniform nodal field has no gradient.
  constexpr double kD[] = {-1.0, -1.0, -1.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  for (int i = 0; i < 12; ++i) d[i] = kD[i];
}

// Symmetric four-point rule of degree 2: a = (5 - sqrt 5)/20, c = (5 + 3 sqrt 5)/20.
GaussRule build_rule() {
  // Three times a plus c is 1, so each point has c as one barycentric coordinate and a as the
  // other three; the first point, (a, a, a), leans towards node 0. The four weights of 1/24 add up
  // to the volume 1/6.
  constexpr double a = 0.1381966011250105, c = 0.5854101966249685, w = 0.041666666666666664;
  return GaussRule{{a, a, a, c, a, a, a, c, a, a, a, c}, {w, w, w, w}, 3};
}

}  // namespace

extern constinit const ElementKind kTet4Kind{ElementKind::Table{
    .type = ElementType::TET4,
    .node_count = 4,
    .corner_count = 4,
    .dimension = 3,
    .degree_code = 0,
    .linear_kind = kNoElementType,
    .quadratic_kind = static_cast<std::uint8_t>(ElementType::TET10),
    .vtk_cell_type = 10,
    .gmsh_type = 4,
    .reference_measure = kinds::kSixth,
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
    .contains = kinds::tetra_contains,
    .clamp = kinds::keep_point,
    .full_rule = kinds::built_once<build_rule>,
    .reduced_rule = kinds::tetra_reduced_rule,
}};

}  // namespace pym
