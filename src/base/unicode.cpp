#include "base/unicode.hpp"

#include <cstddef>

namespace pym {

namespace {

// Decodes one UTF-8 scalar at s[i]; returns its length (1 for a stray byte).
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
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

}  // namespace

std::string trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  const std::size_t end = s.size();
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
  return std::string(s.substr(begin, last - begin));
}

}  // namespace pym
