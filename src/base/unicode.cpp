/*
 * Checks UTF-8 strictly, decodes single characters leniently, and builds white-space trimming on
 * the lenient decoder. The validator reports where the valid prefix ends, while the decoder never
 * fails: it hands a stray byte back as a one-byte character. Trimming therefore works on text that
 * was never validated.
 */
#include "base/unicode.hpp"

#include <cstdint>
#include <cstring>

namespace pym {

std::optional<Utf8Fault> utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      // Copied through memcpy because the address may be unaligned. A byte with its top bit set
      // stops the fast skip, and the code below then locates it.
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width;
    unsigned lo = 0x80, hi = 0xbf;  // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      width = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      width = 3;
      // Narrowing the second byte excludes overlong forms (e0, f0), surrogates (ed) and values
      // above U+10FFFF (f4).
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      width = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      const unsigned b = p[i + k];
      // The k bytes before the offending one form the bad sequence: e2 82 41 gives an error length
      // of 2, and 41 is left out of it.
      if (k == 1 ? (b < lo || b > hi) : (b & 0xc0) != 0x80) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

// The index must lie inside the text, since s[i] is read unchecked; the following bytes are
// bounds-checked.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned c = p[i];
  auto cont = [&](std::size_t k) { return i + k < s.size() && (p[i + k] & 0xc0) == 0x80; };
  if (c >= 0xc0 && c < 0xe0 && cont(1)) {
    len = 2;
    return static_cast<char32_t>(((c & 0x1f) << 6) | (p[i + 1] & 0x3f));
  }
  if (c >= 0xe0 && c < 0xf0 && cont(1) && cont(2)) {
    len = 3;
    return static_cast<char32_t>(((c & 0x0f) << 12) | ((p[i + 1] & 0x3f) << 6) | (p[i + 2] & 0x3f));
  }
  if (c >= 0xf0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return static_cast<char32_t>(((c & 0x07) << 18) | ((p[i + 1] & 0x3f) << 12) | ((p[i + 2] & 0x3f) << 6) |
                                 (p[i + 3] & 0x3f));
  }
  len = 1;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::size_t wide_white_space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // Every White_Space character above ASCII starts with one of these bytes.
  if (c != 0xc2 && c != 0xe1 && c != 0xe2 && c != 0xe3) return 0;
  std::size_t len;
  return is_white_space(decode_utf8_at(s, i, len)) ? len : 0;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t a = 0;
  while (a < s.size()) {
    const std::size_t k = white_space_at(s, a);
    if (k == 0) break;
    a += k;
  }
  s.remove_prefix(a);
  while (!s.empty()) {
    if (static_cast<unsigned char>(s.back()) < 0x80) {
      if (white_space_at(s, s.size() - 1) == 0) break;
      s.remove_suffix(1);
      continue;
    }
    // The start of the last character: at most three continuation bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    // The character must end exactly where the text ends: in c2 a0 80 the space covers 2 of the 3
    // bytes, so trimming stops.
    if (white_space_at(s, start) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace pym
