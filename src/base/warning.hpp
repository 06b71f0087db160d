// Warnings: written whole to standard error, unbuffered, so they reach the terminal in order with
// Python's own output.
#pragma once
#include <string_view>

namespace pym {

// Writes `text` to file descriptor 2, retrying short writes; a failed write is dropped.
void write_warning(std::string_view text) noexcept;

}  // namespace pym
