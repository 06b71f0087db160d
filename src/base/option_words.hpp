// Option words: the words naming the values of an option enumeration, one table per enumeration
// beside it. A table lists the accepted words in match order (aliases included) and the canonical
// words a refusal lists; the binding reads the same tables.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pym {

template <class E>
struct OptionWord {
  std::string_view text;
  E value;
};

template <class E, std::size_t N, std::size_t C>
struct OptionWords {
  std::string_view kind;  // what a refusal calls the option: "kinematics", "verbosity", …
  std::array<OptionWord<E>, N> words;
  std::array<std::string_view, C> canonical;
};

template <class E, std::size_t N, std::size_t C>
constexpr OptionWords<E, N, C> option_words(std::string_view kind, const OptionWord<E> (&words)[N],
                                            const std::string_view (&canonical)[C]) {
  OptionWords<E, N, C> t{kind, {}, {}};
  for (std::size_t i = 0; i < N; ++i) t.words[i] = words[i];
  for (std::size_t i = 0; i < C; ++i) t.canonical[i] = canonical[i];
  return t;
}

// Equal once ASCII letters are folded to lower case.
constexpr bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// The text with ASCII letters folded to lower case.
inline std::string ascii_lower(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The value of the first word equal to `text` (ASCII case folded), if any.
template <class E, std::size_t N, std::size_t C>
constexpr std::optional<E> find_word(const OptionWords<E, N, C>& table, std::string_view text) {
  for (const OptionWord<E>& w : table.words)
    if (equal_folded(w.text, text)) return w.value;
  return std::nullopt;
}

// The value of the word equal to `text` byte for byte, if any.
template <class E, std::size_t N, std::size_t C>
constexpr std::optional<E> find_word_exact(const OptionWords<E, N, C>& table, std::string_view text) {
  for (const OptionWord<E>& w : table.words)
    if (w.text == text) return w.value;
  return std::nullopt;
}

}  // namespace pym
