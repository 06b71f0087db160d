/*
 * Holds the interactive view state of a plot window. framed builds it from a request, input moves
 * it through pan, orbit, wheel and toggle_revolve, and request turns it back into a request for
 * each frame. The box must stay in step with the sweep switch, since pan takes its scale from it.
 */
#include "plot/window_camera.hpp"

#include <algorithm>
#include <cmath>

#include "plot/view_basis.hpp"

namespace pym {

BoundingBox swept_box(const BoundingBox& flat) {
  if (flat.empty()) return flat;
  // Flat x is the radius and flat y becomes z: x in [-3, 2] and y in [0, 5] give (-3, -3, 0) to
  // (3, 3, 5).
  const double r = std::max(std::abs(flat.min[0]), std::abs(flat.max[0]));
  BoundingBox b;
  b.add(Point3{-r, -r, flat.min[1]});
  b.add(Point3{r, r, flat.max[1]});
  return b;
}

WindowCamera WindowCamera::framed(const BoundingBox& flat_box, bool revolve_available, const PlotRequest& request) {
  WindowCamera c;
  c.flat_box = flat_box;
  c.revolve_available = revolve_available;
  c.revolve_on = revolve_available && request.revolve.has_value();
  if (c.revolve_on) {
    c.revolve_angle = request.revolve->angle;
    c.revolve_segments = request.revolve->segments;
  }
  // Filled even with the sweep off, so a first toggle has an angle and a segment count to use.
  c.requested_revolve_angle = c.revolve_angle;
  c.requested_revolve_segments = c.revolve_segments;
  c.box = c.revolve_on ? swept_box(flat_box) : flat_box;
  c.centre = request.target ? *request.target : c.box.centre();
  c.yaw = request.yaw;
  c.pitch = request.pitch;
  c.zoom = request.zoom;
  c.show_axes = request.show_axes;
  return c;
}

PlotRequest WindowCamera::request() const {
  PlotRequest r;
  r.target = centre;
  if (revolve_on) r.revolve = RevolveSpec{revolve_angle, revolve_segments};
  r.yaw = yaw;
  r.pitch = pitch;
  r.zoom = zoom;
  r.show_axes = show_axes;
  return r;
}

void WindowCamera::toggle_revolve() {
  if (!revolve_available) return;
  if (revolve_on) {
    requested_revolve_angle = revolve_angle;
    requested_revolve_segments = revolve_segments;
    revolve_on = false;
    box = flat_box;
  } else {
    revolve_on = true;
    revolve_angle = requested_revolve_angle;
    revolve_segments = requested_revolve_segments;
    box = swept_box(flat_box);
  }
  // Recentring discards any pan or requested target; zoom and angles are kept.
  centre = box.centre();
}

void WindowCamera::pan(double dx, double dy, std::uint32_t width, std::uint32_t height) {
  Point3 c = centre;
  const ViewBasis basis = view_basis(request(), c);
  const double d = box.diagonal();
  // A zero, infinite or NaN diagonal falls back to 2.0, so the pan step stays finite.
  const double span = std::isnormal(d) && d > 0 ? d : 2.0;
  double s = std::max(span / std::max(zoom, 1e-6), 1e-9);
  const double w = std::max<double>(width, 1), h = std::max<double>(height, 1);
  // World units per pixel: span 2 and zoom 1 in an 800 x 400 window give 2 * 1.1 / 400 = 0.0055. A
  // window narrower than tall sees a larger height.
  s = s / std::min(w / h, 1.0) * 1.1 / h;
  for (int k = 0; k < 3; ++k) centre[k] += basis.right[k] * (-dx * s) + basis.up[k] * (dy * s);
}

void WindowCamera::orbit(double dx, double dy) {
  yaw -= 0.4 * dx;
  // Stopping short of 90 degrees keeps view_basis away from its fixed right vector, where the
  // picture would jump.
  pitch = std::min(std::max(pitch + 0.4 * dy, -89.9), 89.9);
}

void WindowCamera::wheel(double amount, bool pixels) {
  // Steps multiply, so two lines zoom by 1.15^2 = 1.3225 and two lines back undo it unless a limit
  // was hit.
  const double factor = std::pow(pixels ? 1.001 : 1.15, amount);
  zoom = std::min(std::max(zoom * factor, 0.01), 1000.0);
}

}  // namespace pym
