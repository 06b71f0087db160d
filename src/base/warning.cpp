#include "base/warning.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace pym {

void write_warning(std::string_view text) noexcept {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(2, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace pym
