#include "plot/controls.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/format.hpp"
#include "plot/colorbar.hpp"

namespace pym {

namespace {

constexpr double kBoxText = 13.0;
constexpr double kSmallestBoxText = 9.0;
constexpr int kButtonPad = 10;

// A box over columns left to right and rows 10 to 35, border included, with its text at (left + pad, 15).
void draw_box(Canvas& canvas, const PixelRect& area, int left, int right, int pad, Rgb fill, std::string_view text,
              double size = kBoxText) {
  const int x0 = area.x0 + left, x1 = area.x0 + right, y0 = area.y0 + 10, y1 = area.y0 + 35;
  canvas.fill_rect({x0, y0, std::min(x1, area.x1), y1}, fill);
  const Pixel border[] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}};
  canvas.polyline(border, Rgb{110, 110, 110}, 1);
  // A smaller text keeps the middle of the 13-point one.
  const double shrink = size < kBoxText ? (line_height(kBoxText) - line_height(size)) / 2 : 0.0;
  canvas.text(text, {x0 + pad, area.y0 + 15 + to_pixel(shrink)}, TextStyle{size, Rgb{20, 20, 20}});
}

}  // namespace

void draw_component_button(Canvas& canvas, const PixelRect& area, std::string_view name, double low, double high) {
  const auto [low_text, high_text] = bound_texts(low, high);
  const std::string values = "]  min=" + low_text + "  max=" + high_text;
  const auto text_of = [&](std::string_view shown) { return "[" + std::string(shown) + values; };
  const std::string text = text_of(name);
  // A longer text widens the box, centred, as far as the window's view read-out leaves room (w - 230
  // on the right, so w - 460 wide); then the font gets smaller, then the name is cut.
  const int w = area.width();
  const int widest = std::max(260, w - 460);
  const double needed = measure_text(text, kBoxText).width + 2 * kButtonPad;
  const int box_w = std::clamp(to_pixel(std::ceil(needed)), 260, widest);
  const int left = std::max(w - box_w, 20) / 2;
  const double room = std::min(box_w, w - left) - 2.0 * kButtonPad;
  FittedText fitted = fit_text(text, kBoxText, room, kSmallestBoxText);
  if (fitted.text != drawable_text(text)) {
    const std::string bare = text_of("");
    const double name_room = room - measure_text(bare, kSmallestBoxText).width;
    const FittedText shown = fit_text(name, kSmallestBoxText, name_room, kSmallestBoxText);
    fitted = shown.text.empty() ? fit_text(bare, kSmallestBoxText, room, kSmallestBoxText)
                                : FittedText{text_of(shown.text), kSmallestBoxText, {}};
  }
  draw_box(canvas, area, left, left + box_w - 1, kButtonPad, Rgb{245, 245, 245}, fitted.text, fitted.size);
}

void draw_revolve_button(Canvas& canvas, const PixelRect& area, bool revolve_on, double revolve_angle) {
  if (revolve_on)
    draw_box(canvas, area, 10, 159, 10, Rgb{198, 224, 250}, "3D " + format_fixed(revolve_angle, 0) + "deg  [R]");
  else
    draw_box(canvas, area, 10, 159, 10, Rgb{245, 245, 245}, "2D section  [R]");
}

void draw_view_readout(Canvas& canvas, const PixelRect& area, const PlotRequest& request) {
  const int left = std::max(area.width() - 220, 10);
  const std::string text = "view=(" + format_fixed(request.yaw, 1) + ", " + format_fixed(request.pitch, 1) + ", " +
                           format_fixed(request.zoom, 2) + ")";
  draw_box(canvas, area, left, left + 209, 6, Rgb{245, 245, 245}, text);
}

}  // namespace pym
