// The archive's one encoding: varints, zigzag integers, little-endian f64, strings, sequences,
// options and variant indices, written to a growing buffer and read back from a byte slice.
//
// Reading treats the bytes as outside input: every length is checked against what is left
// before anything is set aside for it, and a sequence reserves at most 1 MiB ahead whatever
// its count says. A malformed item throws DecodeError with the description the archive's
// messages show ("UnexpectedEnd { additional: 1 }", ...).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_poll.hpp"
#include "base/value_buffer.hpp"

namespace pym::archive {

// A failure to decode: its description, as the serialisation error shows it.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "OtherString(\"<text>\")" with double quotes and backslashes escaped.
std::string other_string(std::string_view text);

// The integer widths of the descriptions.
enum class IntType : std::uint8_t { U16, U32, U64, Usize };

class Writer {
 public:
  // Called at item i of a long loop over values to encode: looks for Ctrl-C every 4096 items.
  static void poll_at(std::uint64_t i) {
    if ((i & 4095u) == 0) poll_cancel();
  }

  Writer() = default;
  explicit Writer(std::size_t capacity) { buf_.reserve(capacity); }

  // Room for `more` bytes ahead (a size hint; growth stays geometric).
  void reserve_more(std::size_t more) { room(more); }
  void varint(std::uint64_t v);
  void u8(std::uint8_t v) {
    room(1);
    buf_.push_back(v);
  }
  void boolean(bool v) {
    room(1);
    buf_.push_back(v ? 1 : 0);
  }
  void i64(std::int64_t v);
  void f64(double v);
  void string(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);
  // Long runs are copied in pieces, with a look for Ctrl-C between them.
  void raw(std::span<const std::uint8_t> b);
  // A sequence of f64: the count, then the values (copied in bulk on little-endian hosts).
  void f64s(std::span<const double> v);
  void u32s(std::span<const std::uint32_t> v);
  void strings(std::span<const std::string> v);
  void option_tag(bool present) {
    room(1);
    buf_.push_back(present ? 1 : 0);
  }

  const std::vector<std::uint8_t>& data() const { return buf_; }
  std::vector<std::uint8_t> take() { return std::move(buf_); }
  std::size_t size() const { return buf_.size(); }

 private:
  // Room for n more bytes. The buffer grows geometrically; a large one is copied over in pieces
  // with a look for Ctrl-C between them, so no growth is a long stretch without one.
  void room(std::size_t n) {
    if (buf_.capacity() - buf_.size() < n) grow(n);
  }
  void grow(std::size_t n);
  std::vector<std::uint8_t> buf_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  // Called at item i of a long loop over decoded values: looks for Ctrl-C every 4096 items.
  static void poll_at(std::uint64_t i) {
    if ((i & 4095u) == 0) poll_cancel();
  }

  std::uint64_t varint(IntType target);
  std::uint32_t u32() { return static_cast<std::uint32_t>(varint(IntType::U32)); }
  std::uint64_t u64() { return varint(IntType::U64); }
  std::uint64_t count() { return varint(IntType::Usize); }
  std::uint8_t u8();
  bool boolean();
  std::int64_t i64();
  double f64();
  std::string string();
  std::vector<std::uint8_t> bytes();
  // The same without a copy: a view into the input.
  std::span<const std::uint8_t> bytes_view();
  std::vector<double> f64s();
  // The same into a field's value storage.
  ValueBuffer values();
  std::vector<std::uint32_t> u32s();
  std::vector<std::string> strings();
  // An option's tag: false for none, true when a value follows.
  bool option_tag();
  // A variant index below n; another fails with the invalid-value description.
  std::uint32_t variant(std::uint32_t n);

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }

  // At most this many elements of `element_size` bytes are reserved ahead of decoding.
  static std::size_t reserve_limit(std::size_t count, std::size_t element_size);

 private:
  // Throws UnexpectedEnd when fewer than n bytes are left.
  void need(std::size_t n) const;
  template <class Vec>
  Vec doubles();
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace pym::archive
