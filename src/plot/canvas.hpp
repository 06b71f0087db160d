// A drawing surface in integer pixels (origin top left, y down), with two back ends: the cairo
// raster of PNG files and windows, and the SVG writer. Frames and overlays draw through this
// interface only, so both files show the same geometry, colours and texts.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "containers/submesh.hpp"

namespace pym {

using Pixel = std::array<int, 2>;

// A rectangle of pixels: columns x0 to x1 and rows y0 to y1, the second corner excluded when filled.
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
};

// How a line ends: Covered reaches over its end pixels (a raster line's look), Flush stops at the
// end points' centres.
enum class LineEnd : std::uint8_t { Covered, Flush };

enum class TextAlign : std::uint8_t { Start, Centre, End };

struct TextStyle {
  double size = 12.0;
  Rgb color{20, 20, 20};
  TextAlign horizontal = TextAlign::Start;
  TextAlign vertical = TextAlign::Start;  // Start: the layout box's top
  // Turned a quarter to read upward; the alignment applies to the turned box.
  bool upward = false;
};

// The layout box of a text in "sans-serif" at a size, measured by cairo.
struct TextExtent {
  double width = 0.0;
  double ascent = 0.0;
  double descent = 0.0;
};
TextExtent measure_text(std::string_view text, double size);
// The height of a line of text at a size: ascent and descent.
double line_height(double size);

// A text made to fit `max_width` pixels: its size steps down by whole points to `floor_size`, then
// it is cut after a character and ends with an ellipsis ("…"); empty when not even that fits.
struct FittedText {
  std::string text;
  double size = 12.0;
  TextExtent extent;
};
FittedText fit_text(std::string_view text, double size, double max_width, double floor_size);

// The widest layout box of some texts at a size.
double widest_text(std::span<const std::string> texts, double size);
// The largest size from `size` down to `floor_size`, by whole points, at which every text is at
// most `max_width` wide; `floor_size` when none is.
double common_text_size(std::span<const std::string> texts, double size, double max_width, double floor_size);
// The common size of `texts`, each text then cut to fit `max_width` at it; returns that size.
double fit_texts(std::span<std::string> texts, double size, double max_width, double floor_size);

// The baseline origin of a text whose layout box (turned when `upward`) is aligned on `at`.
struct TextOrigin {
  int x = 0, y = 0;
};
TextOrigin text_origin(const TextExtent& e, Pixel at, const TextStyle& style);

// The layout box a text drawn at `at` with `style` covers: left, top, right, bottom.
struct TextBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
TextBox text_box(const TextExtent& e, Pixel at, const TextStyle& style);

// The text as drawn: characters XML cannot carry (and NUL) replaced by U+FFFD, stray bytes too.
std::string drawable_text(std::string_view text);

// Saturating conversion of a pixel coordinate: NaN gives 0.
int to_pixel(double v);

class Canvas {
 public:
  virtual ~Canvas() = default;
  // The name drawing errors carry ("<name>: <text>").
  virtual const char* library() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  PixelRect whole() const { return {0, 0, width(), height()}; }

  // `opacity` in [0, 1] blends over what is drawn.
  virtual void fill_rect(const PixelRect& r, Rgb color, double opacity = 1.0) = 0;
  virtual void fill_polygon(std::span<const Pixel> points, Rgb color) = 0;
  virtual void polyline(std::span<const Pixel> points, Rgb color, int stroke_width, double opacity = 1.0,
                        LineEnd end = LineEnd::Covered) = 0;
  virtual void fill_circle(Pixel centre, int radius, Rgb color) = 0;
  // `at` is the anchor the style aligns the text's layout box on.
  virtual void text(std::string_view text, Pixel at, const TextStyle& style) = 0;
};

// Linear map of a chart's ranges onto a rectangle of pixels, y growing upwards.
struct ChartMap {
  double x_lo = 0, x_hi = 1, y_lo = 0, y_hi = 1;
  PixelRect pixels;

  // The chart over `area` less `margin` pixels on every side.
  static ChartMap over(const PixelRect& area, int margin, double x_lo, double x_hi, double y_lo, double y_hi);
  Pixel map(double x, double y) const;
};

}  // namespace pym
