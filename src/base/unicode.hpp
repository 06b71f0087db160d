// Small UTF-8 helpers shared by option words and picture captions.
#pragma once
#include <string>
#include <string_view>

namespace pym {

// The text without the characters of the Unicode White_Space property at both ends.
std::string trim_white_space(std::string_view s);

}  // namespace pym
