// The frame slider along the bottom of a field-evolution window, with the line naming the frame.
#pragma once
#include <cstdint>
#include <string_view>

#include "plot/canvas.hpp"

namespace pym {

// The thumb's centre column: 60 + round((width - 120) * index / (count - 1)), 60 for one frame.
int frame_slider_thumb(int width, std::uint64_t index, std::uint64_t count);

// Track, passed part, thumb and "frame {index+1}/{count}   {name}={value:.4f}" above it; nothing
// without frames or in an area narrower than 148 pixels.
void draw_frame_slider(Canvas& canvas, const PixelRect& area, std::uint64_t index, std::uint64_t count,
                       std::string_view name, double value);

}  // namespace pym
