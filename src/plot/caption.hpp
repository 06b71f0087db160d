// The title of a saved picture, centred in its band; a title wider than the band gets smaller, then
// is cut with an ellipsis.
#pragma once
#include <string_view>

#include "plot/canvas.hpp"

namespace pym {

void draw_caption(Canvas& canvas, const PixelRect& band, std::string_view text);

}  // namespace pym
