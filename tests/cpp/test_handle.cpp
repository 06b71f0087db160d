/*
 * Checks the text of the library's errors, the identity of shared handles and the locking of
 * several handles at once. Copies of a handle refer to one container, so they compare the same,
 * print the same tag and count as one entry in a LockSet. Locks last as long as the LockSet, which
 * is why the locking test ends its scope before another thread writes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/error.hpp"
#include "base/handle.hpp"

namespace {

struct Box {
  static constexpr const char* kTypeName = "Coords";
  int v = 0;
};

TEST(Error, DisplayOfEachKind) {
  EXPECT_EQ(pym::Error::io("disk full").display(), "I/O error: disk full");
  EXPECT_EQ(pym::Error::serialization("bad tag").display(), "serialization error: bad tag");
  EXPECT_EQ(pym::Error::interrupted().display(), "computation interrupted");
  EXPECT_EQ(pym::Error::submesh_sealed().display(),
            "submesh is sealed: it is already used by a finite-element space, field or matrix and can no longer "
            "be modified");
  EXPECT_EQ(pym::Error::message("Matrix::finalize: x").display(), "Matrix::finalize: x");
}

TEST(Handle, IdentityAndText) {
  auto a = pym::Handle<Box>::make();
  auto b = a;
  auto c = pym::Handle<Box>::make();
  EXPECT_TRUE(a.same(b));
  EXPECT_FALSE(a.same(c));
  EXPECT_EQ(a.text(), b.text());
  const std::string t = a.text();
  EXPECT_EQ(t.rfind("<Coords #", 0), 0u);
  EXPECT_EQ(t.back(), '>');
  // The tag has at most six hex digits.
  EXPECT_LE(t.size(), std::string("<Coords #ffffff>").size());
  // Only the low 24 bits count and leading zeros are dropped: 0x12000abc keeps 000abc, printed as
  // abc.
  EXPECT_EQ(pym::Handle<Box>::identity_tag_of(reinterpret_cast<void*>(0x12000abc)), "#abc");
  EXPECT_EQ(pym::Handle<Box>::identity_tag_of(nullptr), "#0");
}

TEST(LockSet, SameContainerLockedOnce) {
  auto a = pym::Handle<Box>::make();
  auto b = a;
  {
    pym::LockSet locks;
    locks.read(a);
    locks.read(b);  // same container: not locked twice
    // Asking to write what the set already holds for reading throws instead of blocking on its own
    // lock.
    EXPECT_THROW(locks.write(b), std::logic_error);
  }
  // Everything released: a writer gets in.
  std::thread t([&] { a.write()->v = 3; });
  t.join();
  EXPECT_EQ(a.read()->v, 3);
}

}  // namespace
