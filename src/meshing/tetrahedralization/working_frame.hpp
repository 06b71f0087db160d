// The working coordinates the volume meshers decide in: the model moved to the centre of its box
// and scaled by a power of two. triangulate_volume's stages, pave_volume's layers and pyramids,
// and the lining's layer all work in one.
#pragma once
#include <span>
#include <utility>

#include "meshing/predicates.hpp"

namespace pym::mesh_ops::internal::tet {

// Working coordinates: (model − centre) × scale, the centre that of the points' box on every axis
// and the scale a power of two, so a model meshes alike wherever it sits and whatever its units.
// The centre is subtracted exactly on an axis whose box keeps within a factor 2 of one side of the
// origin; on one that holds or nears the origin, to within half a unit in the working points' last
// place.
struct WorkingFrame {
  Point3 centre{0.0, 0.0, 0.0};
  double scale = 1.0;

  // The frame whose working points have their largest magnitude in [1, 2), centred on the box.
  static WorkingFrame of(std::span<const Point3> points);
  Point3 working(const Point3& p) const {
    return {(p[0] - centre[0]) * scale, (p[1] - centre[1]) * scale, (p[2] - centre[2]) * scale};
  }
  Point3 model(const Point3& w) const {
    return {w[0] / scale + centre[0], w[1] / scale + centre[1], w[2] / scale + centre[2]};
  }
  bool operator==(const WorkingFrame&) const = default;
};

// The bounding box of the points, skipping NaN coordinates.
std::pair<Point3, Point3> bounding_box(std::span<const Point3> points);

}  // namespace pym::mesh_ops::internal::tet
