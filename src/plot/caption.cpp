/*
 * Fits a title to its band and draws it centred on the band's middle.
 */
#include "plot/caption.hpp"

namespace pym {

namespace {
constexpr double kCaptionSize = 18.0;
constexpr double kSmallestCaption = 10.0;
constexpr int kCaptionPad = 5;  // on each side
}  // namespace

void draw_caption(Canvas& canvas, const PixelRect& band, std::string_view text) {
  const Pixel anchor{band.x0 + (band.x1 - band.x0) / 2, band.y0 + (band.y1 - band.y0) / 2};
  // A 200-pixel band leaves 190 for the text, tried from size 18 down to 10 before cutting.
  const FittedText f = fit_text(text, kCaptionSize, band.width() - 2.0 * kCaptionPad, kSmallestCaption);
  canvas.text(f.text, anchor, TextStyle{f.size, Rgb{20, 20, 20}, TextAlign::Centre, TextAlign::Centre});
}

}  // namespace pym
