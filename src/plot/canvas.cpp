/*
 * Measures, fits and places text, and converts chart coordinates to pixels. Text passes through
 * drawable_text and is then measured by a cairo context kept per thread; the fitting functions
 * repeat that measurement at falling sizes. text_origin and text_box turn an extent and an anchor
 * into positions, and to_pixel does the rounding throughout.
 */
#include "plot/canvas.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace pym {

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The limits are tested before the
// cast because converting an out-of-range double to int is undefined.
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
    // The lead byte gives the sequence length; 0 marks a byte that cannot start a character.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    bool ok = n != 0 && i + n <= s.size();
    // The mask keeps the lead byte's payload bits, and each following byte adds six: C3 A9 gives
    // 0x03, then (0x03 << 6) | 0x29 = 0xE9.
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

namespace {

// One 1 x 1 surface per thread for measuring.
class Measurer {
 public:
  Measurer() { open(); }
  ~Measurer() { close(); }
  Measurer(const Measurer&) = delete;
  Measurer& operator=(const Measurer&) = delete;

  TextExtent measure(const std::string& s, double size) {
    cairo_set_font_size(cr_, size);
    cairo_font_extents_t fe{};
    cairo_font_extents(cr_, &fe);
    cairo_text_extents_t te{};
    // measure_text has already replaced NUL bytes, so c_str() passes the whole text. The width
    // returned is the advance and not the ink, so trailing spaces count.
    cairo_text_extents(cr_, s.c_str(), &te);
    if (cairo_status(cr_) == CAIRO_STATUS_SUCCESS) return {te.x_advance, fe.ascent, fe.descent};
    // A context in error stays so: start a new one for the next text.
    close();
    open();
    return {};
  }

 private:
  void open() {
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cr_ = cairo_create(surface_);
    cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  }
  void close() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

}  // namespace

TextExtent measure_text(std::string_view text, double size) {
  thread_local Measurer measurer;
  return measurer.measure(drawable_text(text), size);
}

double line_height(double size) {
  // Ascent and descent come from the font and not from the text, so an empty string is enough.
  const TextExtent e = measure_text("", size);
  return e.ascent + e.descent;
}

FittedText fit_text(std::string_view text, double size, double max_width, double floor_size) {
  FittedText f{drawable_text(text), size, {}};
  // A floor above the starting size is lowered to it, so one size is still tried. From 12.5 with
  // floor 10 the sizes are 12.5, 11.5 and 10.5.
  const double floor = std::min(size, floor_size);
  for (;; f.size -= 1.0) {
    f.extent = measure_text(f.text, f.size);
    if (f.extent.width <= max_width) return f;
    if (f.size - 1.0 < floor) break;
  }
  // The longest run of whole characters that fits with the ellipsis after it.
  std::vector<std::size_t> ends;  // byte ends of the first 1, 2, ... characters
  // A character ends where the next byte is not a continuation byte: C3 A9 21 gives ends {2, 3}.
  for (std::size_t i = 1; i <= f.text.size(); ++i)
    if (i == f.text.size() || (static_cast<unsigned char>(f.text[i]) & 0xc0) != 0x80) ends.push_back(i);
  const auto cut = [&](std::size_t k) {
    std::string s = f.text.substr(0, k == 0 ? 0 : ends[k - 1]);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s + std::string(kEllipsis);
  };
  // The full length is left out, since the whole text is already known not to fit.
  std::size_t lo = 0, hi = ends.empty() ? 0 : ends.size() - 1;  // cut(lo) is tried last
  while (lo < hi) {
    // Rounding up makes progress certain: with lo = 0 and hi = 1, mid is 1, where rounding down
    // would repeat 0 forever.
    const std::size_t mid = (lo + hi + 1) / 2;
    if (measure_text(cut(mid), f.size).width <= max_width) lo = mid;
    else hi = mid - 1;
  }
  std::string s = cut(lo);
  const TextExtent e = measure_text(s, f.size);
  // The search never measures cut(0), the ellipsis alone, so the result is checked once more.
  if (e.width > max_width) s.clear();
  f.text = std::move(s);
  f.extent = f.text.empty() ? measure_text("", f.size) : e;
  return f;
}

double widest_text(std::span<const std::string> texts, double size) {
  double w = 0.0;
  for (const std::string& t : texts) w = std::max(w, measure_text(t, size).width);
  return w;
}

double common_text_size(std::span<const std::string> texts, double size, double max_width, double floor_size) {
  for (double s = size; s >= floor_size; s -= 1.0)
    if (widest_text(texts, s) <= max_width) return s;
  return std::min(size, floor_size);
}

double fit_texts(std::span<std::string> texts, double size, double max_width, double floor_size) {
  const double s = common_text_size(texts, size, max_width, floor_size);
  // Passing s as both size and floor makes fit_text cut without shrinking, so the texts keep one
  // size.
  for (std::string& t : texts) t = fit_text(t, s, max_width, s).text;
  return s;
}

// For width 40, ascent 10, descent 3, centred on (100, 100), the box starts at (80, 93.5) and the
// origin is (80, 104). Turned upward, the baseline is vertical and starts at the box's bottom:
// (104, 120).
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

TextBox text_box(const TextExtent& e, Pixel at, const TextStyle& style) {
  // Built from the rounded origin, so the box follows the text where it is really drawn.
  const TextOrigin o = text_origin(e, at, style);
  if (style.upward) return {o.x - e.ascent, o.y - e.width, o.x + e.descent, static_cast<double>(o.y)};
  return {static_cast<double>(o.x), o.y - e.ascent, o.x + e.width, o.y + e.descent};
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

// Rows grow downward, so y is subtracted from the bottom: 2.5 in 0 to 10 over rows 0 to 100 gives
// row 75. An empty range divides by zero, and to_pixel turns the NaN or infinity into 0 or an int
// limit.
Pixel ChartMap::map(double x, double y) const {
  const double fx = (x - x_lo) / (x_hi - x_lo), fy = (y - y_lo) / (y_hi - y_lo);
  return {to_pixel(pixels.x0 + fx * (pixels.x1 - pixels.x0)), to_pixel(pixels.y1 - fy * (pixels.y1 - pixels.y0))};
}

}  // namespace pym
