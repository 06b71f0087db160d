// The X/Y/Z triad in a 90-pixel square 12 pixels off the bottom-left corner of a frame.
#pragma once
#include "plot/canvas.hpp"
#include "plot/plot_request.hpp"

namespace pym {

void draw_axes_gizmo(Canvas& canvas, const PixelRect& area, const PlotRequest& request);

}  // namespace pym
