// POI1: a single node, no reference frame.
#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

// One node leaves a single possible order, so this table serves the reversed, Gmsh and MED fields
// alike.
constexpr LocalIndex kOrder[] = {0};

void values(const double*, double* n) { n[0] = 1.0; }
// With dimension 0 there are no derivative entries, so nothing may be written to the output.
void derivatives(const double*, double*) {}

}  // namespace

// No point is ever contained, and the full rule has no points, while the reduced one has a single
// point of weight 0.
extern constinit const ElementKind kPoi1Kind{ElementKind::Table{
    .type = ElementType::POI1,
    .node_count = 1,
    .corner_count = 1,
    .dimension = 0,
    .degree_code = kNoDegree,
    .linear_kind = kNoElementType,
    .quadratic_kind = kNoElementType,
    .vtk_cell_type = 1,
    .gmsh_type = 15,
    .reference_measure = 0.0,
    .reference_nodes = {},
    .reference_centroid = {},
    .reversed_order = kOrder,
    .gmsh_node_order = kOrder,
    .med_node_order = kOrder,
    .sides = {},
    .edges = {},
    .subdivisions = {},
    .values = values,
    .derivatives = derivatives,
    .contains = kinds::never_contains,
    .clamp = kinds::keep_point,
    .full_rule = kinds::empty_rule,
    .reduced_rule = kinds::point_rule,
}};

}  // namespace pym
