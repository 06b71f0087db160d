// The colour bar of field pictures: bands from the upper bound (top) to the lower one, framed,
// with five ticks and their values.
#pragma once
#include "plot/canvas.hpp"
#include "plot/colormap.hpp"
#include "plot/number_text.hpp"

namespace pym {

// The value of tick i, 0 (bottom, vmin) to 4 (top).
double colorbar_tick_value(double vmin, double vmax, int i);

// How the bar and the component button write values: three decimals while the five tick values
// stay short and tell neighbours apart that way, else at least four significant digits, more
// until they do.
NumberForm colorbar_number_form(double vmin, double vmax);

// The bar, its ticks and labels lie on an opaque white panel. Labels wider than the 50 pixels
// right of the ticks move the bar left, up to a quarter of the width; wider still, they get
// smaller, then cut. Labels that would overlap are left out, the top one last; labels that all
// read alike are written once, at the middle tick.
void draw_colorbar(Canvas& canvas, const PixelRect& area, Colormap scale, double vmin, double vmax);

}  // namespace pym
