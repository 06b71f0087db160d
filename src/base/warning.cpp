#include "base/warning.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace pym {

void write_warning(std::string_view text, const CancelCheck& cancel) {
  // A descriptor that does not block is written as is: a full one drops the warning.
  const int flags = ::fcntl(2, F_GETFL);
  if (flags < 0) return;
  const bool blocking = (flags & O_NONBLOCK) == 0;
  // Short waits for room, so an interrupt that came just before a wait is seen within one.
  constexpr int kWaitMs = 100;
  std::size_t done = 0;
  while (done < text.size()) {
    if (blocking) {
      pollfd p{2, POLLOUT, 0};
      const int ready = ::poll(&p, 1, kWaitMs);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) {
        cancel();
        continue;
      }
      if ((p.revents & (POLLERR | POLLNVAL)) != 0) return;
    }
    // At most PIPE_BUF bytes a write: room reported on a pipe takes them without blocking.
    const std::size_t part = std::min<std::size_t>(text.size() - done, PIPE_BUF);
    const ssize_t w = ::write(2, text.data() + done, part);
    if (w < 0 && errno == EINTR) {
      cancel();
      continue;
    }
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace pym
