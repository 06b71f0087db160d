// Saved pictures: one 800 x 600 frame on white, an optional caption band, written as PNG, SVG or
// gzip-compressed SVG by the path's extension, through a temporary file renamed over the target.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plot/canvas.hpp"

namespace pym {

enum class PlotFileFormat : std::uint8_t { Png = 0, Svg = 1, Svgz = 2 };

// By the extension of the last path component, ASCII case ignored. Fails with
// "viz output path has no extension (expected .png, .svg or .svgz)" or
// "unsupported viz extension: \"<ext>\" (expected .png, .svg or .svgz)".
PlotFileFormat plot_output_format(std::string_view path);

// Draws one frame into a drawing area; throws Error on failure.
using FrameDrawer = std::function<void(Canvas&, const PixelRect&)>;

inline constexpr int kImageWidth = 800;
inline constexpr int kImageHeight = 600;
inline constexpr int kCaptionBand = 40;

// Checks the extension, draws the frame (and the caption when it is not blank) and writes the
// file. Nothing is written unless the whole drawing succeeded; a failed write leaves the target as
// it was. PNG failures read "cairo: <text>", SVG and SVGZ ones are I/O errors.
void save_plot_image(const std::string& path, const std::optional<std::string>& caption, const FrameDrawer& frame);

// A gzip member of `bytes` at level 6: no name, comment or extra field, time 0, OS 255.
std::string gzip(std::string_view bytes);

}  // namespace pym
