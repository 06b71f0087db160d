/*
 * Checks the byte format of the codec, the numbering of shared objects and a save and load of a
 * small mesh graph in memory. The codec tests compare the bytes a Writer produces, or feed
 * hand-made bytes to a Reader and compare the error text. The scope tests turn on the current
 * scope: handles are refused without one, and encode and decode must leave none installed. The
 * graph test then checks object identity after a load as well as values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "archive/archive.hpp"
#include "archive/codec.hpp"
#include "archive/scope.hpp"

namespace {

using namespace pym;
using namespace pym::archive;
using Bytes = std::vector<std::uint8_t>;
using pym::testing::error_of;

Bytes varint_of(std::uint64_t v) {
  Writer w;
  w.varint(v);
  return w.data();
}

Bytes i64_of(std::int64_t v) {
  Writer w;
  w.i64(v);
  return w.data();
}

// Returns the text of the DecodeError that read raises, or an empty string when it succeeds. Other
// exception types are not caught here, so they cannot pass for a decode error.
template <class F>
std::string decode_error(const Bytes& b, F&& read) {
  Reader r(b);
  try {
    read(r);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "";
}

TEST(ArchiveCodec, VarintAndZigzagForms) {
  // Values up to 250 take one byte. Above that a marker gives the width of the little-endian
  // integer after it: 0xfb for 16 bits, 0xfc for 32, 0xfd for 64. So 251 is the first value to
  // need a marker and becomes fb fb 00.
  EXPECT_EQ(varint_of(250), (Bytes{0xfa}));
  EXPECT_EQ(varint_of(251), (Bytes{0xfb, 0xfb, 0x00}));
  EXPECT_EQ(varint_of(65535), (Bytes{0xfb, 0xff, 0xff}));
  EXPECT_EQ(varint_of(65536), (Bytes{0xfc, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(varint_of(4294967296ull), (Bytes{0xfd, 0, 0, 0, 0, 1, 0, 0, 0}));
  // Signed values are zigzag-coded first, v >= 0 to 2v and v < 0 to -2v - 1, so small negatives
  // stay short. The largest int64 becomes 2^64 - 2 and the smallest 2^64 - 1.
  EXPECT_EQ(i64_of(-1), (Bytes{0x01}));
  EXPECT_EQ(i64_of(1), (Bytes{0x02}));
  EXPECT_EQ(i64_of(std::numeric_limits<std::int64_t>::max()),
            (Bytes{0xfd, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(i64_of(std::numeric_limits<std::int64_t>::min()),
            (Bytes{0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{123456789012}, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()}) {
    const Bytes b = i64_of(v);
    Reader r(b);
    EXPECT_EQ(r.i64(), v);
  }
  // A wider form than needed is accepted.
  const Bytes wide = {0xfb, 0x05, 0x00};
  Reader r(wide);
  EXPECT_EQ(r.u32(), 5u);
}

TEST(ArchiveCodec, DecodeErrorDescriptions) {
  struct Case {
    Bytes bytes;
    std::function<void(Reader&)> read;
    std::string description;
  };
  // additional counts the bytes still lacking for the piece being read: fc 01 02 promises four
  // bytes and has two, so 2. A string asks for its whole length at once (10 wanted, 2 there, 8
  // lacking), while bytes goes item by item and lacks 1. In the UTF-8 cases, error_len None means
  // the input stopped inside a sequence that was valid so far.
  const std::vector<Case> cases = {
      {{}, [](Reader& r) { r.u32(); }, "UnexpectedEnd { additional: 1 }"},
      {{0xfc, 1, 2}, [](Reader& r) { r.u32(); }, "UnexpectedEnd { additional: 2 }"},
      {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0}, [](Reader& r) { r.u32(); }, "InvalidIntegerType { expected: U32, found: U64 }"},
      {{0xfe}, [](Reader& r) { r.u64(); }, "InvalidIntegerType { expected: U64, found: U128 }"},
      {{0xfe}, [](Reader& r) { r.i64(); }, "InvalidIntegerType { expected: U64, found: U128 }"},
      {{0xff}, [](Reader& r) { r.count(); }, "InvalidIntegerType { expected: Usize, found: Reserved }"},
      {{1, 2, 3}, [](Reader& r) { r.f64(); }, "UnexpectedEnd { additional: 5 }"},
      {{2}, [](Reader& r) { r.boolean(); }, "InvalidBooleanValue(2)"},
      {{2}, [](Reader& r) { r.option_tag(); },
       "UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, found: 2 }"},
      {{5}, [](Reader& r) { r.variant(3); },
       "OtherString(\"invalid value: integer `5`, expected variant index 0 <= i < 3\")"},
      {{10, 'a', 'b'}, [](Reader& r) { r.string(); }, "UnexpectedEnd { additional: 8 }"},
      {{1, 0xff}, [](Reader& r) { r.string(); }, "Utf8 { inner: Utf8Error { valid_up_to: 0, error_len: Some(1) } }"},
      {{3, 'a', 0xe0, 0x80}, [](Reader& r) { r.string(); },
       "Utf8 { inner: Utf8Error { valid_up_to: 1, error_len: Some(1) } }"},
      {{3, 0xed, 0xa0, 0x80}, [](Reader& r) { r.string(); },
       "Utf8 { inner: Utf8Error { valid_up_to: 0, error_len: Some(1) } }"},
      {{3, 0xe2, 0x82, 'x'}, [](Reader& r) { r.string(); },
       "Utf8 { inner: Utf8Error { valid_up_to: 0, error_len: Some(2) } }"},
      {{2, 0xe2, 0x82}, [](Reader& r) { r.string(); }, "Utf8 { inner: Utf8Error { valid_up_to: 0, error_len: None } }"},
      {{5, 1, 2}, [](Reader& r) { r.bytes(); }, "UnexpectedEnd { additional: 1 }"},
      // A damaged count fails at the end of the input, without reserving for the count.
      {{0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 7}, [](Reader& r) { r.u32s(); }, "UnexpectedEnd { additional: 1 }"},
      {{0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 7}, [](Reader& r) { r.f64s(); }, "UnexpectedEnd { additional: 7 }"},
      {{0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0}, [](Reader& r) { r.strings(); }, "UnexpectedEnd { additional: 1 }"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes, c.read), c.description);
  EXPECT_EQ(other_string("a \"b\" \\c"), "OtherString(\"a \\\"b\\\" \\\\c\")");
}

TEST(ArchiveCodec, SequencesRoundTrip) {
  Writer w;
  const std::vector<double> xs = {0.0, -0.0, 1.5, std::numeric_limits<double>::infinity()};
  const std::vector<std::uint32_t> ids = {0, 250, 251, 70000, 0xffffffffu};
  const std::vector<std::string> names = {"", "é", "default"};
  w.f64s(xs);
  w.u32s(ids);
  w.strings(names);
  Reader r(w.data());
  const auto back = r.f64s();
  ASSERT_EQ(back.size(), xs.size());
  // -0.0 == 0.0 holds, so an ordinary comparison would not notice a lost sign.
  EXPECT_TRUE(std::signbit(back[1]));
  EXPECT_EQ(r.u32s(), ids);
  EXPECT_EQ(r.strings(), names);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(ArchiveScope, HandlesOutsideAnArchiveAreRefused) {
  Writer w;
  const auto c = CoordsHandle::make(Coords::create(1));
  EXPECT_EQ(error_of([&] { write_handle(w, c, [](const Coords&, Writer&) {}); }), kOutsideArchive);
  Bytes b{0};
  Reader r(b);
  EXPECT_EQ(error_of([&] { read_handle<Coords>(r); }), kOutsideArchive);
}

TEST(ArchiveScope, ObjectsAreNumberedOnceInOrderOfFirstSight) {
  InstallWriteScope install;
  const auto a = CoordsHandle::make(Coords::create(1));
  const auto b = CoordsHandle::make(Coords::create(2));
  int encoded = 0;
  // Counts its calls, which shows that asking for the number of a again does not encode it again.
  const auto encode = [&](const Coords& c, Writer& out) {
    ++encoded;
    out.u8(c.dim());
  };
  EXPECT_EQ(install.scope().number_of(a, encode), 0u);
  EXPECT_EQ(install.scope().number_of(b, encode), 1u);
  EXPECT_EQ(install.scope().number_of(a, encode), 0u);
  EXPECT_EQ(encoded, 2);
  // An object met again while its own payload is encoded is a cycle.
  const auto c = CoordsHandle::make(Coords::create(3));
  const std::string cycle = error_of([&] {
    install.scope().number_of(c, [&](const Coords&, Writer&) { install.scope().number_of(c, encode); });
  });
  // rfind with position 0 tests for a prefix, as the text after # depends on the object.
  EXPECT_EQ(cycle.rfind("serialization error: OtherString(\"the object graph has a cycle: <Coords #", 0), 0u) << cycle;
}

TEST(ArchiveFile, MeshGraphInMemory) {
  auto coords = CoordsHandle::make(Coords::create(2));
  // The corners of a unit square, cut along the diagonal 0-2: both triangles use node 0 and one
  // uses node 1. The refcounts 2 and 1 checked after the load follow from that.
  coords.write()->add_nodes(std::vector<double>{0, 0, 1, 0, 1, 1, 0, 1});
  const auto a = SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::TRI3, {0, 1, 2}));
  const auto b = SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::TRI3, {0, 2, 3}));
  Mesh mesh;
  mesh.add_sub(a);
  mesh.add_sub(b);
  const Roots roots = {{"mesh", mesh}, {"b", b}, {"n", Value(std::int64_t{-3})}};
  const Bytes bytes = encode(roots);
  EXPECT_EQ(bytes, encode(roots));
  const Roots back = decode(bytes, "memory");
  ASSERT_EQ(back.size(), 3u);
  // The roots come back in name order: b, mesh, n.
  EXPECT_EQ(back[0].first, "b");
  const auto& lb = std::get<SubMeshHandle>(back[0].second);
  const auto& lm = std::get<Mesh>(back[1].second);
  EXPECT_TRUE(lm.subs()[1].same(lb));
  EXPECT_FALSE(lb.same(b));
  const CoordsHandle lc = SubMesh::coords_of(lb);
  EXPECT_EQ(lc.read()->refcount(0), 2u);
  EXPECT_EQ(lc.read()->refcount(1), 1u);
  EXPECT_EQ(std::get<std::int64_t>(std::get<Value>(back[2].second)), -3);
  const Roots twice = {{"x", Value(1.0)}, {"x", Value(2.0)}};
  EXPECT_EQ(error_of([&] { encode(twice); }), "archive: \"x\" is given twice");
  EXPECT_EQ(current_write_scope(), nullptr);
  EXPECT_EQ(current_read_scope(), nullptr);
  // A load that fails part-way leaves no scope behind.
  Bytes cut = bytes;
  cut.resize(cut.size() - 3);
  EXPECT_NE(error_of([&] { decode(cut, "memory"); }), "");
  Bytes damaged = bytes;
  // The load may fail or succeed with this byte flipped; what counts is that no read scope stays
  // installed.
  damaged[damaged.size() - 1] ^= 0xff;
  (void)error_of([&] { decode(damaged, "memory"); });
  EXPECT_EQ(current_read_scope(), nullptr);
}

}  // namespace
