/*
 * Keeps one scope pointer per thread and kind, null until an InstallScope sets it, and turns a
 * finished WriteScope into records in deposit order.
 */
#include "archive/scope.hpp"

namespace pym::archive {

template <>
WriteScope*& installed_scope<WriteScope>() {
  thread_local WriteScope* slot = nullptr;
  return slot;
}

template <>
ReadScope*& installed_scope<ReadScope>() {
  thread_local ReadScope* slot = nullptr;
  return slot;
}

std::vector<Record> WriteScope::take_records() {
  std::vector<Record> out;
  out.reserve(order_.size());
  for (std::uint32_t n : order_) {
    Slot& s = slots_[n];
    PYM_ASSERT(s.deposited, "archive: a listed record was never deposited");
    out.push_back({n, s.tag, std::move(s.payload)});
  }
  // order_ lists finished slots only, so an object still being encoded is caught here.
  for (const Slot& s : slots_) PYM_ASSERT(s.deposited, "archive: a record is still pending");
  slots_.clear();
  order_.clear();
  seen_.clear();
  return out;
}

}  // namespace pym::archive
