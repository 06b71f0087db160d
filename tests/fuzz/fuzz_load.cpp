// libFuzzer target: archive bytes from anywhere are decoded, what loads is written again, and
// each loaded matrix is assembled. A damaged archive must end in an Error; anything else (a
// crash, a sanitizer report, a Panic) is a fault.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "archive/archive.hpp"
#include "base/error.hpp"
#include "analysis/scatter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const pym::archive::Roots roots = pym::archive::decode(std::span<const std::uint8_t>(data, size), "fuzz");
    (void)pym::archive::encode(roots);
    for (const auto& [name, root] : roots) {
      if (const auto* m = std::get_if<pym::archive::MatrixRoot>(&root)) {
        try {
          pym::Matrix matrix = m->make();
          pym::assemble(matrix);
        } catch (const pym::Error&) {
        }
      }
    }
  } catch (const pym::Error&) {
  }
  return 0;
}
