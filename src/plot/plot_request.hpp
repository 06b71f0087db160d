// What a plot shows and from where (view, sweep, triad), and the colour settings of a field plot.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "plot/colormap.hpp"

namespace pym {

// The sweep of a revolved plot: the angle in degrees, 0 < angle <= 360, and its angular steps.
struct RevolveSpec {
  double angle = 360.0;
  std::uint64_t segments = 36;
};

struct PlotRequest {
  static constexpr double kDefaultYaw = 45.0;
  static constexpr double kDefaultPitch = 35.264389682754654;  // atan(1/sqrt(2)) in degrees

  std::optional<std::array<double, 3>> target;  // absent: the centre of the scene's box
  std::optional<RevolveSpec> revolve;
  double yaw = kDefaultYaw;
  double pitch = kDefaultPitch;
  double zoom = 1.0;
  bool show_axes = true;
};

// max(3, round(angle / 10)), halves away from zero.
std::uint64_t revolve_segments(double angle);
// The sweep of `angle`; fails with "revolve: the swept angle must lie in ]0, 360] degrees, got <angle>"
// unless 0 < angle <= 360.
RevolveSpec revolve_spec(double angle);

// The request of the plot methods: the view triple (yaw, pitch, zoom) or the default view, the sweep
// when `revolve` is set (the angle is not looked at otherwise), no target.
PlotRequest plot_request_from_args(const std::optional<std::array<double, 3>>& view, bool revolve,
                                   double revolve_angle, bool show_axes);

struct ColorSettings {
  std::optional<double> vmin;
  std::optional<double> vmax;
  Colormap colormap = Colormap::Viridis;
};

}  // namespace pym
