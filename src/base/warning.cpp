#include "base/warning.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

namespace pym {
namespace {

constinit std::atomic<WarningWait> warning_wait{nullptr};
constinit std::atomic<WarningWriter> warning_writer{nullptr};

}  // namespace

void set_warning_wait(WarningWait wait) { warning_wait.store(wait); }
void set_warning_writer(WarningWriter writer) { warning_writer.store(writer); }

void write_warning(std::string_view text, const CancelCheck& cancel) {
  if (const WarningWriter writer = warning_writer.load(); writer && writer(text, cancel)) return;
  // A descriptor that does not block is written as is: a full one drops the warning.
  const int flags = ::fcntl(2, F_GETFL);
  if (flags < 0) return;
  const bool blocking = (flags & O_NONBLOCK) == 0;
  // Short waits for room, so an interrupt that came just before a wait is seen within one.
  constexpr int kWaitMs = 100;
  std::size_t done = 0;
  while (done < text.size()) {
    // One wait for room and, when there is some, one write of at most PIPE_BUF bytes: room
    // reported on a pipe takes them without blocking.
    enum class Step { Wrote, Waited, Interrupted, Failed } outcome = Step::Failed;
    auto step = [&] {
      if (blocking) {
        pollfd p{2, POLLOUT, 0};
        const int ready = ::poll(&p, 1, kWaitMs);
        if (ready <= 0) {
          outcome = ready == 0 ? Step::Waited : errno == EINTR ? Step::Interrupted : Step::Failed;
          return;
        }
        if ((p.revents & (POLLERR | POLLNVAL)) != 0) return;
      }
      const std::size_t part = std::min<std::size_t>(text.size() - done, PIPE_BUF);
      const ssize_t w = ::write(2, text.data() + done, part);
      if (w < 0 && errno == EINTR) {
        outcome = Step::Interrupted;
      } else if (w > 0) {
        done += static_cast<std::size_t>(w);
        outcome = Step::Wrote;
      }
    };
    const WarningWait wait = warning_wait.load();
    const bool keep = wait ? wait([](void* p) { (*static_cast<decltype(step)*>(p))(); }, &step) : (step(), true);
    if (outcome == Step::Failed) return;
    if (outcome != Step::Wrote) {
      cancel();
      if (!keep) return;
    }
  }
}

}  // namespace pym
