// Paints a scene: sweep when asked, frame, project, sort back to front, clip, draw.
#pragma once
#include <span>

#include "plot/canvas.hpp"
#include "plot/plot_request.hpp"
#include "plot/scene_primitive.hpp"

namespace pym {

// Draws the primitives inside `area` (nothing for an empty list). A drawing failure is thrown as
// "<library>: <text>"; what was drawn stays drawn.
void draw_scene(Canvas& canvas, const PixelRect& area, const PlotRequest& request,
                std::span<const ScenePrimitive> primitives);

}  // namespace pym
