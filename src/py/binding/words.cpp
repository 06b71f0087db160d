#include "py/binding/words.hpp"

#include "base/unicode.hpp"
#include "py/binding/convert.hpp"

namespace pym::py {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string fold_case(std::string s) {
  for (char& c : s) c = fold(c);
  return s;
}

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::uint8_t parse_word(PyObject* o, const char* kind, std::initializer_list<Word> words,
                        std::initializer_list<std::string_view> canonical) {
  const std::string text = trim_white_space(to_text(o));
  for (const Word& w : words)
    if (equal_folded(text, w.text)) return w.value;
  std::string m = std::string("unknown ") + kind + " '" + text + "' (expected ";
  bool first = true;
  for (std::string_view c : canonical) {
    if (!first) m += '|';
    m += c;
    first = false;
  }
  m += ')';
  value_error(m);
}

std::string trim_white_space(const std::string& s) { return pym::trim_white_space(std::string_view(s)); }

}  // namespace pym::py
