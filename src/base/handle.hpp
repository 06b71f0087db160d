// Shared handles: reference-counted containers, each guarded by a reader/writer lock.
//
// Locking rules, followed everywhere:
//  - a thread never takes the same lock twice: when several handles may name one
//    container, lock through LockSet, which locks each distinct container once;
//  - a read lock is never upgraded to a write lock;
//  - a Node or SubMesh handle is never released while its Coords lock is held;
//  - container locks are dropped before the interpreter lock is taken back;
//  - nested parallel loops run under a lock are isolated (see parallel.hpp);
//  - locks are taken in rank order (LockRank below): while a thread holds a lock of some rank
//    it takes only locks of the same or a later rank; several locks of one rank are read locks
//    (a thread holding a write lock takes no other lock of its rank);
//  - caches dropped on change live in a CacheCell, safe to fill from several threads;
//  - foreign code run while this thread holds locks (a signal handler run by a poll) waits for no
//    lock: see TryingLocks below.
//
// Builds with PYM_CHECK_LOCK_ORDER (the test builds) count the ranks each thread holds and
// abort with a message on an inversion.
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pym {

// Lock ranks, outermost first. The zones of a field are locked before their supports (a
// node-field view locks every zone, then every submesh; an element-field operation a zone,
// then its sub-space); a submesh before its Coords (a node list is read, then positions and
// counts). Several read locks of one rank go through one LockSet (each distinct container
// once, in address order: LockSet::read_all); a write lock is alone in its rank.
enum class LockRank : std::uint8_t {
  SubMatrix,  // a matrix block, before the sub-model it is computed from and its supports
  SubModel,   // a sub-model, before the spaces and fields it holds
  SubEvolution,  // a curve, before the field zones it is built from or cut into
  FieldZone,  // SubNodeField, SubElementField
  SubSpace,   // SubFiniteElementSpace
  SubMesh,
  Coords,
};
inline constexpr std::size_t kLockRankCount = 7;
const char* lock_rank_name(LockRank rank);

template <class T>
concept RankedContainer = requires {
  { T::kLockRank } -> std::convertible_to<LockRank>;
};

namespace lock_order {
#if defined(PYM_CHECK_LOCK_ORDER)
inline constexpr bool kChecked = true;
#else
inline constexpr bool kChecked = false;
#endif

// Locks of each rank the calling thread holds, of those the write locks, and the read locks taken
// together in address order by one LockSet::read_all (checked builds).
struct Held {
  std::array<std::uint32_t, kLockRankCount> all{};
  std::array<std::uint32_t, kLockRankCount> writes{};
  std::array<std::uint32_t, kLockRankCount> ordered{};
};
Held& held();
// How a lock is taken: alone, or by a read_all with the others of its rank.
enum class Taken : std::uint8_t { Alone, InSet };
// Prints both ranks to stderr and aborts.
[[noreturn]] void inversion(LockRank taken, LockRank held);
[[noreturn]] void second_in_rank(LockRank rank);
// A lock of a rank taken alone beside the locks of that rank a read_all holds.
[[noreturn]] void outside_set(LockRank rank);

inline void acquire(LockRank rank, bool exclusive, Taken how = Taken::Alone) {
  Held& h = held();
  const auto k = static_cast<std::size_t>(rank);
  for (std::size_t r = k + 1; r < kLockRankCount; ++r) {
    if (h.all[r] != 0) inversion(rank, static_cast<LockRank>(r));
  }
  if (h.writes[k] != 0 || (exclusive && h.all[k] != 0)) second_in_rank(rank);
  // Field zones held together follow one address order: none is added outside it. (Other ranks
  // still take a support or a registry alone beside a view's: not checked.)
  if (rank == LockRank::FieldZone && how == Taken::Alone && h.ordered[k] != 0) outside_set(rank);
  ++h.all[k];
  if (exclusive) ++h.writes[k];
  if (how != Taken::Alone) ++h.ordered[k];
}
inline void release(LockRank rank, bool exclusive, Taken how = Taken::Alone) {
  Held& h = held();
  --h.all[static_cast<std::size_t>(rank)];
  if (exclusive) --h.writes[static_cast<std::size_t>(rank)];
  if (how != Taken::Alone) --h.ordered[static_cast<std::size_t>(rank)];
}

// The rank of T's lock for checking, or -1 when unchecked (other builds, unranked types).
template <class T>
constexpr int rank_of() {
  if constexpr (kChecked && RankedContainer<T>) return static_cast<int>(T::kLockRank);
  return -1;
}

// Counts one held lock of a rank while alive; taken before the lock itself.
class Token {
 public:
  Token() = default;
  Token(int rank, bool exclusive) : rank_(rank), exclusive_(exclusive) {
    if (rank_ >= 0) acquire(static_cast<LockRank>(rank_), exclusive_);
  }
  Token(Token&& o) noexcept : rank_(std::exchange(o.rank_, -1)), exclusive_(o.exclusive_) {}
  Token& operator=(Token&&) = delete;
  ~Token() { release(); }
  void release() noexcept {
    if (rank_ >= 0) lock_order::release(static_cast<LockRank>(std::exchange(rank_, -1)), exclusive_);
  }

 private:
  int rank_ = -1;
  bool exclusive_ = false;
};
}  // namespace lock_order

// Re-entry on one thread. A poll for Ctrl-C may run foreign code (a Python signal handler) on a
// thread that holds container locks, and that code may ask for those same containers: waiting
// would never end. So while a TryingLocks lives, every lock this thread takes is tried: a lock it
// cannot have at once is refused with LockRefused, and a release that needs one (a Node's, a
// SubMesh's) is deferred until the thread holds no container lock.
struct LockRefused {
  const char* container;  // the container's class, as scripts name it
  bool change = false;    // the refused lock was a write lock
};

namespace reentry {
struct ThreadLocks {
  std::uint32_t held = 0;      // container locks the thread holds
  std::uint32_t trying = 0;    // open TryingLocks
  std::uint32_t deferred = 0;  // releases waiting for the thread to hold no lock
};
extern thread_local constinit ThreadLocks thread_locks;

// Runs the releases deferred on this thread.
void run_deferred() noexcept;
// Defers f until this thread holds no container lock outside a TryingLocks (runs it now when so).
void defer(std::function<void()> f);

// Locks m (a write lock when `exclusive`), or refuses it without waiting inside a TryingLocks.
inline void lock(std::shared_mutex& m, bool exclusive, const char* container) {
  ThreadLocks& t = thread_locks;
  if (t.trying == 0) {
    if (exclusive) m.lock(); else m.lock_shared();
  } else if (!(exclusive ? m.try_lock() : m.try_lock_shared())) {
    throw LockRefused{container, exclusive};
  }
  ++t.held;
}
// After a lock is given back (and its rank released): the deferred releases once none is held.
inline void unlocked() noexcept {
  ThreadLocks& t = thread_locks;
  if (--t.held == 0 && t.trying == 0 && t.deferred != 0) run_deferred();
}

// The lock of one Read or Write guard, counted for the lock-order checks.
class Held {
 public:
  Held(std::shared_mutex& m, bool exclusive, int rank, const char* container)
      : rank_(rank, exclusive), m_(&m), exclusive_(exclusive) {
    lock(m, exclusive, container);
  }
  Held(Held&& o) noexcept : rank_(std::move(o.rank_)), m_(std::exchange(o.m_, nullptr)), exclusive_(o.exclusive_) {}
  Held& operator=(Held&&) = delete;
  ~Held() {
    if (!m_) return;
    if (exclusive_) m_->unlock(); else m_->unlock_shared();
    rank_.release();
    unlocked();
  }

 private:
  lock_order::Token rank_;
  std::shared_mutex* m_;
  bool exclusive_;
};
}  // namespace reentry

// While alive, and only when this thread holds container locks: every lock the thread takes is
// tried (see above). The locks it takes are then a frame of their own for the lock-order checks,
// since none of them waits.
class TryingLocks {
 public:
  TryingLocks();
  ~TryingLocks();
  TryingLocks(const TryingLocks&) = delete;
  TryingLocks& operator=(const TryingLocks&) = delete;

 private:
  bool active_ = false;
  lock_order::Held saved_{};
};

// A set of container identities: a scan while small, a hash set (seeded per process) beyond.
class IdentitySet {
 public:
  // True when `id` was not in the set yet.
  bool insert(const void* id);
  bool contains(const void* id) const;

 private:
  struct Hash {
    std::size_t operator()(const void* p) const noexcept;
  };
  static constexpr std::size_t kScanLimit = 16;
  std::vector<const void*> list_;
  std::unordered_set<const void*, Hash> set_;
};

template <class T>
concept NamedContainer = requires { T::kTypeName; };

// The class name of a container for refusals.
template <class T>
constexpr const char* container_name() {
  if constexpr (NamedContainer<T>) {
    return T::kTypeName;
  } else {
    return "container";
  }
}

template <class T>
class Handle {
  struct Box {
    template <class... A>
    explicit Box(A&&... a) : value(std::forward<A>(a)...) {}
    mutable std::shared_mutex mutex;
    T value;
  };

 public:
  using value_type = T;

  // Read access for the lifetime of the guard.
  class Read {
   public:
    explicit Read(const Handle& h)
        : box_(h.box_.get()), lock_(box_->mutex, false, lock_order::rank_of<T>(), container_name<T>()) {}
    const T& operator*() const { return box_->value; }
    const T* operator->() const { return &box_->value; }

   private:
    Box* box_;
    reentry::Held lock_;
  };
  // Write access for the lifetime of the guard.
  class Write {
   public:
    explicit Write(const Handle& h)
        : box_(h.box_.get()), lock_(box_->mutex, true, lock_order::rank_of<T>(), container_name<T>()) {}
    T& operator*() const { return box_->value; }
    T* operator->() const { return &box_->value; }

   private:
    Box* box_;
    reentry::Held lock_;
  };

  Handle() = default;
  template <class... A>
  static Handle make(A&&... a) {
    Handle h;
    h.box_ = std::make_shared<Box>(std::forward<A>(a)...);
    return h;
  }

  explicit operator bool() const noexcept { return static_cast<bool>(box_); }
  Read read() const { return Read(*this); }
  Write write() const { return Write(*this); }
  std::shared_mutex& mutex() const { return box_->mutex; }
  // The contents without locking: only for fields that never change after construction.
  const T& unlocked() const { return box_->value; }
  T& unlocked_mut() const { return box_->value; }

  bool same(const Handle& o) const noexcept { return box_ == o.box_; }
  const void* identity() const noexcept { return box_.get(); }
  // A reference that does not keep the container alive: expired once it is gone.
  std::weak_ptr<const void> watch() const noexcept { return box_; }
  long use_count() const noexcept { return box_.use_count(); }
  void reset() noexcept { box_.reset(); }

  // "#" and the lowest 24 bits of the container's address in lower-case hexadecimal.
  std::string identity_tag() const { return identity_tag_of(box_.get()); }
  // "<" type name " #" tag ">"
  std::string text() const {
    const char* name = "?";
    if constexpr (NamedContainer<T>) name = T::kTypeName;
    return std::string("<") + name + " " + identity_tag() + ">";
  }

  static std::string identity_tag_of(const void* p) {
    static const char digits[] = "0123456789abcdef";
    auto v = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p) & 0xffffffu);
    char buf[8];
    int n = 0;
    do {
      buf[n++] = digits[v & 0xf];
      v >>= 4;
    } while (v != 0);
    std::string s = "#";
    while (n > 0) s.push_back(buf[--n]);
    return s;
  }

 private:
  std::shared_ptr<Box> box_;
};

// An ordered list of shared handles without repeats: appends the handles of `more` that `list`
// does not hold yet (by identity), in their order.
template <class T>
void append_unique(std::vector<Handle<T>>& list, std::type_identity_t<std::span<const Handle<T>>> more) {
  if (more.empty()) return;
  IdentitySet held;
  for (const Handle<T>& h : list) held.insert(h.identity());
  for (const Handle<T>& h : more) {
    if (held.insert(h.identity())) list.push_back(h);
  }
}
template <class T>
void append_unique(std::vector<Handle<T>>& list, const std::type_identity_t<Handle<T>>& h) {
  append_unique<T>(list, std::span<const Handle<T>>(&h, 1));
}

// a | b over ordered lists of unique handles: a's handles, then b's not listed yet. A single
// handle is a list of one, so s | t, a | s and s | a are this too.
template <class T>
std::vector<Handle<T>> unique_union(std::type_identity_t<std::span<const Handle<T>>> a,
                                    std::type_identity_t<std::span<const Handle<T>>> b) {
  std::vector<Handle<T>> out;
  append_unique<T>(out, a);
  append_unique<T>(out, b);
  return out;
}

// Locks a set of containers, each distinct one once, in the order first given; released in
// reverse order on drop. Asking for a write lock on a container already read-locked fails.
// Several containers of one rank go through read_all, which takes them in address order: the
// one order every such reader follows, so no two of them take two locks in opposite orders.
class LockSet {
 public:
  LockSet() = default;
  LockSet(const LockSet&) = delete;
  LockSet& operator=(const LockSet&) = delete;
  LockSet(LockSet&& o) noexcept : held_(std::move(o.held_)), seen_(std::move(o.seen_)) { o.held_.clear(); }
  LockSet& operator=(LockSet&&) = delete;
  ~LockSet() { release(); }

  template <class T>
  void read(const Handle<T>& h) { add(&h.mutex(), false, lock_order::rank_of<T>(), container_name<T>()); }
  template <class T>
  void write(const Handle<T>& h) { add(&h.mutex(), true, lock_order::rank_of<T>(), container_name<T>()); }
  // Read-locks the handles given, alone or in ranges, each distinct container once, in address
  // order. All are of one rank.
  template <class... Items>
  void read_all(const Items&... items) {
    std::vector<Entry> order;
    (collect(order, items), ...);
    std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) { return std::less<>()(a.m, b.m); });
    for (const Entry& e : order) add(e.m, false, e.rank, e.container, lock_order::Taken::InSet);
  }
  void release() noexcept {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (it->exclusive) it->m->unlock(); else it->m->unlock_shared();
      if (it->rank >= 0) lock_order::release(static_cast<LockRank>(it->rank), it->exclusive, it->how);
      reentry::unlocked();
    }
    held_.clear();
    seen_ = IdentitySet();
  }

 private:
  struct Held {
    std::shared_mutex* m;
    bool exclusive;
    int rank;
    lock_order::Taken how;
  };
  struct Entry {
    std::shared_mutex* m;
    int rank;
    const char* container;
  };
  void add(std::shared_mutex* m, bool exclusive, int rank, const char* container,
           lock_order::Taken how = lock_order::Taken::Alone);
  template <class T>
  static void collect(std::vector<Entry>& order, const Handle<T>& h) {
    order.push_back({&h.mutex(), lock_order::rank_of<T>(), container_name<T>()});
  }
  template <class Range>
    requires requires(const Range& r) { r.begin()->mutex(); }
  static void collect(std::vector<Entry>& order, const Range& list) {
    for (const auto& h : list) collect(order, h);
  }
  std::vector<Held> held_;
  IdentitySet seen_;
};

inline void LockSet::add(std::shared_mutex* m, bool exclusive, int rank, const char* container,
                         lock_order::Taken how) {
  if (!seen_.insert(m)) {
    if (!exclusive) return;
    for (const Held& h : held_) {
      if (h.m == m && !h.exclusive) throw std::logic_error("LockSet: a read lock cannot be upgraded");
    }
    return;
  }
  if (rank >= 0) lock_order::acquire(static_cast<LockRank>(rank), exclusive, how);
  try {
    reentry::lock(*m, exclusive, container);
  } catch (...) {
    if (rank >= 0) lock_order::release(static_cast<LockRank>(rank), exclusive, how);
    throw;
  }
  held_.push_back({m, exclusive, rank, how});
}

// A cache slot that is filled on first use and emptied when its owner changes. Concurrent
// fillers share one value: the first stored wins, later ones get it back. Values replaced or
// dropped are released outside the slot's mutex (releasing one may take container locks).
// The stored value is also published as a plain pointer, read without the mutex by `ref`.
template <class T>
class CacheCell {
 public:
  using Ptr = std::shared_ptr<const T>;

  CacheCell() = default;
  // Moving carries the value over; the mutex is never shared.
  CacheCell(CacheCell&& o) noexcept { exchange(o.take()); }
  CacheCell& operator=(CacheCell&& o) noexcept {
    Ptr v = o.take();
    Ptr old = exchange(std::move(v));
    return *this;
  }
  CacheCell(const CacheCell&) = delete;
  CacheCell& operator=(const CacheCell&) = delete;

  Ptr load() const {
    std::lock_guard<std::mutex> g(mutex_);
    return value_;
  }
  // Stores v unless a value is present; returns the value kept.
  Ptr store_first(Ptr v) const {
    std::lock_guard<std::mutex> g(mutex_);
    if (!value_) set(std::move(v));
    return value_;
  }
  // Stores v unless the present value satisfies keep(value); returns the value kept.
  template <class Keep>
  Ptr store_unless(Ptr v, Keep&& keep) const {
    Ptr old;
    std::lock_guard<std::mutex> g(mutex_);
    if (value_ && keep(*value_)) return value_;
    old = set(std::move(v));
    return value_;
  }
  // The cached value, made by make() when empty. Fills run one at a time (a concurrent first
  // use waits for the running fill and shares its value); make() must not use this cell.
  template <class Make>
  Ptr get_or_fill(Make&& make) const {
    return get_or_refill([](const T&) { return true; }, std::forward<Make>(make));
  }
  // The same, refilling when the present value fails fresh(value).
  template <class Fresh, class Make>
  Ptr get_or_refill(Fresh&& fresh, Make&& make) const {
    if (Ptr v = load(); v && fresh(*v)) return v;
    // Foreign code re-entering on a thread whose fill runs fills alone rather than wait for it.
    std::unique_lock<std::mutex> fill(fill_mutex_, std::defer_lock);
    if (reentry::thread_locks.trying == 0) fill.lock(); else (void)fill.try_lock();
    if (Ptr v = load(); v && fresh(*v)) return v;
    return store_unless(make(), fresh);
  }
  // The value of get_or_fill by reference, without the mutex or a reference count once filled.
  // The reference lives until the cell is reset or refilled, so only for cells filled by
  // get_or_fill alone and reset under their owner's write lock, read under its read lock.
  template <class Make>
  const T& ref(Make&& make) const {
    if (const T* p = published_.load(std::memory_order_acquire)) return *p;
    return *get_or_fill(std::forward<Make>(make));  // the cell keeps the value alive
  }
  void reset() noexcept { Ptr old = exchange(nullptr); }

 private:
  Ptr take() noexcept { return exchange(nullptr); }
  Ptr exchange(Ptr v) noexcept {
    std::lock_guard<std::mutex> g(mutex_);
    return set(std::move(v));
  }
  // Replaces the value (mutex held); returns the former one.
  Ptr set(Ptr v) const noexcept {
    published_.store(v.get(), std::memory_order_release);
    return std::exchange(value_, std::move(v));
  }
  mutable std::mutex mutex_;
  mutable std::mutex fill_mutex_;
  mutable Ptr value_;
  mutable std::atomic<const T*> published_{nullptr};
};

}  // namespace pym
