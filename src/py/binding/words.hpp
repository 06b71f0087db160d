// Option words: short texts matched, trimmed and case-folded, against a table of words; a text
// outside the table is refused with the accepted words listed. The tables of the core's
// enumerations live beside them (base/option_words.hpp); these read them.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "base/option_words.hpp"
#include "base/unicode.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/errors.hpp"

namespace pym::py {

// ValueError "unknown <kind> '<text>' (expected a|b|c)" with the canonical words.
[[noreturn]] void refuse_word(std::string_view kind, const std::string& text,
                              std::span<const std::string_view> canonical);

// Reads the object as text, trims it and matches it against the table's words in order;
// refuse_word otherwise.
template <class E, std::size_t N, std::size_t C>
E parse_word(PyObject* o, const OptionWords<E, N, C>& table) {
  const std::string text = to_text(o);
  const std::string word(trim_white_space(text));
  if (const auto value = find_word(table, word)) return *value;
  refuse_word(table.kind, word, table.canonical);
}

}  // namespace pym::py
