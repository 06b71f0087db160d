// A cancellation check that long operations call between their stages.
// It returns normally, or throws (Error::interrupted() when the user asked to stop).
#pragma once

namespace pym {

class CancelCheck {
 public:
  using Fn = void (*)(void*);
  CancelCheck() = default;
  CancelCheck(Fn fn, void* ctx) : fn_(fn), ctx_(ctx) {}
  void operator()() const {
    if (fn_) fn_(ctx_);
  }

 private:
  Fn fn_ = nullptr;
  void* ctx_ = nullptr;
};

}  // namespace pym
