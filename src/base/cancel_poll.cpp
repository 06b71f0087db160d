#include "base/cancel_poll.hpp"

namespace pym {

namespace detail {

thread_local constinit CancelPoll cancel_poll{};

namespace {
// Time between two checks: a stop is seen well within a tenth of a second.
constexpr auto kInterval = std::chrono::milliseconds(10);
}  // namespace

void poll_cancel_now(CancelPoll& poll) {
  const auto now = std::chrono::steady_clock::now();
  if (now - poll.last < kInterval) return;
  poll.last = now;
  (*poll.check)();
}

}  // namespace detail

CancelScope::CancelScope(const CancelCheck& check) noexcept : saved_(detail::cancel_poll) {
  detail::cancel_poll = detail::CancelPoll{&check, 0, std::chrono::steady_clock::now()};
}

CancelScope::~CancelScope() { detail::cancel_poll = saved_; }

}  // namespace pym
