// The boxes along the top of plot frames: the component button of field pictures, and for the
// window the revolve button and the view read-out.
#pragma once
#include <string_view>

#include "plot/canvas.hpp"
#include "plot/plot_request.hpp"

namespace pym {

// "[<name>]  min=<low>  max=<high>", centred, 260 pixels wide, the values written as the colour
// bar writes them. A longer text widens the box up to w - 460 pixels, then gets smaller, then the
// name is cut with an ellipsis.
void draw_component_button(Canvas& canvas, const PixelRect& area, std::string_view name, double low, double high);
// "3D <angle>deg  [R]" on light blue when on, "2D section  [R]" otherwise.
void draw_revolve_button(Canvas& canvas, const PixelRect& area, bool revolve_on, double revolve_angle);
// "view=(<yaw>, <pitch>, <zoom>)" at the top right.
void draw_view_readout(Canvas& canvas, const PixelRect& area, const PlotRequest& request);

}  // namespace pym
