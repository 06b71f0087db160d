#include "archive/scope.hpp"

namespace pym::archive {

namespace {
thread_local WriteScope* write_slot = nullptr;
thread_local ReadScope* read_slot = nullptr;
}  // namespace

WriteScope* current_write_scope() { return write_slot; }
ReadScope* current_read_scope() { return read_slot; }

InstallWriteScope::InstallWriteScope() { write_slot = &scope_; }
InstallWriteScope::~InstallWriteScope() { write_slot = nullptr; }
InstallReadScope::InstallReadScope() { read_slot = &scope_; }
InstallReadScope::~InstallReadScope() { read_slot = nullptr; }

std::vector<Record> WriteScope::take_records() {
  std::vector<Record> out;
  out.reserve(order_.size());
  for (std::uint32_t n : order_) {
    Slot& s = slots_[n];
    PYM_ASSERT(s.deposited, "archive: a listed record was never deposited");
    out.push_back({n, s.tag, std::move(s.payload)});
  }
  for (const Slot& s : slots_) PYM_ASSERT(s.deposited, "archive: a record is still pending");
  slots_.clear();
  order_.clear();
  seen_.clear();
  return out;
}

}  // namespace pym::archive
