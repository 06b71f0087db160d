/*
 * Draws rectangles, polygons, lines, circles and text into an in-memory cairo image and hands the
 * result out as raw pixels or PNG bytes. The drawing methods share one context whose colour, line
 * and font settings persist between calls, so each sets what it depends on or relies on the
 * constructor's defaults. Errors from the context or surface become exceptions through cairo_fail.
 */
#include "plot/raster_canvas.hpp"

#include <cairo.h>

#include <cstring>

#include "base/error.hpp"

namespace pym {

namespace {
[[noreturn]] void cairo_fail(cairo_status_t st) { fail(std::string("cairo: ") + cairo_status_to_string(st)); }
}  // namespace

RasterCanvas::RasterCanvas(int width, int height) : width_(width), height_(height) {
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  const cairo_status_t st = cairo_surface_status(surface_);
  if (st != CAIRO_STATUS_SUCCESS) {
    // The destructor does not run when a constructor throws, so each failure path releases what
    // was made so far. Cairo returns an error object rather than null, and that may be destroyed
    // too.
    cairo_surface_destroy(surface_);
    cairo_fail(st);
  }
  cr_ = cairo_create(surface_);
  if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) {
    const cairo_status_t s = cairo_status(cr_);
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
    cairo_fail(s);
  }
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER);
  cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
}

RasterCanvas::~RasterCanvas() {
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

// A cairo context keeps its first error and ignores later drawing, so one check at the end of a
// method covers the calls before it.
void RasterCanvas::check() const {
  const cairo_status_t st = cairo_status(cr_);
  if (st != CAIRO_STATUS_SUCCESS) cairo_fail(st);
}

void RasterCanvas::set_color(Rgb c, double opacity) {
  cairo_set_source_rgba(cr_, c.r / 255.0, c.g / 255.0, c.b / 255.0, opacity);
}

void RasterCanvas::fill_rect(const PixelRect& r, Rgb color, double opacity) {
  set_color(color, opacity);
  // x1 and y1 are exclusive: x0 = 2 and x1 = 5 cover columns 2, 3 and 4.
  cairo_rectangle(cr_, r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0);
  cairo_fill(cr_);
  check();
}

void RasterCanvas::fill_polygon(std::span<const Pixel> points, Rgb color) {
  if (points.size() < 3) return;
  set_color(color);
  // Pixel centres: a vertex at column x covers the pixel x.
  cairo_move_to(cr_, points[0][0] + 0.5, points[0][1] + 0.5);
  for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(cr_, points[i][0] + 0.5, points[i][1] + 0.5);
  cairo_close_path(cr_);
  cairo_fill(cr_);
  check();
}

void RasterCanvas::polyline(std::span<const Pixel> points, Rgb color, int stroke_width, double opacity,
                            LineEnd end) {
  if (points.size() < 2 || stroke_width <= 0) return;
  set_color(color, opacity);
  cairo_set_line_width(cr_, stroke_width);
  // Odd widths sit on pixel centres and cover both end pixels, as a raster line does.
  const bool odd = stroke_width % 2;
  // A line of width 1 at column 4 is centred on 4.5 and fills 4 to 5 exactly; one of width 2 stays
  // on 4 and fills 3 to 5.
  const double shift = odd ? 0.5 : 0.0;
  // From column 2 to 5 at width 1, a butt cap would cover 2.5 to 5.5; the square cap adds half a
  // width at each end, giving 2 to 6. The cap is set on each call because the context remembers
  // the last one.
  cairo_set_line_cap(cr_, odd && end == LineEnd::Covered ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT);
  cairo_move_to(cr_, points[0][0] + shift, points[0][1] + shift);
  for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(cr_, points[i][0] + shift, points[i][1] + shift);
  cairo_stroke(cr_);
  check();
}

void RasterCanvas::fill_circle(Pixel centre, int radius, Rgb color) {
  set_color(color);
  // Text leaves a current point behind, and cairo_arc would join it to the circle with a line.
  cairo_new_path(cr_);
  cairo_arc(cr_, centre[0] + 0.5, centre[1] + 0.5, radius, 0.0, 6.283185307179586);
  cairo_fill(cr_);
  check();
}

void RasterCanvas::text(std::string_view text, Pixel at, const TextStyle& style) {
  const std::string s = drawable_text(text);
  // The filtered string is both measured and drawn, so the placement matches the glyphs shown.
  const TextExtent e = measure_text(s, style.size);
  const TextOrigin o = text_origin(e, at, style);
  set_color(style.color);
  cairo_set_font_size(cr_, style.size);
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
  cairo_save(cr_);
  // Moving the origin before rotating turns the text about its own start. With y pointing down,
  // the negative quarter turn makes it read upward.
  cairo_translate(cr_, o.x, o.y);
  if (style.upward) cairo_rotate(cr_, -1.5707963267948966);
  cairo_move_to(cr_, 0, 0);
  cairo_show_text(cr_, s.c_str());
  cairo_restore(cr_);
  // The antialias mode was changed before cairo_save, so the restore does not bring back the
  // constructor's setting that shapes rely on.
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  check();
}

std::uint32_t RasterCanvas::pixel(int x, int y) {
  // Cairo may hold pending drawing, so it must be flushed before the memory is read directly. x
  // and y must lie inside the image.
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  std::uint32_t v;
  std::memcpy(&v, data + static_cast<std::ptrdiff_t>(y) * stride + x * 4, 4);
  return v & 0xffffffu;
}

// The pointer refers to the surface's own memory: it lasts no longer than the canvas, and it must
// be fetched again after drawing so that the flush is repeated.
const std::uint32_t* RasterCanvas::row(int y) {
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  return reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(surface_));
}

std::string RasterCanvas::png() const {
  cairo_surface_flush(surface_);
  std::string out;
  auto write = [](void* closure, const unsigned char* data, unsigned int length) -> cairo_status_t {
    // An exception must not pass through cairo's C frames, so it is turned into a status that
    // cairo returns to the caller below.
    try {
      static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
      return CAIRO_STATUS_SUCCESS;
    } catch (...) {
      return CAIRO_STATUS_NO_MEMORY;
    }
  };
  const cairo_status_t st = cairo_surface_write_to_png_stream(surface_, write, &out);
  if (st != CAIRO_STATUS_SUCCESS) cairo_fail(st);
  return out;
}

}  // namespace pym
