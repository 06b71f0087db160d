#include "plot/caption.hpp"

namespace pym {

void draw_caption(Canvas& canvas, const PixelRect& band, std::string_view text) {
  const Pixel anchor{band.x0 + (band.x1 - band.x0) / 2, band.y0 + (band.y1 - band.y0) / 2};
  canvas.text(text, anchor, TextStyle{18.0, Rgb{20, 20, 20}, TextAlign::Centre, TextAlign::Centre});
}

}  // namespace pym
