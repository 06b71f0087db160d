// Work nobody waits for, done on a thread of its own: freeing hundreds of megabytes, or the last
// close of a large file, takes a while that a caller reporting a result or a stop should not wait.
#pragma once
#include <thread>
#include <utility>

namespace pym {

// Destroys `value` on a thread of its own (here, when no thread can be had). The value must own
// what it frees: nothing else may use it.
template <class T>
void free_apart(T&& value) noexcept {
  try {
    std::thread([kept = std::move(value)] {}).detach();
  } catch (...) {
  }
}

}  // namespace pym
