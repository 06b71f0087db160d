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
#include "base/unicode.hpp"
#include "exchange/arrays.hpp"

namespace pym {

namespace {

[[noreturn]] void gmsh_fail(const std::string& what) { fail("gmsh: " + what); }
[[noreturn]] void truncated() { gmsh_fail("truncated binary data"); }
[[noreturn]] void end_of_file() { gmsh_fail("unexpected end of file"); }
[[noreturn]] void end_of_section() { gmsh_fail("unexpected end of section"); }
// A 4.1 node block with parametric coordinates; MSH 2 writes such nodes in a $ParametricNodes
// section instead of $Nodes, refused alike in either form.
[[noreturn]] void refuse_parametric_nodes() { gmsh_fail("parametric nodes are not supported"); }

// ---- text: blanks, numbers, lines ----

bool is_byte_space(unsigned char c) { return c == 32 || c == 9 || c == 10 || c == 12 || c == 13; }

std::string_view byte_trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_byte_space(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && is_byte_space(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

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

// ---- the two sources of a section's fields ----
//
// A section is read field by field, in file order, from either source. The names say how a
// binary file stores the field; a text file holds a token, read with the sign the field allows:
//   i32()    a signed integer token (any of 64 bits)   binary: 4 bytes, signed
//   u32()    an unsigned integer token                 binary: 4 bytes, zero-extended
//   tag32()  an unsigned integer token                 binary: 4 bytes, refused if negative (2.2 node tags)
//   u64()    an unsigned integer token                 binary: 8 bytes
//   f64()    a number token                            binary: 8 bytes in the file's byte order
// and the same in bulk (u64s, f64s, u64_records, skip_i32s, skip_f64s). count_line() is a count
// that a binary 2.2 file writes on a line of its own. expect(n, bytes) refuses a binary file too
// short for n records before any is read; room(n, bytes) bounds a reservation by what is left.
// $PhysicalNames is read by lines (name_count, name_line), as both forms write it. A text source
// is one section's body and ends with it; a binary one reads on to the section's end marker
// (end_section).

// Text: tokens are maximal runs of characters that are not White_Space.
class TextSource {
 public:
  static constexpr bool kBinary = false;

  explicit TextSource(std::string_view s) : s_(s) {}

  std::optional<std::string_view> next() {
    while (pos_ < s_.size()) {
      const std::size_t k = white_space_at(s_, pos_);
      if (k == 0) break;
      pos_ += k;
    }
    if (pos_ >= s_.size()) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && white_space_at(s_, pos_) == 0) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  std::string_view take() {
    auto t = next();
    if (!t) end_of_section();
    return *t;
  }

  std::int64_t i32() {
    const std::string_view t = take();
    if (auto v = parse_i64(t)) return *v;
    gmsh_fail("expected an integer, got " + msh_quoted(t));
  }
  std::uint64_t u64() {
    const std::string_view t = take();
    if (auto v = parse_unsigned<std::uint64_t>(t)) return *v;
    gmsh_fail("expected an integer, got " + msh_quoted(t));
  }
  std::uint64_t u32() { return u64(); }
  std::uint64_t tag32() { return u64(); }
  std::uint64_t count_line() { return u64(); }
  double f64() {
    const std::string_view t = take();
    if (auto v = parse_f64(t)) return *v;
    gmsh_fail("expected a number, got " + msh_quoted(t));
  }

  void u64s(std::vector<std::uint64_t>& out, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(u64());
  }
  void f64s(std::vector<double>& out, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(f64());
  }
  void u64_records(std::vector<std::uint64_t>& out, std::uint64_t n, std::uint64_t width) {
    for (std::uint64_t i = 0; i < n; ++i) {
      u64();
      u64s(out, width);
    }
  }
  void skip_i32s(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) i32();
  }
  void skip_f64s(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) f64();
  }
  void expect(std::uint64_t, std::uint64_t) const {}
  std::uint64_t room(std::uint64_t n, std::uint64_t bytes) const { return std::min(n, (s_.size() - pos_) / bytes); }
  void end_section(std::string_view) const {}

  // $PhysicalNames: its count and entries on lines of their own; blank lines are skipped.
  std::uint64_t name_count() {
    const auto line = next_filled_line();
    if (!line) gmsh_fail("empty $PhysicalNames");
    const auto count = parse_unsigned<std::uint64_t>(*line);
    if (!count) gmsh_fail("bad $PhysicalNames count");
    return *count;
  }
  std::string_view name_line() {
    const auto line = next_filled_line();
    if (!line) gmsh_fail("truncated $PhysicalNames");
    return *line;
  }

 private:
  std::optional<std::string_view> next_filled_line() {
    Lines lines(s_.substr(pos_));
    while (!lines.done()) {
      const std::string_view t = trim_white_space(lines.next());
      if (!t.empty()) {
        pos_ += lines.position();
        return t;
      }
    }
    pos_ = s_.size();
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) truncated();
  return r;
}

// Binary: the bytes after the $MeshFormat line, in the byte order the file's marker gives.
class BinarySource {
 public:
  static constexpr bool kBinary = true;

  BinarySource(std::string_view s, std::size_t pos) : s_(s), pos_(pos) {}
  void set_swap(bool swap) { swap_ = swap; }
  std::size_t remaining() const { return s_.size() - pos_; }
  bool done() const { return pos_ >= s_.size(); }
  // Fails unless n more bytes are there.
  void need(std::uint64_t n) const {
    if (n > remaining()) truncated();
  }

  std::int32_t read_i32() { return static_cast<std::int32_t>(word<std::uint32_t>()); }
  std::int64_t i32() { return read_i32(); }
  std::uint64_t u32() { return word<std::uint32_t>(); }
  // A node tag is unsigned: a negative one is refused as a text file's "-1" is.
  std::uint64_t tag32() {
    const std::int32_t v = read_i32();
    if (v < 0) gmsh_fail("expected an integer, got " + msh_quoted(std::to_string(v)));
    return static_cast<std::uint64_t>(v);
  }
  std::uint64_t u64() { return word<std::uint64_t>(); }
  double f64() { return std::bit_cast<double>(u64()); }
  std::uint64_t count_line() {
    const std::string_view line = next_line();
    if (!valid_utf8(line)) gmsh_fail("expected an integer count");
    const auto v = parse_unsigned<std::uint64_t>(trim_white_space(line));
    if (!v) gmsh_fail("expected an integer count");
    return *v;
  }

  void u64s(std::vector<std::uint64_t>& out, std::uint64_t n) { read_8s(out, n); }
  void f64s(std::vector<double>& out, std::uint64_t n) { read_8s(out, n); }
  // n records of 1 + width 8-byte values: appends the last `width` of each (the first is skipped).
  void u64_records(std::vector<std::uint64_t>& out, std::uint64_t n, std::uint64_t width) {
    const std::uint64_t record = checked_mul(8, width + 1);
    need(checked_mul(n, record));
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n * width));
    const char* src = s_.data() + pos_;
    std::uint64_t* dst = out.data() + at;
    for (std::uint64_t i = 0; i < n; ++i) {
      src += 8;
      for (std::uint64_t j = 0; j < width; ++j, src += 8) {
        std::uint64_t v;
        std::memcpy(&v, src, 8);
        *dst++ = swap_ ? swapped(v) : v;
      }
    }
    pos_ += static_cast<std::size_t>(n * record);
  }
  void skip_i32s(std::uint64_t n) { skip(checked_mul(n, 4)); }
  void skip_f64s(std::uint64_t n) { skip(checked_mul(n, 8)); }
  void expect(std::uint64_t n, std::uint64_t bytes) const { need(checked_mul(n, bytes)); }
  std::uint64_t room(std::uint64_t n, std::uint64_t bytes) const { return std::min<std::uint64_t>(n, remaining() / bytes); }
  void end_section(std::string_view marker) { skip_to_line(marker); }

  std::uint64_t name_count() { return count_line(); }
  std::string_view name_line() {
    const std::string_view line = next_line();
    if (!valid_utf8(line)) gmsh_fail("bad name line");
    return trim_white_space(line);
  }

  // Lines between sections, trimmed of ASCII blanks.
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
  // Appends n 8-byte values to `out`, byte-swapped when the file's order asks for it.
  template <class T>
  void read_8s(std::vector<T>& out, std::uint64_t n) {
    if (n == 0) return;
    need(checked_mul(n, 8));
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    std::memcpy(out.data() + at, s_.data() + pos_, static_cast<std::size_t>(n) * 8);
    pos_ += static_cast<std::size_t>(n) * 8;
    if (swap_) {
      for (std::size_t i = at; i < out.size(); ++i) {
        std::uint64_t v;
        std::memcpy(&v, &out[i], 8);
        v = swapped(v);
        std::memcpy(&out[i], &v, 8);
      }
    }
  }
  static std::uint32_t swapped(std::uint32_t v) { return __builtin_bswap32(v); }
  static std::uint64_t swapped(std::uint64_t v) { return __builtin_bswap64(v); }
  // The next 4- or 8-byte word in the file's byte order.
  template <class U>
  U word() {
    need(sizeof(U));
    U v;
    std::memcpy(&v, s_.data() + pos_, sizeof(U));
    pos_ += sizeof(U);
    return swap_ ? swapped(v) : v;
  }
  void skip(std::uint64_t n) {
    need(n);
    pos_ += static_cast<std::size_t>(n);
  }

  std::string_view s_;
  std::size_t pos_;
  bool swap_ = false;
};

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

  // Nodes by ascending tag; a tag read twice fails with "gmsh: node tag N appears twice".
  void finish_nodes() {
    auto& tags = data.tags;
    bool sorted = true;
    for (std::size_t i = 1; i < tags.size() && sorted; ++i) sorted = tags[i - 1] < tags[i];
    if (sorted) return;
    std::vector<std::size_t> order(tags.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return tags[a] < tags[b]; });
    std::vector<std::uint64_t> t;
    std::vector<double> x;
    t.reserve(order.size());
    x.reserve(3 * order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (k + 1 < order.size() && tags[order[k + 1]] == tags[order[k]])
        gmsh_fail("node tag " + std::to_string(tags[order[k]]) + " appears twice");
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
  TextSource head(line.substr(0, first));
  const auto d = head.next();
  const auto dim = d ? parse_unsigned<std::uint8_t>(*d) : std::nullopt;
  if (!dim) gmsh_fail("$PhysicalNames entry without a dimension");
  const auto t = head.next();
  const auto tag = t ? parse_i64(*t) : std::nullopt;
  if (!tag) gmsh_fail("$PhysicalNames entry without a tag");
  names[{*dim, *tag}] = std::string(line.substr(first + 1, last - first - 1));
}

// ---- the sections, read once over either source ----

template <class In>
void read_names(In& in, Builder& b) {
  const std::uint64_t count = in.name_count();
  for (std::uint64_t i = 0; i < count; ++i) parse_physical_name(in.name_line(), b.names);
  b.names_changed();
  in.end_section("$EndPhysicalNames");
}

// 4.1: the physical tags of each entity; a later $Entities section replaces an earlier one.
template <class In>
void read_entities(In& in, Builder& b) {
  std::uint64_t counts[4];
  for (auto& c : counts) c = in.u64();
  std::map<NameKey, std::vector<std::int64_t>> table;
  std::vector<std::int64_t> phys;
  for (int dim = 0; dim < 4; ++dim) {
    for (std::uint64_t e = 0; e < counts[dim]; ++e) {
      const std::int64_t tag = in.i32();
      in.skip_f64s(dim == 0 ? 3 : 6);  // the point, or the bounding box
      const std::uint64_t np = in.u64();
      in.expect(np, 4);
      phys.clear();
      for (std::uint64_t i = 0; i < np; ++i) phys.push_back(in.i32());
      if (dim > 0) in.skip_i32s(in.u64());  // bounding entities
      table[{static_cast<std::uint8_t>(dim), tag}] = phys;
    }
  }
  b.entities = std::move(table);
  in.end_section("$EndEntities");
}

// A later $Nodes section replaces an earlier one, as a later $Elements does: a file whose mesh
// was saved again (a view appended with its mesh) reads as one copy in either form.
template <class In>
void read_nodes(In& in, Builder& b, bool v4) {
  b.data.tags.clear();
  b.data.xyz.clear();
  if (!v4) {
    const std::uint64_t count = in.count_line();
    in.expect(count, 28);
    b.reserve_nodes(static_cast<std::size_t>(in.room(count, 8)));
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t tag = in.tag32();
      const double x = in.f64();
      const double y = in.f64();
      const double z = in.f64();
      b.add_node(tag, x, y, z);
    }
  } else {
    const std::uint64_t blocks = in.u64();
    const std::uint64_t total = in.u64();
    in.u64();
    in.u64();
    b.reserve_nodes(static_cast<std::size_t>(in.room(total, 8)));
    for (std::uint64_t k = 0; k < blocks; ++k) {
      in.i32();
      in.i32();
      const std::uint64_t parametric = in.u32();
      const std::uint64_t n = in.u64();
      if (parametric != 0) refuse_parametric_nodes();
      in.expect(n, 32);
      // The block's tags, then their positions; n is bounded by what the tags took.
      in.u64s(b.data.tags, n);
      in.f64s(b.data.xyz, 3 * n);
    }
  }
  in.end_section("$EndNodes");
}

std::uint32_t entity_groups(Builder& b, std::int64_t entity_dim, std::int64_t entity_tag) {
  const auto dim = static_cast<std::uint8_t>(static_cast<std::uint64_t>(entity_dim) & 0xffu);
  auto it = b.entities.find({dim, entity_tag});
  if (it == b.entities.end()) return b.groups_of(dim, {});
  return b.groups_of(dim, it->second);
}

// 2.2: each element with its type and tags. A binary file writes elements in groups under one
// header (type, how many, tags per element); a text file writes each with its own.
template <class In>
void read_elements_v2(In& in, Builder& b) {
  const std::uint64_t count = in.count_line();
  std::uint64_t read = 0;
  while (read < count) {
    ElementType type;
    std::uint64_t following = 1, ntags;
    if constexpr (In::kBinary) {
      const std::uint64_t code = in.u32();
      following = in.u32();
      ntags = in.u32();
      type = type_of_code(code);
      in.expect(following, checked_mul(4, 1 + ntags + static_cast<std::uint64_t>(nodes_per_cell(type))));
    } else {
      in.u64();  // the element's number
      type = type_of_code(in.u32());
      ntags = in.u32();
    }
    const auto nn = static_cast<std::uint64_t>(nodes_per_cell(type));
    const std::uint8_t dim = type_dimension(type);
    for (std::uint64_t e = 0; e < following; ++e) {
      if constexpr (In::kBinary) in.i32();  // the element's number
      std::optional<std::int64_t> phys;
      for (std::uint64_t k = 0; k < ntags; ++k) {
        const std::int64_t t = in.i32();
        if (k == 0 && t != 0) phys = t;
      }
      b.begin_elements(type, b.groups_of_tag(dim, phys));
      for (std::uint64_t j = 0; j < nn; ++j) b.data.node_tags.push_back(in.tag32());
    }
    read += following;
  }
}

// 4.1: blocks of elements of one type on one entity.
template <class In>
void read_elements_v4(In& in, Builder& b) {
  const std::uint64_t blocks = in.u64();
  in.u64();
  in.u64();
  in.u64();
  for (std::uint64_t k = 0; k < blocks; ++k) {
    const std::int64_t edim = in.i32();
    const std::int64_t etag = in.i32();
    const std::uint64_t code = in.u32();
    in.expect(1, 8);  // a binary block's count is there before its code is judged
    const ElementType type = type_of_code(code);
    const std::uint64_t n = in.u64();
    const auto nn = static_cast<std::uint64_t>(nodes_per_cell(type));
    in.expect(n, checked_mul(8, 1 + nn));
    const std::uint32_t groups = entity_groups(b, edim, etag);
    if (n > 0) {
      b.begin_elements(type, groups, static_cast<std::size_t>(n));
      in.u64_records(b.data.node_tags, n, nn);  // each element's number, then its nodes
    }
  }
}

template <class In>
void read_elements(In& in, Builder& b, bool v4) {
  b.data.runs.clear();
  b.data.node_tags.clear();
  if (v4) {
    read_elements_v4(in, b);
  } else {
    read_elements_v2(in, b);
  }
  in.end_section("$EndElements");
}

// ---- text files: the sections found first, then read in a fixed order ----

struct TextSections {
  std::optional<std::string_view> mesh_format, physical_names, entities, nodes, elements;
  bool parametric_nodes = false;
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

// The body of the last section of each name; an unclosed one runs to the end of the text.
TextSections split_sections(std::string_view text) {
  TextSections out;
  Lines lines(text);
  std::optional<std::string_view>* open = nullptr;
  std::string closing;
  std::size_t body = 0;
  bool in_section = false;
  while (!lines.done()) {
    const std::size_t start = lines.position();
    const std::string_view line = lines.next();
    if (!may_be_marker(line)) continue;
    const std::string_view t = trim_white_space(line);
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
    const std::string_view name = trim_white_space(rest);
    in_section = true;
    closing = "$End" + std::string(name);
    body = lines.position();
    if (name == "ParametricNodes") out.parametric_nodes = true;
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

void parse_text(std::string_view text, Builder& b) {
  if (!valid_utf8(text)) gmsh_fail("file declared ASCII but is not valid UTF-8");
  const TextSections s = split_sections(text);
  if (!s.mesh_format) gmsh_fail("missing $MeshFormat (is this a .msh file?)");
  const std::string version(TextSource(*s.mesh_format).take());
  if (s.physical_names) {
    TextSource in(*s.physical_names);
    read_names(in, b);
  }
  const std::string_view major = std::string_view(version).substr(0, version.find('.'));
  if (major != "2" && major != "4")
    gmsh_fail("unsupported MSH version " + msh_quoted(version) + " (supported: 2.2, 4.1)");
  const bool v4 = major == "4";
  if (v4 && s.entities) {
    TextSource in(*s.entities);
    read_entities(in, b);
  }
  if (s.parametric_nodes) refuse_parametric_nodes();
  if (!s.nodes) gmsh_fail("missing $Nodes");
  TextSource nodes(*s.nodes);
  read_nodes(nodes, b, v4);
  if (!s.elements) gmsh_fail("missing $Elements");
  TextSource elements(*s.elements);
  read_elements(elements, b, v4);
}

// ---- binary files: the sections read as they come ----

void parse_binary(std::string_view bytes, std::size_t after_header, std::uint32_t major, Builder& b) {
  BinarySource in(bytes, after_header);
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
  const bool v4 = major != 2;
  while (!in.done()) {
    const std::string_view line = in.next_line();
    if (line.empty() || line[0] != '$' || line.substr(0, 4) == "$End") continue;
    if (line == "$PhysicalNames") {
      read_names(in, b);
    } else if (line == "$Entities" && major == 4) {
      read_entities(in, b);
    } else if (line == "$Nodes") {
      read_nodes(in, b, v4);
    } else if (line == "$Elements") {
      read_elements(in, b, v4);
    } else if (line == "$ParametricNodes") {
      refuse_parametric_nodes();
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
    const char32_t c = decode_utf8_at(text, i, len);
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
  TextSource tk(header);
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
    parse_text(bytes, b);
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
