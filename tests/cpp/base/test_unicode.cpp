// Strict UTF-8 and the White_Space characters, as the gmsh reader, the archive, option words and
// VTK names share them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/unicode.hpp"

namespace {

using pym::Utf8Fault;

std::string fault_text(const std::optional<Utf8Fault>& f) {
  if (!f) return "valid";
  return std::to_string(f->valid_up_to) + "/" + (f->error_len ? std::to_string(*f->error_len) : "end");
}

TEST(Unicode, Utf8FaultsWhereTheValidPrefixEnds) {
  struct Case {
    std::string text;
    const char* fault;  // "valid" or "<valid_up_to>/<error_len or end>"
  };
  const Case cases[] = {
      {"", "valid"},
      {"plain ascii, longer than a word", "valid"},
      {"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "valid"},
      {"\x80", "0/1"},             // a continuation byte alone
      {"\xc0\x80", "0/1"},         // overlong forms
      {"\xc1\xbf", "0/1"},
      {"\xe0\x9f\xbf", "0/1"},
      {"\xf0\x8f\xbf\xbf", "0/1"},
      {"\xed\xa0\x80", "0/1"},     // a surrogate
      {"\xf4\x90\x80\x80", "0/1"}, // above U+10FFFF
      {"\xf5\x80\x80\x80", "0/1"},
      {"\xff", "0/1"},
      {"\xe2\x82x", "0/2"},        // a sequence cut by an ASCII byte
      {"\xf0\x9f\x98x", "0/3"},
      {"\xe2\x82", "0/end"},       // a sequence cut by the end
      {"\xf0\x9f\x98", "0/end"},
      // After whole words of ASCII the position still counts every byte.
      {"abcdefghijklmnop\xff", "16/1"},
      {"abcdefghij\xc3\xa9klmnopq\xe2\x82", "19/end"},
      {"abcdefgh\xc3\xa9\xed\xbf\xbf", "10/1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fault_text(pym::utf8_fault(c.text)), c.fault) << testing::PrintToString(c.text);
    EXPECT_EQ(pym::valid_utf8(c.text), std::string(c.fault) == "valid");
  }
}

TEST(Unicode, TrimsEveryWhiteSpaceCharacterAndNoOther) {
  // The 25 characters of the White_Space property.
  const char* blanks[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
                          "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
                          "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
                          "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                          "\xe3\x80\x80"};
  for (const std::string b : blanks) {
    EXPECT_EQ(pym::trim_white_space(b + "a" + b + "b" + b + b), "a" + b + "b") << testing::PrintToString(b);
    EXPECT_EQ(pym::white_space_at(b + "a", 0), b.size());
  }
  // Near misses: zero-width and format characters, the information separators, other
  // characters sharing a first byte with a blank, and a blank's first bytes cut short.
  const char* kept[] = {"\xe2\x80\x8b", "\xe1\xa0\x8e", "\xef\xbb\xbf", "\x1c", "\x1f", "\xc2\xa1",
                        "\xe2\x80\xa7", "\xe3\x80\x81", "\xe2\x80"};
  for (const std::string k : kept) {
    EXPECT_EQ(pym::trim_white_space(" " + k + " "), k) << testing::PrintToString(k);
    EXPECT_EQ(pym::white_space_at(k, 0), 0u);
  }
  EXPECT_EQ(pym::trim_white_space("\xe3\x80\x80 \t"), "");
  EXPECT_EQ(pym::trim_white_space("\xc3\xa9\xe2\x80\x83"), "\xc3\xa9");
}

TEST(Unicode, DecodesOneScalarOrOneStrayByte) {
  struct Case {
    std::string text;
    char32_t scalar;
    std::size_t len;
  };
  const Case cases[] = {{"A", U'A', 1},           {"\xc3\xa9x", 0xe9, 2},  {"\xe2\x80\x8b", 0x200b, 3},
                        {"\xf0\x9f\x98\x80", 0x1f600, 4}, {"\xc3", 0xc3, 1}, {"\xe2\x80x", 0xe2, 1},
                        {"\x85", 0x85, 1}};
  for (const Case& c : cases) {
    std::size_t len = 0;
    EXPECT_EQ(pym::decode_utf8_at(c.text, 0, len), c.scalar) << testing::PrintToString(c.text);
    EXPECT_EQ(len, c.len);
  }
}

}  // namespace
