/*
 * Encodes values into a growing byte buffer and decodes them again from a byte slice. Strings and
 * sequences are a varint count followed by their contents, and the bytes carry no field names, so
 * reads must follow the order of the writes. Writer makes room before it appends, so growth passes
 * through its own polled copy. Reader moves one position forward past what it has taken and throws
 * DecodeError when an item is cut short or malformed. Long copies and loops on both sides stop at
 * intervals to look for a cancel.
 */
#include "archive/codec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "base/unicode.hpp"

namespace pym::archive {

namespace {

const char* int_type_name(IntType t) {
  switch (t) {
    case IntType::U16: return "U16";
    case IntType::U32: return "U32";
    case IntType::U64: return "U64";
    default: return "Usize";
  }
}

// The number is the shortfall, not the size of the item: an f64 with 3 bytes left reports 5.
[[noreturn]] void unexpected_end(std::size_t missing) {
  throw DecodeError("UnexpectedEnd { additional: " + std::to_string(missing) + " }");
}

// Shifts the value instead of copying its memory, so the low byte comes first on any host: a
// 16-bit 300 (0x012c) is stored as 0x2c, 0x01.
template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller has already checked that n bytes are there. n is at most 8, and each byte is widened
// to 64 bits before its shift, which would otherwise overflow an int.
std::uint64_t get_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::string other_string(std::string_view text) {
  std::string s = "OtherString(\"";
  for (char c : text) {
    if (c == '"' || c == '\\') s += '\\';
    s += c;
  }
  return s + "\")";
}

// ---- Writer ----

void Writer::grow(std::size_t n) {
  // Doubling keeps repeated appends cheap, and the other bound covers one large request: with 100
  // bytes used, a capacity of 128 and n = 200, the new capacity is 300, not 256.
  const std::size_t capacity = std::max(buf_.size() + n, 2 * buf_.capacity());
  constexpr std::size_t kPiece = std::size_t{1} << 24;
  if (buf_.size() <= kPiece) {
    buf_.reserve(capacity);
    return;
  }
  // The old buffer stays whole until the swap, so an exception before it loses nothing already
  // written. Both buffers are in memory meanwhile.
  std::vector<std::uint8_t> next;
  next.reserve(capacity);
  for (std::size_t at = 0; at < buf_.size(); at += kPiece) {
    poll_cancel_step();
    const auto first = buf_.begin() + static_cast<std::ptrdiff_t>(at);
    next.insert(next.end(), first, first + static_cast<std::ptrdiff_t>(std::min(kPiece, buf_.size() - at)));
  }
  buf_.swap(next);
}

void Writer::varint(std::uint64_t v) {
  // The longest form is a marker byte and eight value bytes; with that room made, the appends
  // below cannot reallocate.
  room(9);
  // Values up to 250 are their own single byte, and 251 to 253 announce 2, 4 or 8 bytes: 250 is
  // one byte, 300 becomes 251, 44, 1.
  if (v <= 250) {
    buf_.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xffff) {
    buf_.push_back(251);
    put_le(buf_, static_cast<std::uint16_t>(v));
  } else if (v <= 0xffffffffu) {
    buf_.push_back(252);
    put_le(buf_, static_cast<std::uint32_t>(v));
  } else {
    buf_.push_back(253);
    put_le(buf_, v);
  }
}

void Writer::i64(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  // Zigzag puts the sign in the lowest bit so that small negative numbers stay short: 2 becomes 4,
  // -1 becomes 1, -3 becomes 5. The shift is done unsigned, so the smallest int64 works too and
  // gives the largest code.
  varint(v >= 0 ? u << 1 : ~(u << 1));
}

void Writer::f64(double v) {
  room(8);
  put_le(buf_, std::bit_cast<std::uint64_t>(v));
}

void Writer::string(std::string_view s) {
  varint(s.size());
  // Without this the insert could make the vector regrow by itself, in one copy with no poll.
  room(s.size());
  buf_.insert(buf_.end(), s.begin(), s.end());
}

void Writer::bytes(std::span<const std::uint8_t> b) {
  varint(b.size());
  raw(b);
}

void Writer::raw(std::span<const std::uint8_t> b) {
  // Pieces of 256 KiB: a poll every 4096 of them would come too late.
  constexpr std::size_t kPiece = std::size_t{1} << 18;
  // Room for the whole run is made once, so no piece causes a regrowth. This may move the buffer,
  // so b must not point into it.
  room(b.size());
  for (std::size_t at = 0; at < b.size(); at += kPiece) {
    if (at > 0) poll_cancel_step();
    const std::size_t n = std::min(kPiece, b.size() - at);
    buf_.insert(buf_.end(), b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
}

void Writer::f64s(std::span<const double> v) {
  varint(v.size());
  // On a little-endian host the doubles already lie in memory as f64 would write them, so both
  // branches give the same bytes.
  if constexpr (std::endian::native == std::endian::little) {
    raw(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(double)));
  } else {
    for (std::size_t i = 0; i < v.size(); ++i) {
      poll_at(i);
      f64(v[i]);
    }
  }
}

void Writer::u32s(std::span<const std::uint32_t> v) {
  varint(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    poll_at(i);
    varint(v[i]);
  }
}

void Writer::strings(std::span<const std::string> v) {
  varint(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    poll_at(i);
    string(v[i]);
  }
}

// ---- Reader ----

std::size_t Reader::reserve_limit(std::size_t count, std::size_t element_size) {
  // For 32-byte elements the limit is 32768, whatever the count. An element size of 0 is taken as
  // 1 to avoid dividing by zero.
  return std::min<std::size_t>(count, (std::size_t{1} << 20) / std::max<std::size_t>(element_size, 1));
}

void Reader::need(std::size_t n) const {
  // Compares with what is left instead of adding n to the position, a sum that could wrap.
  if (remaining() < n) unexpected_end(n - remaining());
}

std::uint64_t Reader::varint(IntType target) {
  need(1);
  const std::uint8_t b = data_[pos_++];
  if (b <= 250) return b;
  const char* found = b == 251 ? "U16" : b == 252 ? "U32" : b == 253 ? "U64" : b == 254 ? "U128" : "Reserved";
  // Markers 254 and 255 get width 16, above the largest limit, so they are refused for each target
  // before any value bytes are read.
  const int width = b == 251 ? 2 : b == 252 ? 4 : b == 253 ? 8 : 16;
  const int limit = target == IntType::U16 ? 2 : target == IntType::U32 ? 4 : 8;
  // The marker decides, not the value: a 7 stored in the 8-byte form is refused for a U32, while a
  // 2-byte form is accepted for a U64.
  if (width > limit) {
    throw DecodeError(std::string("InvalidIntegerType { expected: ") + int_type_name(target) + ", found: " + found +
                      " }");
  }
  need(static_cast<std::size_t>(width));
  const std::uint64_t v = get_le(data_.data() + pos_, static_cast<std::size_t>(width));
  pos_ += static_cast<std::size_t>(width);
  return v;
}

std::uint8_t Reader::u8() {
  need(1);
  return data_[pos_++];
}

bool Reader::boolean() {
  const std::uint8_t b = u8();
  if (b > 1) throw DecodeError("InvalidBooleanValue(" + std::to_string(b) + ")");
  return b == 1;
}

std::int64_t Reader::i64() {
  const std::uint64_t z = u64();
  // Undoes the zigzag: the second operand is 0 for an even code and all ones for an odd one, so 4
  // gives 2, and 5 gives 2 with all bits flipped, which is -3.
  return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
}

double Reader::f64() {
  need(8);
  const std::uint64_t v = get_le(data_.data() + pos_, 8);
  pos_ += 8;
  return std::bit_cast<double>(v);
}

std::string Reader::string() {
  const std::uint64_t n = u64();
  // Compared in 64 bits before the narrowing below, so a huge length cannot be cut down to one
  // that fits.
  if (n > remaining()) unexpected_end(static_cast<std::size_t>(n - remaining()));
  const auto s = data_.subspan(pos_, static_cast<std::size_t>(n));
  // Checked before the position moves, so after a fault it still stands at the first byte of the
  // text.
  if (const auto fault = utf8_fault(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()))) {
    throw DecodeError("Utf8 { inner: Utf8Error { valid_up_to: " + std::to_string(fault->valid_up_to) +
                      ", error_len: " +
                      (fault->error_len ? "Some(" + std::to_string(*fault->error_len) + ")" : std::string("None")) +
                      " } }");
  }
  pos_ += s.size();
  return std::string(s.begin(), s.end());
}

// The view shares the bytes the reader was given, so it must not outlive them.
std::span<const std::uint8_t> Reader::bytes_view() {
  const std::uint64_t n = count();
  // Taken one at a time: a cut item reports one missing byte.
  if (n > remaining()) unexpected_end(1);
  const auto s = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += s.size();
  return s;
}

std::vector<std::uint8_t> Reader::bytes() {
  const auto s = bytes_view();
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// A stored array of doubles, copied in pieces with a look for Ctrl-C between them (hundreds of
// megabytes are seconds of page faults); the count is checked against the bytes left first.
template <class Vec>
Vec Reader::doubles() {
  constexpr std::size_t kPiece = std::size_t{1} << 19;  // 4 MiB of values
  const std::uint64_t n = count();
  // Dividing the bytes left avoids the overflow that n * 8 could have. With 20 bytes left there
  // are 2 whole values; a count of 3 reports 4 missing bytes, those that complete the third.
  const std::size_t whole = remaining() / 8;
  if (n > whole) unexpected_end(8 - remaining() % 8);
  Vec v;
  v.reserve(static_cast<std::size_t>(n));
  for (std::size_t at = 0; at < n; at += kPiece) {
    poll_cancel_step();
    const std::size_t m = std::min<std::size_t>(kPiece, static_cast<std::size_t>(n) - at);
    if constexpr (std::endian::native == std::endian::little) {
      const std::size_t size = v.size();
      // Stays within the reserved capacity, so earlier pieces are not moved. The memcpy is needed
      // because the position may not be aligned for a double.
      v.resize(size + m);
      std::memcpy(v.data() + size, data_.data() + pos_, m * 8);
      pos_ += m * 8;
    } else {
      for (std::size_t i = 0; i < m; ++i) v.push_back(f64());
    }
  }
  return v;
}

std::vector<double> Reader::f64s() { return doubles<std::vector<double>>(); }

ValueBuffer Reader::values() { return doubles<ValueBuffer>(); }

std::vector<std::uint32_t> Reader::u32s() {
  const std::uint64_t n = count();
  std::vector<std::uint32_t> v;
  // Each value takes a byte at least: a count past the bytes left fails before the end of them,
  // and the values fit without a regrowth (a copy of hundreds of megabytes) on the way.
  v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining())));
  for (std::uint64_t i = 0; i < n; ++i) {
    poll_at(i);
    v.push_back(u32());
  }
  return v;
}

std::vector<std::string> Reader::strings() {
  const std::uint64_t n = count();
  std::vector<std::string> v;
  // An empty string takes one byte of input but a whole std::string in memory, so the bytes left
  // would be too loose a bound here.
  v.reserve(reserve_limit(static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)), sizeof(std::string)));
  for (std::uint64_t i = 0; i < n; ++i) {
    poll_at(i);
    v.push_back(string());
  }
  return v;
}

bool Reader::option_tag() {
  const std::uint8_t b = u8();
  if (b > 1) {
    throw DecodeError(
        "UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, found: " +
        std::to_string(b) + " }");
  }
  return b == 1;
}

// n itself is excluded: with n = 3 the indices 0 to 2 pass, so a caller can cast the result to an
// enum of n values numbered from 0.
std::uint32_t Reader::variant(std::uint32_t n) {
  const std::uint32_t i = u32();
  if (i >= n) {
    throw DecodeError(other_string("invalid value: integer `" + std::to_string(i) +
                                   "`, expected variant index 0 <= i < " + std::to_string(n)));
  }
  return i;
}

}  // namespace pym::archive
