// The cairo back end: an RGB24 image (one 0x00RRGGBB word per pixel) drawn without
// anti-aliasing for shapes, encoded as an 8-bit RGB PNG.
#pragma once
#include <cstdint>
#include <string>

#include "plot/canvas.hpp"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace pym {

class RasterCanvas final : public Canvas {
 public:
  // A canvas over a new zero-filled image; fails with "cairo: <text>".
  RasterCanvas(int width, int height);
  ~RasterCanvas() override;
  RasterCanvas(const RasterCanvas&) = delete;
  RasterCanvas& operator=(const RasterCanvas&) = delete;

  const char* library() const override { return "cairo"; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  void fill_rect(const PixelRect& r, Rgb color, double opacity = 1.0) override;
  void fill_polygon(std::span<const Pixel> points, Rgb color) override;
  void polyline(std::span<const Pixel> points, Rgb color, int stroke_width, double opacity = 1.0,
                        LineEnd end = LineEnd::Covered) override;
  void fill_circle(Pixel centre, int radius, Rgb color) override;
  void text(std::string_view text, Pixel at, const TextStyle& style) override;

  // The pixel at (x, y) as 0x00RRGGBB.
  std::uint32_t pixel(int x, int y);
  // Row y of the picture, one 0x??RRGGBB word per pixel (the top byte is not defined).
  const std::uint32_t* row(int y);
  // The picture as a PNG file's bytes; fails with "cairo: <text>".
  std::string png() const;

 private:
  void check() const;
  void set_color(Rgb c, double opacity = 1.0);
  int width_, height_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

}  // namespace pym
