/*
 * Builds the user-facing text of an error from its kind, with a prefix, a fixed sentence or the
 * stored text alone, and formats the index message that callers can pass on as such text.
 */
#include "base/error.hpp"

namespace pym {

std::string Error::display() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Serialization: return "serialization error: " + text_;
    case Kind::Interrupted: return "computation interrupted";
    case Kind::SubmeshSealed:
      return "submesh is sealed: it is already used by a finite-element space, field or matrix and can no "
             "longer be modified";
    case Kind::Message: return text_;
  }
  return text_;
}

std::string out_of_bounds(std::size_t i, std::size_t len) {
  return "index " + std::to_string(i) + " out of bounds (len=" + std::to_string(len) + ")";
}

}  // namespace pym
