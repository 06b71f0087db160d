// The orthonormal view of a yaw and a pitch (degrees) about the world axis +Z.
#pragma once
#include "plot/plot_request.hpp"
#include "plot/scene_primitive.hpp"

namespace pym {

struct ViewBasis {
  Point3 right{};
  Point3 up{};
  Point3 forward{};  // from the eye into the scene
  Point3 centre{};
};

// The basis of the request's yaw and pitch around `centre`, which the request's target replaces
// first when present.
ViewBasis view_basis(const PlotRequest& request, Point3& centre);

}  // namespace pym
