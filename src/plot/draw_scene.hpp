// Paints a scene: sweep when asked, frame, project, sort back to front, clip, draw.
#pragma once
#include <cstdint>
#include <span>

#include "plot/canvas.hpp"
#include "plot/plot_request.hpp"
#include "plot/scene_primitive.hpp"

namespace pym {

// Which outlines a scene draws: every one (meshes), or only those of faces wide enough on
// screen for their colour to show past the outline (fields).
enum class OutlineRule : std::uint8_t { Every, Visible };
// The on-screen width, in pixels, below which OutlineRule::Visible leaves a face unoutlined: the
// width is 4·area/perimeter of its projected corners (a square's side, a triangle's incircle
// diameter).
inline constexpr double kOutlinedFaceWidth = 8.0;

// Draws the primitives inside `area` (nothing for an empty list). A drawing failure is thrown as
// "<library>: <text>"; what was drawn stays drawn.
void draw_scene(Canvas& canvas, const PixelRect& area, const PlotRequest& request,
                std::span<const ScenePrimitive> primitives, OutlineRule outlines = OutlineRule::Every);

}  // namespace pym
