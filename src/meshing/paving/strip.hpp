// A domain one cell wide laid as its one row: cells across from one side to the other like the
// rungs of a ladder, quadrangles where the two sides have nodes to match and the few triangles
// unequal node counts need. All three surface meshers lay such a domain this way.
#pragma once
#include <optional>
#include <vector>

#include "base/cancel.hpp"
#include "meshing/contour.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving::internal {

struct StripRow {
  std::vector<Quad> quads;     // counter-clockwise
  std::vector<Tri> triangles;  // counter-clockwise
};

// The row of a domain that is a strip at most about one size h wide: one loop whose two ends are
// single edges (the only edges between two corners that add up to well under 225°), or an outer
// loop around one hole. Its cells use the contour nodes only, as working ids (the outer loop's
// nodes from 0, then the hole's): every cell turns counter-clockwise, no corner strays far from a
// square's or an equilateral triangle's, no cell is more than √2 h across. Nullopt for any other
// domain, or when no such row is found; with `all_quad`, when the row needs a triangle. `check`
// runs every few hundred nodes along the strip.
std::optional<StripRow> strip_row(const mesh_ops::ContourDomain& domain, double h, bool all_quad,
                                  const CancelCheck& check);

}  // namespace pym::paving::internal
