// Arithmetic on finite values that took a result past the largest double: the error Python sees
// as OverflowError, with the text naming the operation and the position.
#pragma once
#include <string>
#include <utility>

#include "base/error.hpp"

namespace pym {

class Overflow : public Error {
 public:
  explicit Overflow(std::string text) : Error(Error::message(std::move(text))) {}
};

[[noreturn]] inline void fail_overflow(std::string text) { throw Overflow(std::move(text)); }

}  // namespace pym
