// Option words: short texts matched, trimmed and case-folded, against a table of words; a text
// outside the table is refused with the accepted words listed.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "py/binding/errors.hpp"

namespace pym::py {

struct Word {
  std::string_view text;
  std::uint8_t value;
};

// Reads the object as text, trims it and matches it against the words in order; ValueError
// "unknown <kind> '<text>' (expected a|b|c)" with the canonical words otherwise.
std::uint8_t parse_word(PyObject* o, const char* kind, std::initializer_list<Word> words,
                        std::initializer_list<std::string_view> canonical);

// Trims every Unicode White_Space character at both ends of a UTF-8 text.
std::string trim_white_space(const std::string& s);
// ASCII letters folded to lower case.
std::string fold_case(std::string s);
bool equal_folded(std::string_view a, std::string_view b);

}  // namespace pym::py
