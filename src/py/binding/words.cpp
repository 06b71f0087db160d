#include "py/binding/words.hpp"

#include "py/binding/convert.hpp"

namespace pym::py {

namespace {

// Decodes one UTF-8 scalar at s[i]; returns its length (1 for a stray byte).
std::size_t utf8_at(const std::string& s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  if (i + n > s.size()) n = 1;
  cp = n == 1 ? b : (b & (0x7f >> n));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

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

std::string trim_white_space(const std::string& s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    char32_t c;
    std::size_t n = utf8_at(s, begin, c);
    if (!is_white_space(c)) break;
    begin += n;
  }
  // Scan forward, remembering where the last non-blank scalar ends.
  std::size_t last = begin;
  for (std::size_t i = begin; i < end;) {
    char32_t c;
    std::size_t n = utf8_at(s, i, c);
    i += n;
    if (!is_white_space(c)) last = i;
  }
  return s.substr(begin, last - begin);
}

}  // namespace pym::py
