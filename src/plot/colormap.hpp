// The colour scales of field pictures and the colour of a value between two bounds.
#pragma once
#include <cstdint>

#include "base/option_words.hpp"
#include "containers/submesh.hpp"

namespace pym {

enum class Colormap : std::uint8_t { Viridis = 0, Jet = 1, Coolwarm = 2, Hot = 3, Gray = 4 };
inline constexpr auto kColormapWords = option_words<Colormap>(
    "colormap",
    {{"viridis", Colormap::Viridis}, {"jet", Colormap::Jet}, {"coolwarm", Colormap::Coolwarm},
     {"hot", Colormap::Hot}, {"gray", Colormap::Gray}, {"jet-lite", Colormap::Jet}, {"jetlite", Colormap::Jet},
     {"cool-warm", Colormap::Coolwarm}, {"cool_warm", Colormap::Coolwarm}, {"rdbu", Colormap::Coolwarm},
     {"grey", Colormap::Gray}, {"grayscale", Colormap::Gray}, {"greyscale", Colormap::Gray}},
    {"viridis", "jet", "coolwarm", "hot", "gray"});

// t = (value - vmin) / (vmax - vmin) clamped to [0, 1], the middle (0.5) unless vmin < vmax; a NaN
// value gives the last colour of the tabled scales and black on Jet and Gray.
Rgb colormap_color(Colormap scale, double value, double vmin, double vmax);

}  // namespace pym
