// The colour bar of field pictures: bands from the upper bound (top) to the lower one, framed,
// with ticks at round values and their labels.
#pragma once
#include <string>
#include <vector>

#include "plot/canvas.hpp"
#include "plot/colormap.hpp"
#include "plot/number_text.hpp"

namespace pym {

// A label of the bar: where it sits, 0 at the lower bound (bottom) to 1 at the upper one, and its text.
struct ScaleLabel {
  double fraction = 0.0;
  std::string text;
};

// The labels of a bar from vmin to vmax, bottom to top: the round values (1-2-5 steps, at most
// `max_count`) within the range, written with the digits the step needs; the two bounds, written
// as the component button writes them, when fewer than two round values fall in the range or a
// bound is not finite; the one value at the middle when the bounds read alike (vmin = vmax, or a
// width of rounding noise).
std::vector<ScaleLabel> colorbar_labels(double vmin, double vmax, int max_count);

// The bar, its ticks and labels lie on an opaque white panel. The most labels, up to six, that
// stand a line apart, each with its tick; the top one alone on a bar too short for two. Labels
// wider than the 50 pixels right of the ticks move the bar left, up to a quarter of the width;
// wider still, they get smaller, then cut.
void draw_colorbar(Canvas& canvas, const PixelRect& area, Colormap scale, double vmin, double vmax);

}  // namespace pym
