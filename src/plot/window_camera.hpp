// The camera of a plot window: framing on the shown box, the sweep switch, pan, orbit and zoom.
#pragma once
#include <cstdint>

#include "plot/plot_request.hpp"
#include "plot/scene_primitive.hpp"

namespace pym {

struct WindowCamera {
  Point3 centre{};
  BoundingBox box;       // as drawn (swept or flat)
  BoundingBox flat_box;  // the unswept geometry
  double yaw = PlotRequest::kDefaultYaw;
  double pitch = PlotRequest::kDefaultPitch;
  double zoom = 1.0;
  bool revolve_available = false;
  bool revolve_on = false;
  double revolve_angle = 360.0;
  std::uint64_t revolve_segments = 36;
  double requested_revolve_angle = 360.0;
  std::uint64_t requested_revolve_segments = 36;
  bool show_axes = true;

  // The camera of a request over the flat box of the plotted geometry.
  static WindowCamera framed(const BoundingBox& flat_box, bool revolve_available, const PlotRequest& request);

  // The view of a frame: target = centre, the sweep exactly when on.
  PlotRequest request() const;

  // Switches the sweep on or off (when available) and centres on the new box.
  void toggle_revolve();
  // Moves the centre by a cursor displacement in pixels of a width x height window.
  void pan(double dx, double dy, std::uint32_t width, std::uint32_t height);
  // 0.4 degree per pixel; the pitch stays within +-89.9, the yaw is not wrapped.
  void orbit(double dx, double dy);
  // One wheel event of `amount` lines (base 1.15) or pixels (base 1.001); zoom within [0.01, 1000].
  void wheel(double amount, bool pixels);
};

// The box swept about the axis: (-R, -R, min y) to (R, R, max y), R the largest |x|; the flat box
// when empty.
BoundingBox swept_box(const BoundingBox& flat);

}  // namespace pym
