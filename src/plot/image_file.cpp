/*
 * Builds a picture in memory and writes it as the last step. save_plot_image first settles the
 * format, so a bad path fails before drawing starts; PNG then goes through a raster canvas, while
 * both SVG forms share one vector canvas and differ in the gzip pass.
 */
#include "plot/image_file.hpp"

#include <zlib.h>

#include <memory>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "plot/caption.hpp"
#include "plot/raster_canvas.hpp"
#include "plot/svg_canvas.hpp"

namespace pym {

namespace {

constexpr const char* kExpected = " (expected .png, .svg or .svgz)";

// The frame into the whole area, or above the caption band with the caption below.
void draw_picture(Canvas& canvas, const std::optional<std::string>& caption, const FrameDrawer& frame) {
  const PixelRect whole = canvas.whole();
  canvas.fill_rect(whole, Rgb{255, 255, 255});
  if (caption && !trim_white_space(*caption).empty()) {
    // On 800 x 600 the frame gets rows 0 to 560 and the caption the last 40. The max keeps the
    // split at the top edge when the canvas is lower than the band.
    const int split = whole.y0 + std::max(whole.height() - kCaptionBand, 0);
    frame(canvas, PixelRect{whole.x0, whole.y0, whole.x1, split});
    draw_caption(canvas, PixelRect{whole.x0, split, whole.x1, whole.y1}, *caption);
  } else {
    frame(canvas, whole);
  }
}

}  // namespace

PlotFileFormat plot_output_format(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // Looking at the last component alone keeps "run.v2/plot" from having an extension. A name such
  // as ".png" has none either, while "plot." reaches the unsupported message with an empty one.
  if (dot == std::string_view::npos || dot == 0 || name == "..")
    fail(std::string("viz output path has no extension") + kExpected);
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "png") return PlotFileFormat::Png;
  if (ext == "svg") return PlotFileFormat::Svg;
  if (ext == "svgz") return PlotFileFormat::Svgz;
  fail("unsupported viz extension: \"" + ext + "\"" + kExpected);
}

std::string gzip(std::string_view bytes) {
  z_stream z{};
  // The added 16 selects the gzip wrapper, without which deflateSetHeader fails.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw Error::io("zlib: deflateInit2 failed");
  // Set up after a successful init, so deflateEnd runs on the later throws too.
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&z, &deflateEnd);
  gz_header header{};
  header.os = 255;
  if (deflateSetHeader(&z, &header) != Z_OK) throw Error::io("zlib: deflateSetHeader failed");
  std::string out;
  // Room for the worst case, so one deflate call with Z_FINISH can complete.
  out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // avail_in is narrower than size_t on 64-bit platforms; the comparison catches a length that the
  // cast cut short.
  if (bytes.size() != z.avail_in || deflate(&z, Z_FINISH) != Z_STREAM_END) throw Error::io("zlib: deflate failed");
  out.resize(z.total_out);
  return out;
}

void save_plot_image(const std::string& path, const std::optional<std::string>& caption, const FrameDrawer& frame) {
  const PlotFileFormat format = plot_output_format(path);
  if (format == PlotFileFormat::Png) {
    RasterCanvas canvas(kImageWidth, kImageHeight);
    draw_picture(canvas, caption, frame);
    const std::string png = canvas.png();
    try {
      write_file_replacing(path, png);
    } catch (const Error& e) {
      fail(std::string("cairo: ") + e.text());
    }
    return;
  }
  SvgCanvas canvas(kImageWidth, kImageHeight);
  draw_picture(canvas, caption, frame);
  const std::string svg = compact_svg(canvas.finish());
  write_file_replacing(path, format == PlotFileFormat::Svg ? svg : gzip(svg));
}

}  // namespace pym
