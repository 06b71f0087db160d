// The colour bar of field pictures: bands from the upper bound (top) to the lower one, framed,
// with five ticks and their values.
#pragma once
#include "plot/canvas.hpp"
#include "plot/colormap.hpp"

namespace pym {

void draw_colorbar(Canvas& canvas, const PixelRect& area, Colormap scale, double vmin, double vmax);

}  // namespace pym
