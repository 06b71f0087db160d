// Warnings: written whole to standard error, unbuffered, so they reach the terminal in order with
// Python's own output.
#pragma once
#include <string_view>

#include "base/cancel.hpp"

namespace pym {

// Writes `text` to file descriptor 2, retrying short and interrupted writes; a failed write is
// dropped. While the write waits (standard error a full pipe, a stopped terminal), `cancel` is
// called between tries, so an interrupt ends the wait with its exception.
void write_warning(std::string_view text, const CancelCheck& cancel = {});

}  // namespace pym
