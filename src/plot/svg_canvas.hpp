// The SVG back end: a document written into memory, one element per drawing call (rect, polygon,
// polyline, circle, text), integer coordinates, every filled element with an explicit fill.
#pragma once
#include <string>

#include "plot/canvas.hpp"

namespace pym {

class SvgCanvas final : public Canvas {
 public:
  // Writes the root's opening element.
  SvgCanvas(int width, int height);

  const char* library() const override { return "svg"; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  void fill_rect(const PixelRect& r, Rgb color, double opacity = 1.0) override;
  void fill_polygon(std::span<const Pixel> points, Rgb color) override;
  void polyline(std::span<const Pixel> points, Rgb color, int stroke_width, double opacity = 1.0,
                        LineEnd end = LineEnd::Covered) override;
  void fill_circle(Pixel centre, int radius, Rgb color) override;
  void text(std::string_view text, Pixel at, const TextStyle& style) override;

  // Closes the document and hands its text over.
  std::string finish();

 private:
  void points(std::span<const Pixel> pts);
  int width_, height_;
  std::string doc_;
};

// The document made smaller: opacity="1" dropped, the most common stroke width (0, 1 or 2; ties
// to the larger) moved onto the root with fill="none".
std::string compact_svg(std::string_view svg);

}  // namespace pym
