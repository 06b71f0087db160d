// Warnings: written whole to standard error, unbuffered, so they reach the terminal in order with
// Python's own output; through the writer the module sets (sys.stderr as Python sees it) when it
// takes them.
#pragma once
#include <string_view>

#include "base/cancel.hpp"

namespace pym {

// Hands `text` to the writer set below; when it does not take it, writes it to file descriptor 2,
// retrying short and interrupted writes; a failed write is
// dropped. While the write waits (standard error a full pipe, a stopped terminal), `cancel` is
// called between tries, so an interrupt ends the wait with its exception. Each try runs through
// the wait set below. Called on the thread that may call `cancel`, holding no container lock.
void write_warning(std::string_view text, const CancelCheck& cancel = {});

// How a warning's tries run: wait(step, arg) runs step(arg), which may block, and says whether
// waiting is still of use. The module sets one that releases the interpreter lock around the step
// and gives up once the main thread has ended; unset, a try runs in place.
using WarningWait = bool (*)(void (*step)(void*), void* arg);
void set_warning_wait(WarningWait wait);

// Where warnings go first: writer(text, cancel) writes the whole text and returns true, or returns
// false to leave it to file descriptor 2. Unset, every warning goes to file descriptor 2.
using WarningWriter = bool (*)(std::string_view text, const CancelCheck& cancel);
void set_warning_writer(WarningWriter writer);

}  // namespace pym
