#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/handle.hpp"

namespace {

struct Box {
  static constexpr const char* kTypeName = "Coords";
  int v = 0;
};

// Stand-ins for an outer and an inner container.
struct Zone {
  static constexpr pym::LockRank kLockRank = pym::LockRank::FieldZone;
};
struct Registry {
  static constexpr pym::LockRank kLockRank = pym::LockRank::Coords;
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
  EXPECT_LE(t.size(), std::string("<Coords #ffffff>").size());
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
    EXPECT_THROW(locks.write(b), std::logic_error);
  }
  // Everything released: a writer gets in.
  std::thread t([&] { a.write()->v = 3; });
  t.join();
  EXPECT_EQ(a.read()->v, 3);
}

TEST(HandleList, AppendUniqueKeepsFirstOccurrencesInOrder) {
  // Both sides of the switch from scanning to hashing (16 handles).
  for (const std::size_t n : {3u, 40u}) {
    std::vector<pym::Handle<Box>> made;
    for (std::size_t i = 0; i < n; ++i) made.push_back(pym::Handle<Box>::make());
    std::vector<pym::Handle<Box>> list{made[1], made[0]};
    // made[0] and made[1] again, every handle twice, in reverse.
    std::vector<pym::Handle<Box>> more;
    for (std::size_t i = n; i-- > 0;) more.insert(more.end(), {made[i], made[i]});
    pym::append_unique(list, more);
    std::vector<const void*> expected{made[1].identity(), made[0].identity()};
    for (std::size_t i = n; i-- > 2;) expected.push_back(made[i].identity());
    std::vector<const void*> got;
    for (const auto& h : list) got.push_back(h.identity());
    EXPECT_EQ(got, expected) << n;
    pym::append_unique(list, made[0]);
    EXPECT_EQ(list.size(), n);
    const auto fresh = pym::Handle<Box>::make();
    pym::append_unique(list, fresh);
    EXPECT_TRUE(list.back().same(fresh));
  }
}

TEST(HandleList, AppendUniqueMatchesANaiveFilterAcrossTheScanLimit) {
  std::vector<pym::Handle<Box>> pool;
  for (int i = 0; i < 24; ++i) pool.push_back(pym::Handle<Box>::make());
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    std::uniform_int_distribution<std::size_t> len(0, 24), pick(0, pool.size() - 1);
    std::vector<pym::Handle<Box>> held, more;
    for (std::size_t k = len(rng); k > 0; --k) held.push_back(pool[pick(rng)]);
    for (std::size_t k = len(rng); k > 0; --k) more.push_back(pool[pick(rng)]);
    // Repeats already in `held` stay; each handle of `more` is added once, if not there yet.
    std::vector<const void*> want;
    for (const auto& h : held) want.push_back(h.identity());
    for (const auto& h : more)
      if (std::find(want.begin(), want.end(), h.identity()) == want.end()) want.push_back(h.identity());
    const auto united = pym::unique_union<Box>(held, more);
    pym::append_unique(held, more);
    std::vector<const void*> got;
    for (const auto& h : held) got.push_back(h.identity());
    EXPECT_EQ(got, want) << "trial " << trial;
    // unique_union drops the repeats of its left side too.
    std::vector<const void*> first;
    for (const void* id : want)
      if (std::find(first.begin(), first.end(), id) == first.end()) first.push_back(id);
    std::vector<const void*> union_ids;
    for (const auto& h : united) union_ids.push_back(h.identity());
    EXPECT_EQ(union_ids, first) << "trial " << trial;
  }
}

TEST(LockOrder, RanksTakenInOrderAreCountedAndReleased) {
  if (!pym::lock_order::kChecked) GTEST_SKIP() << "lock order checked in test builds only";
  const auto zone = pym::Handle<Zone>::make();
  const auto other = pym::Handle<Zone>::make();
  const auto coords = pym::Handle<Registry>::make();
  const auto& held = pym::lock_order::held();
  {
    pym::LockSet locks;
    locks.read(other);
    locks.read(zone);
    locks.read(other);  // once
    locks.write(coords);
    EXPECT_EQ(held.all[static_cast<std::size_t>(pym::LockRank::FieldZone)], 2u);
    EXPECT_EQ(held.all[static_cast<std::size_t>(pym::LockRank::Coords)], 1u);
    EXPECT_EQ(held.writes[static_cast<std::size_t>(pym::LockRank::Coords)], 1u);
    auto moved = std::move(locks);
  }
  {
    const auto z = zone.read();
    auto c = coords.read();
    const auto moved = std::move(c);  // counted once
  }
  for (std::uint32_t n : held.all) EXPECT_EQ(n, 0u);
  for (std::uint32_t n : held.writes) EXPECT_EQ(n, 0u);
}

// Foreign code run while the thread holds locks (a signal handler in a poll) waits for none: a lock
// it cannot have at once is refused, a free one is taken whatever its rank, a release that needs a
// held one waits until the thread holds no lock.
TEST(TryingLocks, RefusedOnlyWhereTheThreadIsHeldUp) {
  const auto zone = pym::Handle<Zone>::make();
  const auto coords = pym::Handle<Box>::make();
  const auto other = pym::Handle<Box>::make();
  int released = 0;
  {
    const pym::TryingLocks outside;  // the thread holds no lock: nothing is tried
    EXPECT_EQ(pym::reentry::thread_locks.trying, 0u);
    pym::reentry::defer([&] { ++released; });
    EXPECT_EQ(released, 1);
  }
  {
    const auto held = coords.read();
    const pym::TryingLocks trying;
    try {
      (void)coords.write();
      ADD_FAILURE() << "a write lock on a container the thread reads was taken";
    } catch (const pym::LockRefused& e) {
      EXPECT_STREQ(e.container, "Coords");
      EXPECT_TRUE(e.change);
    }
    pym::LockSet set;
    EXPECT_THROW(set.write(coords), pym::LockRefused);
    { const auto again = coords.read(); }  // a second reader waits for nothing
    { const auto z = zone.write(); }       // a free container of an outer rank is taken
    { const auto w = other.write(); }
    pym::reentry::defer([&] { ++released; });
    EXPECT_EQ(released, 1);
  }
  EXPECT_EQ(released, 2);  // once the thread let go of the registry
  EXPECT_EQ(pym::reentry::thread_locks.held, 0u);
  { const auto w = coords.write(); }  // waited for again
  for (std::uint32_t n : pym::lock_order::held().all) EXPECT_EQ(n, 0u);
}

TEST(LockOrderDeathTest, InversionAborts) {
  if (!pym::lock_order::kChecked) GTEST_SKIP() << "lock order checked in test builds only";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto zone = pym::Handle<Zone>::make();
  const auto coords = pym::Handle<Registry>::make();
  const char* message = "lock order inversion: a field zone lock taken while holding a Coords lock";
  EXPECT_DEATH(
      {
        const auto c = coords.read();
        const auto z = zone.read();
      },
      message);
  EXPECT_DEATH(
      {
        pym::LockSet locks;
        locks.write(coords);
        locks.read(zone);
      },
      message);
  // A write lock is alone in its rank.
  const auto other = pym::Handle<Zone>::make();
  EXPECT_DEATH(
      {
        const auto w = zone.write();
        const auto r = other.read();
      },
      "a second field zone lock taken beside a write lock");
  EXPECT_DEATH(
      {
        const auto r = other.read();
        const auto w = zone.write();
      },
      "a second field zone lock taken beside a write lock");
}

// Locks of one rank held together by read_all are in address order: a lock of that rank taken
// alone beside them could invert it.
TEST(LockOrderDeathTest, LocksOfARankTakenOutsideTheSetAbort) {
  if (!pym::lock_order::kChecked) GTEST_SKIP() << "lock order checked in test builds only";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto a = pym::Handle<Zone>::make();
  const auto b = pym::Handle<Zone>::make();
  const auto c = pym::Handle<Zone>::make();
  const char* outside = "a field zone lock taken outside the address order of the field zone locks held together";
  EXPECT_DEATH(
      {
        pym::LockSet locks;
        locks.read_all(a, b);
        const auto z = c.read();
      },
      outside);
  EXPECT_DEATH(
      {
        pym::LockSet locks;
        locks.read_all(a, b);
        pym::LockSet more;
        more.read(c);
      },
      outside);
  // One set, later ranks, and a set taken again after the first is released are fine.
  {
    pym::LockSet locks;
    locks.read_all(a, b, a);
    const auto coords = pym::Handle<Registry>::make();
    const auto r = coords.read();
  }
  {
    pym::LockSet locks;
    locks.read_all(b, c);
  }
  for (std::uint32_t n : pym::lock_order::held().ordered) EXPECT_EQ(n, 0u);
}

TEST(CacheCell, ReferenceReadsShareTheFilledValueUntilAReset) {
  pym::CacheCell<int> cell;
  int made = 0;
  const auto make = [&] { return std::make_shared<const int>(++made * 10); };
  const int& first = cell.ref(make);
  EXPECT_EQ(first, 10);
  EXPECT_EQ(&cell.ref(make), &first);
  EXPECT_EQ(cell.get_or_fill(make).get(), &first);
  cell.reset();
  EXPECT_EQ(cell.ref(make), 20);  // refilled, not the dropped value
  pym::CacheCell<int> moved(std::move(cell));
  EXPECT_EQ(moved.ref(make), 20);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(cell.ref(make), 30);  // the moved-from cell is empty
}

}  // namespace
