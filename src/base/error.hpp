// The library-wide error: what a core operation reports when it cannot do its job.
#pragma once
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace pym {

class Error {
 public:
  enum class Kind : unsigned char { Io = 0, Serialization = 1, Interrupted = 2, SubmeshSealed = 3, Message = 4 };

  static Error io(std::string text) { return Error(Kind::Io, std::move(text)); }
  static Error serialization(std::string text) { return Error(Kind::Serialization, std::move(text)); }
  static Error interrupted() { return Error(Kind::Interrupted, {}); }
  static Error submesh_sealed() { return Error(Kind::SubmeshSealed, {}); }
  static Error message(std::string text) { return Error(Kind::Message, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // The text shown to the user.
  std::string display() const;

 private:
  Error(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// Core operations throw Error; the Python boundary turns it into an exception.
[[noreturn]] inline void fail(std::string text) { throw Error::message(std::move(text)); }

// "index <i> out of bounds (len=<len>)"
std::string out_of_bounds(std::size_t i, std::size_t len);

// A broken internal invariant. Reaches Python as a PanicException, never as a crash.
class Panic : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] inline void panic(const std::string& text) { throw Panic(text); }

#define PYM_ASSERT(cond, text)          \
  do {                                  \
    if (!(cond)) ::pym::panic(text);    \
  } while (0)

}  // namespace pym
