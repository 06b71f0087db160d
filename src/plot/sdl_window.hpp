// The SDL2 host of plot windows: one video start per process, kept by the thread that made it.
#pragma once
#include <cstdint>

#include "plot/plot_window.hpp"

namespace pym {

// Opens the window and runs its events on this thread until it is closed. Fails with
// "SDL: <text>" when video cannot start here, or the window or its surface cannot be made.
void run_plot_window(PlotWindow& window);

// What a probe sees each time the loop goes idle: the window's events handled, its frame shown.
struct WindowProbeState {
  std::uint32_t window_id = 0;  // SDL's id of the window
  double yaw = 0, pitch = 0, zoom = 0;
  double centre[3] = {0, 0, 0};
  bool revolve_on = false, show_axes = false;
  std::int64_t component = -1, frame = -1;  // -1 without that selector
  std::uint32_t width = 0, height = 0;
  FrameWords presented;  // the window surface, or the frame buffer when the surface is not XRGB words
  const char* title = "";
};
using WindowProbe = void (*)(const WindowProbeState*);
// For tests: the SDL hint holding the address ("%p") of a WindowProbe the loop calls when idle.
inline constexpr const char* kWindowProbeHint = "PYMAVLOR_WINDOW_PROBE";

}  // namespace pym
