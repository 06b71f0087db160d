// Option words: short texts matched, trimmed and case-folded, against a table of words; a text
// outside the table is refused with the accepted words listed. The tables of the core's
// enumerations live beside them (base/option_words.hpp); these read them.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "base/option_words.hpp"
#include "py/binding/errors.hpp"

namespace pym::py {

// The object as text, trimmed: what a word table is matched against.
std::string word_text(PyObject* o);
// ValueError "unknown <kind> '<text>' (expected a|b|c)" with the canonical words.
[[noreturn]] void refuse_word(std::string_view kind, const std::string& text,
                              std::span<const std::string_view> canonical);

// Reads the object as text, trims it and matches it against the table's words in order;
// refuse_word otherwise.
template <class E, std::size_t N, std::size_t C>
E parse_word(PyObject* o, const OptionWords<E, N, C>& table) {
  const std::string text = word_text(o);
  if (const auto value = find_word(table, text)) return *value;
  refuse_word(table.kind, text, table.canonical);
}

// Trims every Unicode White_Space character at both ends of a UTF-8 text.
std::string trim_white_space(const std::string& s);
// ASCII letters folded to lower case.
std::string fold_case(std::string s);

}  // namespace pym::py
