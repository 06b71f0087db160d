/*
 * Writes drawing calls as SVG elements appended to one string, then optionally shrinks the
 * finished text. The constructor opens the root, each drawing call adds a complete element in
 * painting order, and finish closes the root and gives the string away, so it must come last.
 * compact_svg works purely on text and relies on the exact attribute spelling the canvas writes,
 * so the two must change together.
 */
#include "plot/svg_canvas.hpp"

#include <array>

namespace pym {

namespace {

void append_int(std::string& out, int v) { out += std::to_string(v); }

// The high four bits of each channel come first, so (0, 128, 255) becomes #0080FF.
void append_color(std::string& out, Rgb c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '#';
  for (std::uint8_t v : {c.r, c.g, c.b}) {
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
}

// Works character by character, so the ampersand of an entity just written is not escaped again.
// Escaping quotes and angle brackets also keeps labels from matching the attribute and tag
// searches in compact_svg.
void append_escaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += ch;
    }
  }
}

// Every occurrence of `from` replaced by `to`, in one pass.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  // The scan resumes after the match in the source text, so inserted text is not searched again.
  // `from` must not be empty, or the position would never advance.
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

// Counts matches that do not overlap; `what` must not be empty, for the same reason as in
// replace_all.
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size()) ++n;
  return n;
}

// opacity="<v>" with a leading blank, v in [0, 1] to two decimals.
void append_opacity(std::string& out, double opacity) {
  // Clamps and rounds to hundredths: 0.456 gives 46 and prints 0.46, 0.5 prints 0.5 without a
  // trailing zero, and 0.996 rounds to 100 and prints 1. NaN fails both comparisons and counts as
  // 0.
  const int hundredths = opacity >= 1.0 ? 100 : opacity > 0.0 ? static_cast<int>(opacity * 100.0 + 0.5) : 0;
  out += " opacity=\"";
  if (hundredths == 100) {
    out += '1';
  } else {
    out += "0.";
    out += static_cast<char>('0' + hundredths / 10);
    if (hundredths % 10) out += static_cast<char>('0' + hundredths % 10);
  }
  out += '"';
}

// The leading blank belongs to the attribute, so removing the match leaves no double blank, and
// the closing quote keeps width 1 from matching width 12.
std::string width_attribute(char w) { return std::string(" stroke-width=\"") + w + "\""; }

}  // namespace

SvgCanvas::SvgCanvas(int width, int height) : width_(width), height_(height) {
  doc_ = "<svg width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
         std::to_string(width) + " " + std::to_string(height) + "\" xmlns=\"http://www.w3.org/2000/svg\">\n";
}

// Adds only the attribute with its leading blank; the caller has the tag open and must close it.
void SvgCanvas::points(std::span<const Pixel> pts) {
  doc_ += " points=\"";
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (i) doc_ += ' ';
    append_int(doc_, pts[i][0]);
    doc_ += ',';
    append_int(doc_, pts[i][1]);
  }
  doc_ += '"';
}

void SvgCanvas::fill_rect(const PixelRect& r, Rgb color, double opacity) {
  doc_ += "<rect x=\"";
  append_int(doc_, r.x0);
  doc_ += "\" y=\"";
  append_int(doc_, r.y0);
  doc_ += "\" width=\"";
  // x1 and y1 are edges, not sizes: x0 = 10 and x1 = 30 give a width of 20.
  append_int(doc_, r.x1 - r.x0);
  doc_ += "\" height=\"";
  append_int(doc_, r.y1 - r.y0);
  doc_ += '"';
  append_opacity(doc_, opacity);
  doc_ += " fill=\"";
  append_color(doc_, color);
  doc_ += "\" stroke=\"none\"/>\n";
}

void SvgCanvas::fill_polygon(std::span<const Pixel> pts, Rgb color) {
  if (pts.size() < 3) return;
  doc_ += "<polygon opacity=\"1\" fill=\"";
  append_color(doc_, color);
  doc_ += '"';
  points(pts);
  doc_ += "/>\n";
}

void SvgCanvas::polyline(std::span<const Pixel> pts, Rgb color, int stroke_width, double opacity, LineEnd) {
  // Fewer than two points or a width of zero or less writes no element. The line end is accepted
  // for the interface but does not change the output.
  if (pts.size() < 2 || stroke_width <= 0) return;
  doc_ += "<polyline fill=\"none\"";
  append_opacity(doc_, opacity);
  doc_ += " stroke=\"";
  append_color(doc_, color);
  doc_ += "\" stroke-width=\"";
  append_int(doc_, stroke_width);
  doc_ += '"';
  points(pts);
  doc_ += "/>\n";
}

void SvgCanvas::fill_circle(Pixel centre, int radius, Rgb color) {
  doc_ += "<circle cx=\"";
  append_int(doc_, centre[0]);
  doc_ += "\" cy=\"";
  append_int(doc_, centre[1]);
  doc_ += "\" r=\"";
  append_int(doc_, radius);
  doc_ += "\" opacity=\"1\" fill=\"";
  append_color(doc_, color);
  doc_ += "\" stroke=\"none\"/>\n";
}

void SvgCanvas::text(std::string_view text, Pixel at, const TextStyle& style) {
  // The string that is measured is also the one written, so the origin fits the text shown.
  const std::string s = drawable_text(text);
  const TextExtent e = measure_text(s, style.size);
  const TextOrigin o = text_origin(e, at, style);
  doc_ += "<text x=\"";
  append_int(doc_, o.x);
  doc_ += "\" y=\"";
  append_int(doc_, o.y);
  doc_ += '"';
  if (style.upward) {
    // Turns about the text's own origin, so that point stays in place while the text runs upwards.
    doc_ += " transform=\"rotate(-90 ";
    append_int(doc_, o.x);
    doc_ += ' ';
    append_int(doc_, o.y);
    doc_ += ")\"";
  }
  doc_ += " font-family=\"sans-serif\" font-size=\"";
  append_int(doc_, to_pixel(style.size));
  doc_ += "\" opacity=\"1\" fill=\"";
  append_color(doc_, style.color);
  doc_ += "\">";
  append_escaped(doc_, s);
  doc_ += "</text>\n";
}

std::string SvgCanvas::finish() {
  doc_ += "</svg>\n";
  // Moves the buffer out, so the canvas must not be drawn on or finished again.
  return std::move(doc_);
}

std::string compact_svg(std::string_view svg) {
  // Full opacity is the SVG default, so dropping it does not change the picture.
  std::string text = replace_all(svg, " opacity=\"1\"", "");
  // Polylines can inherit fill none from the root added below; the canvas's other elements write
  // their own fill.
  text = replace_all(text, "<polyline fill=\"none\" ", "<polyline ");
  // A stroked element without a width gets width 1 before its end mark.
  {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('>');
      const std::string_view piece = end == std::string_view::npos ? rest : rest.substr(0, end + 1);
      rest.remove_prefix(piece.size());
      const std::string_view mark = piece.ends_with("/>") ? "/>" : ">";
      const std::size_t at = piece.rfind(mark);
      // An element stroked with a colour but no width relies on the default of 1. It must say so
      // explicitly, or it would inherit the root's width instead.
      if (at != std::string_view::npos && piece.find("stroke=\"#") != std::string_view::npos &&
          piece.find("stroke-width=") == std::string_view::npos) {
        out.append(piece.substr(0, at));
        out.append(width_attribute('1'));
        out.append(piece.substr(at));
      } else {
        out.append(piece);
      }
    }
    text = std::move(out);
  }
  char common = '2';
  std::size_t best = 0;
  for (char w : {'0', '1', '2'}) {
    const std::size_t n = count_of(text, width_attribute(w));
    // Widths are tried in ascending order and >= lets a later one win a tie: one line each of
    // width 1 and 2 selects 2. With no widths at all the result is also 2.
    if (n >= best) {
      best = n;
      common = w;
    }
  }
  text = replace_all(text, width_attribute(common), "");
  const std::size_t root = text.find("<svg ");
  if (root == std::string::npos) return text;
  return text.substr(0, root) + "<svg fill=\"none\" stroke-width=\"" + common + "\" " + text.substr(root + 5);
}

}  // namespace pym
