/*
 * Joins the canonical words with '|' into the message for an unknown option word and raises it as
 * a ValueError.
 */
#include "py/binding/words.hpp"

namespace pym::py {

void refuse_word(std::string_view kind, const std::string& text, std::span<const std::string_view> canonical) {
  std::string m = "unknown " + std::string(kind) + " '" + text + "' (expected ";
  bool first = true;
  for (std::string_view c : canonical) {
    if (!first) m += '|';
    m += c;
    first = false;
  }
  m += ')';
  value_error(m);
}

}  // namespace pym::py
