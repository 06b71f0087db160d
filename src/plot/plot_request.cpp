/*
 * Turns loose plot arguments into a PlotRequest, failing on a view that is not finite or a sweep
 * out of range; the angle passes the check in revolve_spec before revolve_segments counts its
 * steps.
 */
#include "plot/plot_request.hpp"

#include <cmath>

#include "base/error.hpp"
#include "base/format.hpp"

namespace pym {

std::uint64_t revolve_segments(double angle) {
  const double steps = std::round(angle / 10.0);
  // Written as a negation so that NaN also yields 3.
  if (!(steps > 3.0)) return 3;
  // Capped before the cast, because converting a double too large for the integer type is
  // undefined.
  return steps >= 1e18 ? std::uint64_t{1000000000000000000ull} : static_cast<std::uint64_t>(steps);
}

RevolveSpec revolve_spec(double angle) {
  // NaN fails both comparisons and is refused too.
  if (!(angle > 0.0 && angle <= 360.0))
    fail("revolve: the swept angle must lie in ]0, 360] degrees, got " + format_number(angle));
  return RevolveSpec{angle, revolve_segments(angle)};
}

PlotRequest plot_request_from_args(const std::optional<std::array<double, 3>>& view, bool revolve,
                                   double revolve_angle, bool show_axes) {
  PlotRequest r;
  if (view) {
    const auto& v = *view;
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) {
      fail("plot: view (yaw, pitch, zoom) = (" + format_number(v[0]) + ", " + format_number(v[1]) + ", " +
           format_number(v[2]) + ") must be finite");
    }
    r.yaw = (*view)[0];
    r.pitch = (*view)[1];
    r.zoom = (*view)[2];
  }
  if (revolve) r.revolve = revolve_spec(revolve_angle);
  r.show_axes = show_axes;
  return r;
}

}  // namespace pym
