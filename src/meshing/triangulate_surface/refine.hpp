// Delaunay refinement of a constrained triangulation: circumcentres of bad interior triangles are
// inserted unless they fall outside the domain, encroach on a contour segment, lie all but on one
// or land near a point.
#pragma once
#include "meshing/triangulate_surface/cdt_mesh.hpp"

namespace pym::mesh_ops::internal::cdt {

// The deepest constrained edge of one triangle whose diametral circle holds a point clear of the
// rounding: inside the circle shrunk by kEncroachMargin of its squared radius. A point on the circle
// (a grid square's centre beside its side) is not taken as encroaching whichever way the rounding
// of its coordinates falls, so that it goes in wherever the contour sits.
inline constexpr double kEncroachMargin = 1e-3;
struct Encroachment {
  bool found = false;
  std::size_t slot = 0;
  int edge = 0;
  double depth = 0.0;
};
void most_encroached_segment(const CdtMesh& mesh, const Point2& c, std::int64_t slot, Encroachment& record);

// Until every interior triangle has no side longer than h and no angle below 20° (unless its
// shortest side is below 0.01·h), or nothing more may be inserted. Fails with
// "triangulate_surface: refinement did not converge within the point budget" or the check's error.
void refine_surface_triangulation(CdtMesh& mesh, double h, const CancelCheck& check);

}  // namespace pym::mesh_ops::internal::cdt
