/*
 * Turns the option words a Python caller passes into the core's enumeration values. Most parsers
 * hand a table of words and numbers to parse_word, which reads the object as text, trims it,
 * compares it without regard to ASCII case and gives back the number to be cast to the
 * enumeration. Element types go through the core's own name lookup instead, and node orders arrive
 * as a plain string that is folded before comparison. A text that matches nothing ends in a
 * ValueError naming the accepted words.
 */
#include "py/binding/options.hpp"

#include <initializer_list>
#include <string_view>

#include "py/binding/convert.hpp"

namespace pym::py {

namespace {

// Decodes one UTF-8 scalar at s[i]; returns its length (1 for a stray byte).
std::size_t utf8_at(const std::string& s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 110xxxxx means 2, 1110xxxx means 3, 11110xxx
  // means 4. A byte that fits none of these counts as one, so a caller stepping by the result
  // keeps moving forward.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  // A sequence cut off by the end of the string is read as a single byte, which keeps the loop
  // below inside s.
  if (i + n > s.size()) n = 1;
  cp = n == 1 ? b : (b & (0x7f >> n));
  // Each further byte adds six bits: E3 80 80 starts as 3, becomes 0xc0, then 0x3000, which
  // is_white_space accepts.
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Changes ASCII letters only. Bytes of multi-byte characters pass through as they are, so folding
// never alters a text's length.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Words sharing a value are aliases. The value must equal the number of the enumerator that the
// calling parser casts it to.
struct Word {
  std::string_view text;
  std::uint8_t value;
};

// Reads the object as text, trims it and matches it against the words in order.
std::uint8_t parse_word(PyObject* o, const char* kind, std::initializer_list<Word> words,
                        std::initializer_list<std::string_view> canonical) {
  const std::string text = trim_white_space(to_text(o));
  for (const Word& w : words)
    if (equal_folded(text, w.text)) return w.value;
  std::string m = std::string("unknown ") + kind + " '" + text + "' (expected ";
  bool first = true;
  // Aliases are matched above but not offered here: canonical holds one spelling per value.
  for (std::string_view c : canonical) {
    if (!first) m += '|';
    m += c;
    first = false;
  }
  m += ')';
  // No return follows, so this call has to leave by throwing.
  value_error(m);
}

}  // namespace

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
    // With two blanks, "a b" and one more blank, begin is 2 and last stops at 5, so three bytes
    // are kept and the inner blank survives. A text of blanks alone leaves last equal to begin and
    // yields an empty string.
    if (!is_white_space(c)) last = i;
  }
  return s.substr(begin, last - begin);
}

ElementType parse_element_type(PyObject* o) {
  const std::string text = trim_white_space(to_text(o));
  // The text goes to the lookup with its case unchanged; fold plays no part here.
  if (auto t = element_type_from_name(text)) return *t;
  std::string m = "unknown element type '" + text + "' (expected ";
  for (int i = 0; i < kElementTypeCount; ++i) {
    if (i) m += '|';
    m += kElementTypeNames[i];
  }
  m += ')';
  value_error(m);
}

Interpolation parse_interpolation(PyObject* o) {
  // For example " lag2 " is trimmed to "lag2", matches LAG2 and returns 1, the same value as
  // LAGRANGE2.
  return static_cast<Interpolation>(parse_word(o, "interpolation",
                    {{"LAGRANGE1", 0}, {"LAG1", 0}, {"LAGRANGE2", 1}, {"LAG2", 1}, {"HERMITE3", 2}, {"HER3", 2},
                     {"MODEL_EMBEDDED", 3}, {"MODELEMBEDDED", 3}, {"EMBEDDED", 3}},
                    {"LAGRANGE1", "LAGRANGE2", "HERMITE3", "MODEL_EMBEDDED"}));
}

Quadrature parse_quadrature(PyObject* o) {
  return static_cast<Quadrature>(
      parse_word(o, "quadrature rule", {{"GAUSS", 0}, {"REDUCED", 1}}, {"GAUSS", "REDUCED"}));
}

Kinematics parse_kinematics(PyObject* o) {
  // "solid" is an alias of "full_3d": both give 3, but the error message lists only the latter.
  return static_cast<Kinematics>(parse_word(
      o, "kinematics", {{"plane_stress", 0}, {"plane_strain", 1}, {"axisymmetric", 2}, {"full_3d", 3}, {"solid", 3}},
      {"plane_stress", "plane_strain", "axisymmetric", "full_3d"}));
}

MaterialSymmetry parse_symmetry(PyObject* o) {
  return static_cast<MaterialSymmetry>(parse_word(o, "symmetry",
                                                  {{"isotropic", 0}, {"orthotropic", 1}, {"anisotropic", 2}},
                                                  {"isotropic", "orthotropic", "anisotropic"}));
}

SolveMethod parse_solver_method(PyObject* o) {
  return static_cast<SolveMethod>(parse_word(o, "solver method", {{"lu", 0}, {"cholesky", 1}}, {"lu", "cholesky"}));
}

Verbosity parse_verbosity(PyObject* o) {
  return static_cast<Verbosity>(parse_word(o, "verbosity", {{"silent", 0}, {"brief", 1}, {"detailed", 2}},
                                           {"silent", "brief", "detailed"}));
}

FrontRelaxation parse_relax(PyObject* o) {
  return static_cast<FrontRelaxation>(parse_word(o, "front relaxation",
                                                 {{"free", 0}, {"along", 1}, {"none", 2}, {"off", 2}},
                                                 {"free", "along", "none"}));
}

OutOfRange parse_out_of_range(PyObject* o) {
  return static_cast<OutOfRange>(parse_word(o, "out_of_range policy", {{"error", 0}, {"clamp", 1}, {"extrapolate", 2}},
                                            {"error", "clamp", "extrapolate"}));
}

NodeOrder parse_node_order(const std::string& text) {
  std::string t = trim_white_space(text);
  // Folding in place lets the comparisons below be exact; the error message therefore shows the
  // text in lower case.
  for (char& c : t) c = fold(c);
  if (t == "pymavlor" || t == "vtk") return NodeOrder::Pymavlor;
  if (t == "gmsh") return NodeOrder::Gmsh;
  if (t == "med") return NodeOrder::Med;
  value_error("unknown node order '" + t + "' (expected 'pymavlor', 'gmsh' or 'med')");
}

}  // namespace pym::py
