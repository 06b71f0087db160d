#include "exchange/gmsh.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"
#include "exchange/arrays.hpp"

namespace pym {

namespace {

[[noreturn]] void gmsh_fail(const std::string& what) { fail("gmsh: " + what); }
[[noreturn]] void truncated() { gmsh_fail("truncated binary data"); }
[[noreturn]] void end_of_file() { gmsh_fail("unexpected end of file"); }
[[noreturn]] void end_of_section() { gmsh_fail("unexpected end of section"); }

// ---- text ----

bool is_byte_space(unsigned char c) { return c == 32 || c == 9 || c == 10 || c == 12 || c == 13; }

std::string_view byte_trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_byte_space(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && is_byte_space(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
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
    std::size_t len;
    unsigned lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xbf) return false;
    i += len;
  }
  return true;
}

// Decodes the code point at s[i]; `len` receives its byte length (1 for a stray byte).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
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

bool is_unicode_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Byte length of the white-space character at s[i], 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return ((c >= 9 && c <= 13) || c == 32) ? 1 : 0;
  if (c != 0xc2 && c != 0xe1 && c != 0xe2 && c != 0xe3) return 0;
  std::size_t len;
  const char32_t cp = decode_at(s, i, len);
  return is_unicode_space(cp) ? len : 0;
}

std::string_view text_trim(std::string_view s) {
  std::size_t a = 0;
  while (a < s.size()) {
    const std::size_t k = space_at(s, a);
    if (k == 0) break;
    a += k;
  }
  s.remove_prefix(a);
  while (!s.empty()) {
    const auto last = static_cast<unsigned char>(s.back());
    if (last < 0x80) {
      if (space_at(s, s.size() - 1) == 0) break;
      s.remove_suffix(1);
      continue;
    }
    // The start of the last character: at most three continuation bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (space_at(s, start) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Tokens: maximal runs of characters that are not white space.
class Tokens {
 public:
  explicit Tokens(std::string_view s) : s_(s) {}
  std::optional<std::string_view> next() {
    while (pos_ < s_.size()) {
      const std::size_t k = space_at(s_, pos_);
      if (k == 0) break;
      pos_ += k;
    }
    if (pos_ >= s_.size()) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && space_at(s_, pos_) == 0) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  std::string_view take() {
    auto t = next();
    if (!t) end_of_section();
    return *t;
  }
  std::uint64_t next_u64();
  std::int64_t next_i64();
  double next_f64();

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class T>
std::optional<T> parse_unsigned(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || !is_digit(t[0])) return std::nullopt;
  T v{};
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view t) {
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (t.empty() || !is_digit(t[0])) return std::nullopt;
  }
  if (t.empty() || !(is_digit(t[0]) || (t[0] == '-' && t.size() > 1 && is_digit(t[1])))) return std::nullopt;
  std::int64_t v{};
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

bool equals_lower(std::string_view t, std::string_view word) {
  if (t.size() != word.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

std::optional<double> parse_f64(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  double v;
  if (equals_lower(t, "inf") || equals_lower(t, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (equals_lower(t, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    if (!(is_digit(t[0]) || t[0] == '.')) return std::nullopt;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    if (r.ptr != t.data() + t.size()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow to infinity, underflow to zero, as a decimal reader rounds.
      std::string copy(t);
      v = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

std::uint64_t Tokens::next_u64() {
  const std::string_view t = take();
  if (auto v = parse_unsigned<std::uint64_t>(t)) return *v;
  gmsh_fail("expected an integer, got " + msh_quoted(t));
}

std::int64_t Tokens::next_i64() {
  const std::string_view t = take();
  if (auto v = parse_i64(t)) return *v;
  gmsh_fail("expected an integer, got " + msh_quoted(t));
}

double Tokens::next_f64() {
  const std::string_view t = take();
  if (auto v = parse_f64(t)) return *v;
  gmsh_fail("expected a number, got " + msh_quoted(t));
}

// ---- the parsed model under construction ----

using NameKey = std::pair<std::uint8_t, std::int64_t>;

class Builder {
 public:
  std::map<NameKey, std::string> names;
  std::map<NameKey, std::vector<std::int64_t>> entities;
  MshData data;

  void add_node(std::uint64_t tag, double x, double y, double z) {
    data.tags.push_back(tag);
    data.xyz.insert(data.xyz.end(), {x, y, z});
  }
  void reserve_nodes(std::size_t more) {
    data.tags.reserve(data.tags.size() + more);
    data.xyz.reserve(data.xyz.size() + 3 * more);
  }

  // The group list of (dim, physical tags), interned.
  std::uint32_t groups_of(std::uint8_t dim, std::span<const std::int64_t> tags) {
    std::vector<std::string> list;
    if (tags.empty()) {
      list.emplace_back("<ungrouped>");
    } else {
      for (std::int64_t t : tags) {
        auto it = names.find({dim, t});
        list.push_back(it != names.end() ? it->second : "physical " + std::to_string(t));
      }
    }
    auto [it, fresh] = interned_.emplace(list, static_cast<std::uint32_t>(data.group_lists.size()));
    if (fresh) data.group_lists.push_back(std::move(list));
    return it->second;
  }
  // The same for the one optional physical tag of a 2.2 element, cached per (dim, tag).
  std::uint32_t groups_of_tag(std::uint8_t dim, std::optional<std::int64_t> tag) {
    const std::uint64_t key_hi = (std::uint64_t{dim} << 1) | (tag ? 1u : 0u);
    const std::uint64_t key_lo = tag ? static_cast<std::uint64_t>(*tag) : 0;
    if (has_last_ && last_hi_ == key_hi && last_lo_ == key_lo) return last_id_;
    auto [it, fresh] = tag_cache_.try_emplace({key_hi, key_lo}, 0u);
    if (fresh) {
      it->second = tag ? groups_of(dim, std::span<const std::int64_t>(&*tag, 1)) : groups_of(dim, {});
    }
    has_last_ = true;
    last_hi_ = key_hi;
    last_lo_ = key_lo;
    last_id_ = it->second;
    return it->second;
  }
  // Names changed: cached lists may be stale.
  void names_changed() {
    tag_cache_.clear();
    has_last_ = false;
  }

  // Opens room for n elements; the caller appends their node tags to data.node_tags.
  void begin_elements(ElementType type, std::uint32_t groups, std::size_t n = 1) {
    if (!data.runs.empty() && data.runs.back().type == type && data.runs.back().groups == groups) {
      data.runs.back().count += n;
      return;
    }
    data.runs.push_back({type, groups, data.node_tags.size(), n});
  }

  // Nodes by ascending tag, the last position read for a repeated tag.
  void finish_nodes() {
    auto& tags = data.tags;
    bool sorted = true;
    for (std::size_t i = 1; i < tags.size() && sorted; ++i) sorted = tags[i - 1] < tags[i];
    if (sorted) return;
    std::vector<std::size_t> order(tags.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return tags[a] < tags[b]; });
    std::vector<std::uint64_t> t;
    std::vector<double> x;
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (k + 1 < order.size() && tags[order[k + 1]] == tags[order[k]]) continue;
      t.push_back(tags[order[k]]);
      x.insert(x.end(), data.xyz.begin() + static_cast<std::ptrdiff_t>(3 * order[k]),
               data.xyz.begin() + static_cast<std::ptrdiff_t>(3 * order[k] + 3));
    }
    data.tags = std::move(t);
    data.xyz = std::move(x);
  }

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const {
      return std::hash<std::uint64_t>()(k.first * 0x9e3779b97f4a7c15ull ^ k.second);
    }
  };
  std::map<std::vector<std::string>, std::uint32_t> interned_;
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t, PairHash> tag_cache_;
  bool has_last_ = false;
  std::uint64_t last_hi_ = 0, last_lo_ = 0;
  std::uint32_t last_id_ = 0;
};

std::uint8_t type_dimension(ElementType t) { return static_cast<std::uint8_t>(element_kind(t).dimension()); }

ElementType type_of_code(std::uint64_t code) {
  if (code <= 0xffffffffu) {
    if (auto t = element_type_from_gmsh(static_cast<std::uint32_t>(code))) return *t;
  }
  fail_unsupported_gmsh_code(code);
}

void parse_physical_name(std::string_view line, std::map<NameKey, std::string>& names) {
  const std::size_t first = line.find('"');
  if (first == std::string_view::npos) gmsh_fail("$PhysicalNames entry without a quoted name");
  const std::size_t last = line.rfind('"');
  if (last <= first) gmsh_fail("$PhysicalNames entry without a closing quote");
  Tokens head(line.substr(0, first));
  const auto d = head.next();
  const auto dim = d ? parse_unsigned<std::uint8_t>(*d) : std::nullopt;
  if (!dim) gmsh_fail("$PhysicalNames entry without a dimension");
  const auto t = head.next();
  const auto tag = t ? parse_i64(*t) : std::nullopt;
  if (!tag) gmsh_fail("$PhysicalNames entry without a tag");
  names[{*dim, *tag}] = std::string(line.substr(first + 1, last - first - 1));
}

// ---- lines ----

// Lines split at line feeds; the last may end without one.
class Lines {
 public:
  explicit Lines(std::string_view s) : s_(s) {}
  bool done() const { return pos_ >= s_.size(); }
  std::size_t position() const { return pos_; }
  // The next line without its line feed.
  std::string_view next() {
    const char* start = s_.data() + pos_;
    const void* nl = std::memchr(start, '\n', s_.size() - pos_);
    const std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : s_.size() - pos_;
    pos_ += len + (nl ? 1 : 0);
    return std::string_view(start, len);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---- ASCII files ----

struct AsciiSections {
  std::optional<std::string_view> mesh_format, physical_names, entities, nodes, elements;
};

// Might the line close or open a section? Its first non-blank character must be "$".
bool may_be_marker(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == '$') return true;
    if (c == 32 || (c >= 9 && c <= 13)) continue;
    return c >= 0x80;  // a multi-byte blank may come first
  }
  return false;
}

AsciiSections split_sections(std::string_view text) {
  AsciiSections out;
  Lines lines(text);
  std::optional<std::string_view>* open = nullptr;
  std::string closing;
  std::size_t body = 0;
  bool in_section = false;
  while (!lines.done()) {
    const std::size_t start = lines.position();
    const std::string_view line = lines.next();
    if (!may_be_marker(line)) continue;
    const std::string_view t = text_trim(line);
    if (in_section) {
      if (t == closing) {
        if (open) *open = text.substr(body, start - body);
        in_section = false;
      }
      continue;
    }
    if (t.empty() || t[0] != '$') continue;
    const std::string_view rest = t.substr(1);
    if (rest.substr(0, 3) == "End") continue;
    const std::string_view name = text_trim(rest);
    in_section = true;
    closing = "$End" + std::string(name);
    body = lines.position();
    open = name == "MeshFormat"      ? &out.mesh_format
           : name == "PhysicalNames" ? &out.physical_names
           : name == "Entities"      ? &out.entities
           : name == "Nodes"         ? &out.nodes
           : name == "Elements"      ? &out.elements
                                     : nullptr;
  }
  if (in_section && open) *open = text.substr(body);
  return out;
}

void read_ascii_names(std::string_view body, Builder& b) {
  Lines lines(body);
  auto next_entry = [&]() -> std::optional<std::string_view> {
    while (!lines.done()) {
      const std::string_view t = text_trim(lines.next());
      if (!t.empty()) return t;
    }
    return std::nullopt;
  };
  const auto first = next_entry();
  if (!first) gmsh_fail("empty $PhysicalNames");
  const auto count = parse_unsigned<std::uint64_t>(*first);
  if (!count) gmsh_fail("bad $PhysicalNames count");
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto entry = next_entry();
    if (!entry) gmsh_fail("truncated $PhysicalNames");
    parse_physical_name(*entry, b.names);
  }
}

void read_ascii_nodes(Tokens& tk, std::size_t hint_bytes, Builder& b, bool v4) {
  auto read_xyz = [&](std::uint64_t tag) {
    const double x = tk.next_f64();
    const double y = tk.next_f64();
    const double z = tk.next_f64();
    b.add_node(tag, x, y, z);
  };
  if (!v4) {
    const std::uint64_t count = tk.next_u64();
    b.reserve_nodes(std::min<std::uint64_t>(count, hint_bytes / 8));
    for (std::uint64_t i = 0; i < count; ++i) read_xyz(tk.next_u64());
    return;
  }
  const std::uint64_t blocks = tk.next_u64();
  const std::uint64_t total = tk.next_u64();
  tk.next_u64();
  tk.next_u64();
  b.reserve_nodes(std::min<std::uint64_t>(total, hint_bytes / 8));
  std::vector<std::uint64_t> tags;
  for (std::uint64_t k = 0; k < blocks; ++k) {
    tk.next_i64();
    tk.next_i64();
    const std::uint64_t parametric = tk.next_u64();
    const std::uint64_t n = tk.next_u64();
    if (parametric != 0) gmsh_fail("parametric nodes are not supported");
    tags.clear();
    for (std::uint64_t i = 0; i < n; ++i) tags.push_back(tk.next_u64());
    for (std::uint64_t t : tags) read_xyz(t);
  }
}

void read_ascii_entities(Tokens& tk, Builder& b) {
  std::uint64_t counts[4];
  for (auto& c : counts) c = tk.next_u64();
  std::vector<std::int64_t> phys;
  for (int dim = 0; dim < 4; ++dim) {
    for (std::uint64_t e = 0; e < counts[dim]; ++e) {
      const std::int64_t tag = tk.next_i64();
      const int bounds = dim == 0 ? 3 : 6;
      for (int i = 0; i < bounds; ++i) tk.next_f64();
      const std::uint64_t np = tk.next_u64();
      phys.clear();
      for (std::uint64_t i = 0; i < np; ++i) phys.push_back(tk.next_i64());
      if (dim > 0) {
        const std::uint64_t nb = tk.next_u64();
        for (std::uint64_t i = 0; i < nb; ++i) tk.next_i64();
      }
      b.entities[{static_cast<std::uint8_t>(dim), tag}] = phys;
    }
  }
}

std::uint32_t entity_groups(Builder& b, std::int64_t entity_dim, std::int64_t entity_tag) {
  const auto dim = static_cast<std::uint8_t>(static_cast<std::uint64_t>(entity_dim) & 0xffu);
  auto it = b.entities.find({dim, entity_tag});
  if (it == b.entities.end()) return b.groups_of(dim, {});
  return b.groups_of(dim, it->second);
}

void read_ascii_elements(Tokens& tk, Builder& b, bool v4) {
  if (!v4) {
    const std::uint64_t count = tk.next_u64();
    for (std::uint64_t i = 0; i < count; ++i) {
      tk.next_u64();
      const ElementType type = type_of_code(tk.next_u64());
      const std::uint64_t ntags = tk.next_u64();
      std::optional<std::int64_t> phys;
      for (std::uint64_t k = 0; k < ntags; ++k) {
        const std::int64_t t = tk.next_i64();
        if (k == 0 && t != 0) phys = t;
      }
      b.begin_elements(type, b.groups_of_tag(type_dimension(type), phys));
      const int nn = nodes_per_cell(type);
      for (int k = 0; k < nn; ++k) b.data.node_tags.push_back(tk.next_u64());
    }
    return;
  }
  const std::uint64_t blocks = tk.next_u64();
  tk.next_u64();
  tk.next_u64();
  tk.next_u64();
  for (std::uint64_t k = 0; k < blocks; ++k) {
    const std::int64_t edim = tk.next_i64();
    const std::int64_t etag = tk.next_i64();
    const ElementType type = type_of_code(tk.next_u64());
    const std::uint64_t n = tk.next_u64();
    const std::uint32_t groups = entity_groups(b, edim, etag);
    const int nn = nodes_per_cell(type);
    for (std::uint64_t i = 0; i < n; ++i) {
      tk.next_u64();
      b.begin_elements(type, groups);
      for (int j = 0; j < nn; ++j) b.data.node_tags.push_back(tk.next_u64());
    }
  }
}

void parse_ascii(std::string_view text, Builder& b) {
  if (!valid_utf8(text)) gmsh_fail("file declared ASCII but is not valid UTF-8");
  const AsciiSections s = split_sections(text);
  if (!s.mesh_format) gmsh_fail("missing $MeshFormat (is this a .msh file?)");
  const std::string version(Tokens(*s.mesh_format).take());
  if (s.physical_names) read_ascii_names(*s.physical_names, b);
  const std::string_view major = std::string_view(version).substr(0, version.find('.'));
  if (major != "2" && major != "4")
    gmsh_fail("unsupported MSH version " + msh_quoted(version) + " (supported: 2.2, 4.1)");
  const bool v4 = major == "4";
  if (v4 && s.entities) {
    Tokens tk(*s.entities);
    read_ascii_entities(tk, b);
  }
  if (!s.nodes) gmsh_fail("missing $Nodes");
  {
    Tokens tk(*s.nodes);
    read_ascii_nodes(tk, s.nodes->size(), b, v4);
  }
  if (!s.elements) gmsh_fail("missing $Elements");
  Tokens tk(*s.elements);
  read_ascii_elements(tk, b, v4);
}

// ---- binary files ----

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) truncated();
  return r;
}

class Binary {
 public:
  Binary(std::string_view s, std::size_t pos) : s_(s), pos_(pos) {}
  void set_swap(bool swap) { swap_ = swap; }
  std::size_t remaining() const { return s_.size() - pos_; }
  bool done() const { return pos_ >= s_.size(); }
  // Fails unless n more bytes are there.
  void need(std::uint64_t n) const {
    if (n > remaining()) truncated();
  }
  std::int32_t read_i32() {
    need(4);
    std::uint32_t v;
    std::memcpy(&v, s_.data() + pos_, 4);
    pos_ += 4;
    if (swap_) v = __builtin_bswap32(v);
    return static_cast<std::int32_t>(v);
  }
  std::uint64_t read_u64() {
    need(8);
    std::uint64_t v;
    std::memcpy(&v, s_.data() + pos_, 8);
    pos_ += 8;
    if (swap_) v = __builtin_bswap64(v);
    return v;
  }
  double read_f64() { return std::bit_cast<double>(read_u64()); }
  // Appends n 8-byte values to `out`, byte-swapped when the file's order asks for it.
  template <class T>
  void read_8s(std::vector<T>& out, std::size_t n) {
    if (n == 0) return;
    need(checked_mul(n, 8));
    const std::size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, s_.data() + pos_, n * 8);
    pos_ += n * 8;
    if (swap_) {
      for (std::size_t i = at; i < out.size(); ++i) {
        std::uint64_t v;
        std::memcpy(&v, &out[i], 8);
        v = __builtin_bswap64(v);
        std::memcpy(&out[i], &v, 8);
      }
    }
  }
  void read_u64s(std::vector<std::uint64_t>& out, std::size_t n) { read_8s(out, n); }
  // n records of 1 + width 8-byte values: appends the last `width` of each (the first is skipped).
  void read_strided(std::vector<std::uint64_t>& out, std::size_t n, std::size_t width) {
    const std::uint64_t record = checked_mul(8, width + 1);
    need(checked_mul(n, record));
    const std::size_t at = out.size();
    out.resize(at + n * width);
    const char* src = s_.data() + pos_;
    std::uint64_t* dst = out.data() + at;
    for (std::size_t i = 0; i < n; ++i) {
      src += 8;
      for (std::size_t j = 0; j < width; ++j, src += 8) {
        std::uint64_t v;
        std::memcpy(&v, src, 8);
        *dst++ = swap_ ? __builtin_bswap64(v) : v;
      }
    }
    pos_ += static_cast<std::size_t>(n * record);
  }
  void read_f64s(std::vector<double>& out, std::size_t n) { read_8s(out, n); }
  void skip(std::uint64_t n) {
    need(n);
    pos_ += static_cast<std::size_t>(n);
  }
  std::string_view next_line() {
    if (done()) end_of_file();
    const char* start = s_.data() + pos_;
    const void* nl = std::memchr(start, '\n', remaining());
    const std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : remaining();
    pos_ += len + (nl ? 1 : 0);
    return byte_trim(std::string_view(start, len));
  }
  void skip_to_line(std::string_view marker) {
    while (next_line() != marker) {
    }
  }

 private:
  std::string_view s_;
  std::size_t pos_;
  bool swap_ = false;
};

std::uint64_t parse_msh_count(std::string_view line) {
  if (!valid_utf8(line)) gmsh_fail("expected an integer count");
  const auto v = parse_unsigned<std::uint64_t>(text_trim(line));
  if (!v) gmsh_fail("expected an integer count");
  return *v;
}

void read_binary_names(Binary& in, Builder& b) {
  const std::uint64_t count = parse_msh_count(in.next_line());
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string_view line = in.next_line();
    if (!valid_utf8(line)) gmsh_fail("bad name line");
    parse_physical_name(text_trim(line), b.names);
  }
  b.names_changed();
  in.skip_to_line("$EndPhysicalNames");
}

void read_binary_entities(Binary& in, Builder& b) {
  std::uint64_t counts[4];
  for (auto& c : counts) c = in.read_u64();
  std::map<NameKey, std::vector<std::int64_t>> table;
  std::vector<std::int64_t> phys;
  for (int dim = 0; dim < 4; ++dim) {
    for (std::uint64_t e = 0; e < counts[dim]; ++e) {
      const std::int64_t tag = in.read_i32();
      in.skip(dim == 0 ? 24 : 48);
      const std::uint64_t np = in.read_u64();
      in.need(checked_mul(np, 4));
      phys.clear();
      for (std::uint64_t i = 0; i < np; ++i) phys.push_back(in.read_i32());
      if (dim > 0) in.skip(checked_mul(in.read_u64(), 4));
      table[{static_cast<std::uint8_t>(dim), tag}] = phys;
    }
  }
  b.entities = std::move(table);
  in.skip_to_line("$EndEntities");
}

void read_binary_nodes(Binary& in, Builder& b, bool v2) {
  if (v2) {
    const std::uint64_t count = parse_msh_count(in.next_line());
    in.need(checked_mul(count, 28));
    b.reserve_nodes(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto tag = static_cast<std::uint64_t>(static_cast<std::int64_t>(in.read_i32()));
      const double x = in.read_f64();
      const double y = in.read_f64();
      const double z = in.read_f64();
      b.add_node(tag, x, y, z);
    }
  } else {
    const std::uint64_t blocks = in.read_u64();
    in.read_u64();
    in.read_u64();
    in.read_u64();
    for (std::uint64_t k = 0; k < blocks; ++k) {
      in.read_i32();
      in.read_i32();
      const std::int32_t parametric = in.read_i32();
      const std::uint64_t n = in.read_u64();
      if (parametric != 0) gmsh_fail("parametric nodes are not supported");
      in.need(checked_mul(n, 32));
      in.read_u64s(b.data.tags, static_cast<std::size_t>(n));
      in.read_f64s(b.data.xyz, static_cast<std::size_t>(3 * n));
    }
  }
  in.skip_to_line("$EndNodes");
}

void read_binary_elements(Binary& in, Builder& b, bool v2) {
  auto widen = [](std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); };
  if (v2) {
    const std::uint64_t count = parse_msh_count(in.next_line());
    std::uint64_t read = 0;
    while (read < count) {
      const auto code = static_cast<std::uint32_t>(in.read_i32());
      const auto following = static_cast<std::uint32_t>(in.read_i32());
      const auto ntags = static_cast<std::uint32_t>(in.read_i32());
      const ElementType type = type_of_code(code);
      const auto nn = static_cast<std::uint64_t>(nodes_per_cell(type));
      in.need(checked_mul(following, checked_mul(4, 1 + std::uint64_t{ntags} + nn)));
      const std::uint8_t dim = type_dimension(type);
      for (std::uint32_t e = 0; e < following; ++e) {
        in.read_i32();
        std::optional<std::int64_t> phys;
        for (std::uint32_t k = 0; k < ntags; ++k) {
          const std::int32_t t = in.read_i32();
          if (k == 0 && t != 0) phys = t;
        }
        b.begin_elements(type, b.groups_of_tag(dim, phys));
        for (std::uint64_t j = 0; j < nn; ++j) b.data.node_tags.push_back(widen(in.read_i32()));
      }
      read += following;
    }
  } else {
    const std::uint64_t blocks = in.read_u64();
    in.read_u64();
    in.read_u64();
    in.read_u64();
    for (std::uint64_t k = 0; k < blocks; ++k) {
      const std::int32_t edim = in.read_i32();
      const std::int32_t etag = in.read_i32();
      const auto code = static_cast<std::uint32_t>(in.read_i32());
      const std::uint64_t n = in.read_u64();
      const ElementType type = type_of_code(code);
      const auto nn = static_cast<std::uint64_t>(nodes_per_cell(type));
      in.need(checked_mul(n, checked_mul(8, 1 + nn)));
      const std::uint32_t groups = entity_groups(b, edim, etag);
      if (n > 0) {
        b.begin_elements(type, groups, static_cast<std::size_t>(n));
        in.read_strided(b.data.node_tags, static_cast<std::size_t>(n), static_cast<std::size_t>(nn));
      }
    }
  }
  in.skip_to_line("$EndElements");
}

void parse_binary(std::string_view bytes, std::size_t after_header, std::uint32_t major, Builder& b) {
  Binary in(bytes, after_header);
  if (in.remaining() < 4) truncated();
  const auto marker = static_cast<std::uint32_t>(in.read_i32());
  const std::uint32_t little = std::endian::native == std::endian::little ? marker : __builtin_bswap32(marker);
  if (little == 1) {
    in.set_swap(std::endian::native != std::endian::little);
  } else if (little == 16777216u) {
    in.set_swap(std::endian::native == std::endian::little);
  } else {
    gmsh_fail("unrecognized binary endianness marker");
  }
  in.skip_to_line("$EndMeshFormat");
  const bool v2 = major == 2;
  while (!in.done()) {
    const std::string_view line = in.next_line();
    if (line.empty() || line[0] != '$' || line.substr(0, 4) == "$End") continue;
    if (line == "$PhysicalNames") {
      read_binary_names(in, b);
    } else if (line == "$Entities" && major == 4) {
      read_binary_entities(in, b);
    } else if (line == "$Nodes") {
      read_binary_nodes(in, b, v2);
    } else if (line == "$Elements") {
      read_binary_elements(in, b, v2);
    } else {
      in.skip_to_line("$End" + std::string(byte_trim(line.substr(1))));
    }
  }
}

}  // namespace

std::size_t MshData::element_count() const {
  std::size_t n = 0;
  for (const Run& r : runs) n += r.count;
  return n;
}

std::string msh_quoted(std::string_view text) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const char32_t c = decode_at(text, i, len);
    const std::string_view raw = text.substr(i, len);
    i += len;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    // Control characters, white space other than the space, format characters and the
    // common combining marks are shown by code point.
    const bool escape = c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad || (c >= 0x300 && c <= 0x36f) ||
                        (c >= 0x1ab0 && c <= 0x1aff) || (c >= 0x1dc0 && c <= 0x1dff) ||
                        (c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f) ||
                        (c >= 0x205f && c <= 0x2064) || (c >= 0x20d0 && c <= 0x20ff) || c == 0x3000 ||
                        (c >= 0xfe00 && c <= 0xfe0f) || (c >= 0xfe20 && c <= 0xfe2f) || c == 0xfeff || c == 0x1680 ||
                        (len == 1 && c >= 0x80);
    if (!escape) {
      out += raw;
      continue;
    }
    std::string digits;
    char32_t v = c;
    do {
      digits.insert(digits.begin(), hex[v & 0xf]);
      v >>= 4;
    } while (v != 0);
    out += "\\u{" + digits + "}";
  }
  return out + "\"";
}

void check_msh_head(std::span<const char> head) {
  Lines lines(std::string_view(head.data(), head.size()));
  while (!lines.done()) {
    const std::string_view line = lines.next();
    if (byte_trim(line) == "$MeshFormat") return;
    if (line.find('\0') != std::string_view::npos)
      gmsh_fail("not a .msh file (a NUL byte comes before the $MeshFormat line)");
  }
}

MshData parse_msh(std::span<const char> span) {
  const std::string_view bytes(span.data(), span.size());
  // The header: the line after the first "$MeshFormat" line.
  Lines lines(bytes);
  bool found = false;
  while (!lines.done()) {
    if (byte_trim(lines.next()) == "$MeshFormat") {
      found = true;
      break;
    }
  }
  if (!found || lines.done()) end_of_file();
  const std::string_view header = byte_trim(lines.next());
  const std::size_t after_header = lines.position();
  if (!valid_utf8(header)) gmsh_fail("bad $MeshFormat line");
  Tokens tk(header);
  const auto version = tk.next();
  if (!version) gmsh_fail("empty $MeshFormat");
  const auto type_token = tk.next();
  const auto file_type = type_token ? parse_unsigned<std::uint64_t>(*type_token) : std::nullopt;
  if (!file_type) gmsh_fail("$MeshFormat without a file-type");
  const auto major = parse_unsigned<std::uint32_t>(version->substr(0, version->find('.')));
  if (!major) gmsh_fail("unparsable MSH version " + msh_quoted(*version));
  if (*file_type > 1) gmsh_fail("unsupported file-type " + std::to_string(*file_type) + " (0 = ASCII, 1 = binary)");

  Builder b;
  if (*file_type == 0) {
    parse_ascii(bytes, b);
  } else {
    parse_binary(bytes, after_header, *major, b);
  }
  b.finish_nodes();
  return std::move(b.data);
}

std::vector<std::pair<std::string, Mesh>> import_gmsh(const CoordsHandle& coords, std::span<const char> bytes) {
  const MshData data = parse_msh(bytes);
  // One block per (type, group list), in order of first appearance. A block made of one run
  // reads the parsed tags in place; others gather their runs.
  struct Block {
    ElementType type;
    std::uint32_t groups;
    std::vector<std::size_t> runs;
    std::vector<std::uint64_t> gathered;
  };
  std::vector<Block> blocks;
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::size_t> index;
  for (std::size_t r = 0; r < data.runs.size(); ++r) {
    const MshData::Run& run = data.runs[r];
    auto [it, fresh] = index.emplace(std::make_pair(static_cast<std::uint8_t>(run.type), run.groups), blocks.size());
    if (fresh) blocks.push_back({run.type, run.groups, {}, {}});
    blocks[it->second].runs.push_back(r);
  }
  auto run_tags = [&](std::size_t r) {
    const MshData::Run& run = data.runs[r];
    return std::span<const std::uint64_t>(data.node_tags)
        .subspan(run.first, run.count * static_cast<std::size_t>(nodes_per_cell(run.type)));
  };
  std::vector<ImportBlock<std::uint64_t>> in;
  in.reserve(blocks.size());
  for (Block& blk : blocks) {
    std::span<const std::uint64_t> tags;
    if (blk.runs.size() == 1) {
      tags = run_tags(blk.runs[0]);
    } else {
      for (std::size_t r : blk.runs) {
        const auto t = run_tags(r);
        blk.gathered.insert(blk.gathered.end(), t.begin(), t.end());
      }
      tags = blk.gathered;
    }
    in.push_back({blk.type, tags, {}, data.group_lists[blk.groups]});
  }
  ImportResult result = import_from_arrays<std::uint64_t>(coords, data.tags, data.xyz, in, {}, {}, NodeOrder::Gmsh);
  return std::move(result.meshes);
}

}  // namespace pym
