// libFuzzer target: any bytes given to the gmsh import end in a mesh list or a library Error,
// never in a crash, a sanitizer report, a hang or an internal failure.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "exchange/gmsh.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const char> bytes(reinterpret_cast<const char*>(data), size);
  try {
    // Every dimension, so that the refusal of dropped coordinates is fuzzed too.
    const pym::CoordsHandle coords = pym::CoordsHandle::make(pym::Coords::create(static_cast<std::uint8_t>(1 + size % 3)));
    pym::import_gmsh(coords, bytes);
  } catch (const pym::Error&) {
  }
  return 0;
}
