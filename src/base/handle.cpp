/*
 * Keeps the per-thread lock state behind the handles and the identity set used to lock each
 * container once. Releases that cannot run while locks are held wait in a thread's list, which
 * run_deferred empties once the last lock is given back. TryingLocks marks a stretch in which
 * locks are tried instead of waited for. The lock_order functions report a broken rule and abort.
 */
#include "base/handle.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

namespace pym {

const char* lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::SubModel: return "SubModel";
    case LockRank::SubMatrix: return "SubMatrix";
    case LockRank::SubEvolution: return "SubEvolution";
    case LockRank::FieldZone: return "field zone";
    case LockRank::SubSpace: return "SubFiniteElementSpace";
    case LockRank::SubMesh: return "SubMesh";
    case LockRank::Coords: return "Coords";
  }
  return "?";
}

namespace reentry {

thread_local constinit ThreadLocks thread_locks{};

namespace {
std::vector<std::function<void()>>& deferred_releases() {
  thread_local std::vector<std::function<void()>> list;
  return list;
}
}  // namespace

void run_deferred() noexcept {
  std::vector<std::function<void()>>& list = deferred_releases();
  while (!list.empty()) {
    // A release may take and drop locks itself, and so defer more work or re-enter this function.
    // Swapping the list out and clearing the flag first keeps this iteration valid; the outer loop
    // picks up late additions.
    std::vector<std::function<void()>> now;
    now.swap(list);
    thread_locks.deferred = 0;
    for (auto& f : now) {
      // An exception leaving this noexcept function would end the process and skip the remaining
      // releases.
      try {
        f();
      } catch (...) {
        // A release gives back what it can.
      }
    }
  }
}

void defer(std::function<void()> f) {
  ThreadLocks& t = thread_locks;
  if (t.held == 0 && t.trying == 0) {
    f();
    return;
  }
  deferred_releases().push_back(std::move(f));
  // A flag, not a count: unlocked() tests it without touching the list.
  t.deferred = 1;
}

}  // namespace reentry

TryingLocks::TryingLocks() {
  reentry::ThreadLocks& t = reentry::thread_locks;
  // With no lock held, waiting cannot block on this thread's own locks, so the object stays
  // inactive.
  if (t.held == 0 && t.trying == 0) return;
  active_ = true;
  ++t.trying;
  if constexpr (lock_order::kChecked) saved_ = std::exchange(lock_order::held(), lock_order::Held{});
}

TryingLocks::~TryingLocks() {
  if (!active_) return;
  // Deferred releases are not run here: the locks held around the outermost active object trigger
  // them when given back.
  --reentry::thread_locks.trying;
  if constexpr (lock_order::kChecked) lock_order::held() = saved_;
}

namespace lock_order {

Held& held() {
  thread_local Held counts;
  return counts;
}

void inversion(LockRank taken, LockRank held) {
  std::fprintf(stderr, "lock order inversion: a %s lock taken while holding a %s lock\n", lock_rank_name(taken),
               lock_rank_name(held));
  // abort() need not flush streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

void second_in_rank(LockRank rank) {
  std::fprintf(stderr, "lock order: a second %s lock taken beside a write lock of that rank\n", lock_rank_name(rank));
  std::fflush(stderr);
  std::abort();
}

void outside_set(LockRank rank) {
  const char* name = lock_rank_name(rank);
  std::fprintf(stderr, "lock order: a %s lock taken outside the address order of the %s locks held together\n", name,
               name);
  std::fflush(stderr);
  std::abort();
}

}  // namespace lock_order

// splitmix64 finaliser over the address, with a per-process random seed.
std::size_t IdentitySet::Hash::operator()(const void* p) const noexcept {
  // Drawn once and shared by all sets, since a hash must stay the same for a set's lifetime.
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  std::uint64_t z = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)) ^ seed;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

bool IdentitySet::insert(const void* id) {
  if (set_.empty()) {
    if (std::find(list_.begin(), list_.end(), id) != list_.end()) return false;
    list_.push_back(id);
    // The 17th identity copies the whole list into set_. From then on a non-empty set_ sends every
    // lookup there, and list_ no longer grows.
    if (list_.size() > kScanLimit) set_.insert(list_.begin(), list_.end());
    return true;
  }
  return set_.insert(id).second;
}

bool IdentitySet::contains(const void* id) const {
  if (set_.empty()) return std::find(list_.begin(), list_.end(), id) != list_.end();
  return set_.count(id) != 0;
}

}  // namespace pym
