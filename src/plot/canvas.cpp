#include "plot/canvas.hpp"

#include <cairo.h>

#include <cmath>
#include <limits>
#include <memory>

namespace pym {

int to_pixel(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (r <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(r);
}

std::string drawable_text(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    bool ok = n != 0 && i + n <= s.size();
    char32_t cp = n == 1 ? b : (b & (0x7f >> n));
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xc0) == 0x80;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (ok) {
      const bool xml = cp == 0x9 || cp == 0xa || cp == 0xd || (cp >= 0x20 && cp <= 0xd7ff) ||
                       (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff);
      ok = xml;
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += n == 0 || i + n > s.size() ? 1 : n;
    }
  }
  return out;
}

TextExtent measure_text(std::string_view text, double size) {
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1), &cairo_surface_destroy);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), &cairo_destroy);
  cairo_select_font_face(cr.get(), "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr.get(), size);
  cairo_font_extents_t fe{};
  cairo_font_extents(cr.get(), &fe);
  cairo_text_extents_t te{};
  const std::string s(text);
  cairo_text_extents(cr.get(), s.c_str(), &te);
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return {};
  return {te.x_advance, fe.ascent, fe.descent};
}

TextOrigin text_origin(const TextExtent& e, Pixel at, const TextStyle& style) {
  const double h = e.ascent + e.descent;
  const double box_w = style.upward ? h : e.width, box_h = style.upward ? e.width : h;
  double left = at[0], top = at[1];
  if (style.horizontal == TextAlign::Centre) left -= box_w / 2;
  if (style.horizontal == TextAlign::End) left -= box_w;
  if (style.vertical == TextAlign::Centre) top -= box_h / 2;
  if (style.vertical == TextAlign::End) top -= box_h;
  if (style.upward) return {to_pixel(left + e.ascent), to_pixel(top + box_h)};
  return {to_pixel(left), to_pixel(top + e.ascent)};
}

ChartMap ChartMap::over(const PixelRect& area, int margin, double x_lo, double x_hi, double y_lo, double y_hi) {
  ChartMap m;
  m.x_lo = x_lo;
  m.x_hi = x_hi;
  m.y_lo = y_lo;
  m.y_hi = y_hi;
  m.pixels = {area.x0 + margin, area.y0 + margin, area.x1 - margin, area.y1 - margin};
  return m;
}

Pixel ChartMap::map(double x, double y) const {
  const double fx = (x - x_lo) / (x_hi - x_lo), fy = (y - y_lo) / (y_hi - y_lo);
  return {to_pixel(pixels.x0 + fx * (pixels.x1 - pixels.x0)), to_pixel(pixels.y1 - fy * (pixels.y1 - pixels.y0))};
}

}  // namespace pym
