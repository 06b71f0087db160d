// Ctrl-C inside parallel loops. An operation opens a CancelScope on the calling thread (the one
// holding the interpreter lock) with its CancelCheck; the loops it runs call poll_cancel() between
// items, on whatever thread runs them. On the scope's own thread the check runs every few
// milliseconds and may throw (Error::interrupted()), which the loop keeps as its failure and which
// stops its other runs; on every other thread, and with no scope open, a poll is a thread-local
// read. The loops must run the calling thread's own part (base/parallel.hpp does), so that the
// thread able to ask the interpreter keeps polling while the work lasts.
#pragma once
#include <chrono>
#include <cstdint>

#include "base/cancel.hpp"

namespace pym {

namespace detail {
struct CancelPoll {
  const CancelCheck* check = nullptr;
  std::uint32_t count = 0;
  std::chrono::steady_clock::time_point last{};
};
extern thread_local constinit CancelPoll cancel_poll;
// The check, when the last one ran long enough ago.
void poll_cancel_now(CancelPoll& poll);
}  // namespace detail

// Makes `check` the one poll_cancel() runs on this thread until the scope ends (scopes nest; the
// check must outlive the scope).
class CancelScope {
 public:
  explicit CancelScope(const CancelCheck& check) noexcept;
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  detail::CancelPoll saved_;
};

// Between the steps of an operation: the check of the scope open on this thread, unless the last
// one ran a few milliseconds ago; nothing on a thread without a scope.
inline void poll_cancel_step() {
  detail::CancelPoll& poll = detail::cancel_poll;
  if (poll.check != nullptr) detail::poll_cancel_now(poll);
}

// Between the items of a loop: poll_cancel_step every 32 calls.
inline void poll_cancel() {
  detail::CancelPoll& poll = detail::cancel_poll;
  if (poll.check == nullptr || (++poll.count & 31u) != 0) return;
  detail::poll_cancel_now(poll);
}

// poll_cancel for the items of one run of a loop, the thread's scope looked up once.
class CancelPoller {
 public:
  CancelPoller() noexcept : poll_(detail::cancel_poll.check != nullptr ? &detail::cancel_poll : nullptr) {}
  void operator()() const {
    if (poll_ == nullptr || (++poll_->count & 31u) != 0) return;
    detail::poll_cancel_now(*poll_);
  }

 private:
  detail::CancelPoll* poll_;
};

}  // namespace pym
