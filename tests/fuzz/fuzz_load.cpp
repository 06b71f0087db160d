// libFuzzer target: archive bytes from anywhere are decoded, and what loads is written again.
// A damaged archive must end in an Error; anything else (a crash, a sanitizer report, a
// Panic) is a fault.
#include <cstddef>
#include <cstdint>
#include <span>

#include "archive/archive.hpp"
#include "base/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const pym::archive::Roots roots = pym::archive::decode(std::span<const std::uint8_t>(data, size), "fuzz");
    (void)pym::archive::encode(roots);
  } catch (const pym::Error&) {
  }
  return 0;
}
