// UTF-8 text: strict validation, decoding one scalar, and the characters of the Unicode
// White_Space property (finding them, trimming them). Shared by option words, captions, the
// gmsh reader, VTK array names and the archive's strings.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace pym {

// The first fault of a text that is not strict UTF-8: the length of its valid prefix and the
// length of the bad sequence there (none when the text ends inside a character).
struct Utf8Fault {
  std::size_t valid_up_to;
  std::optional<std::size_t> error_len;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<Utf8Fault> utf8_fault(std::string_view s);
inline bool valid_utf8(std::string_view s) { return !utf8_fault(s); }

// The scalar at s[i], its byte length in `len`. A byte that starts no complete sequence is
// returned as itself, of length 1.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len);

bool is_white_space(char32_t c);
// The byte length of a White_Space character at s[i] that is not ASCII, 0 when there is none.
std::size_t wide_white_space_at(std::string_view s, std::size_t i);
// The byte length of the White_Space character at s[i], 0 when there is none.
inline std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return ((c >= 9 && c <= 13) || c == 32) ? 1 : 0;
  return wide_white_space_at(s, i);
}
// The text without White_Space characters at both ends.
std::string_view trim_white_space(std::string_view s);

}  // namespace pym
