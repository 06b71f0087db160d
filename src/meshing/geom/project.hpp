// Projection of points onto a surface mesh (segments in 2-D, triangles and quadrangles in 3-D):
// the closest facet, the foot's reference coordinates and shape values, the unit normal there and
// the signed distance along it.
//
// A sequential phase validates the surface and copies its facets; a parallel phase projects the
// points on the worker pool, results in point order. Facets are found through a box tree; among
// facets at the same distance the first in mesh order wins.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "containers/mesh.hpp"

namespace pym {

struct SurfaceProjection {
  std::vector<double> xi;            // reference coordinates on the facet
  std::vector<double> shape_values;  // the facet kind's shape functions at xi
  std::vector<std::uint32_t> nodes;  // the facet's node ids
  std::vector<double> point;         // the foot y = Σ N_a X_a
  std::vector<double> normal;        // unit normal at xi
  std::size_t submesh = 0;
  std::size_t cell = 0;
  double distance = 0.0;  // (x − y)·n
};

// One projection per point (points.size() / dim points of `dim` values each). Fails with
// "project_points: submesh i is T (topological dim r) but the surface of a d-D space must have dim
// d−1", "project_points: the surface mesh carries no facet", "project_points: a surface in a 1-D
// space has no normal", "project_points: point has dim c but the surface lives in d-D" or, for the
// closest facet of some point, "project_points: degenerate facet (zero normal)".
std::vector<SurfaceProjection> project_points(const Mesh& surface, std::span<const double> points, std::size_t dim);

}  // namespace pym
