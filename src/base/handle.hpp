// Shared handles: reference-counted containers, each guarded by a reader/writer lock.
//
// Locking rules, followed everywhere:
//  - a thread never takes the same lock twice: when several handles may name one
//    container, lock through LockSet, which locks each distinct container once;
//  - a read lock is never upgraded to a write lock;
//  - a Node or SubMesh handle is never released while its Coords lock is held;
//  - container locks are dropped before the interpreter lock is taken back;
//  - nested parallel loops run under a lock are isolated (see parallel.hpp);
//  - locks are taken in the order sub-space, submesh, Coords, field zones: a SubMesh lock
//    before the lock of its Coords, never the reverse;
//  - caches dropped on change live in a CacheCell, safe to fill from several threads.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace pym {

template <class T>
concept NamedContainer = requires { T::kTypeName; };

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
    explicit Read(const Handle& h) : box_(h.box_.get()), lock_(box_->mutex) {}
    const T& operator*() const { return box_->value; }
    const T* operator->() const { return &box_->value; }

   private:
    Box* box_;
    std::shared_lock<std::shared_mutex> lock_;
  };
  // Write access for the lifetime of the guard.
  class Write {
   public:
    explicit Write(const Handle& h) : box_(h.box_.get()), lock_(box_->mutex) {}
    T& operator*() const { return box_->value; }
    T* operator->() const { return &box_->value; }

   private:
    Box* box_;
    std::unique_lock<std::shared_mutex> lock_;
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

// Locks a set of containers, each distinct one once, in the order first given.
class LockSet {
 public:
  LockSet() = default;
  LockSet(const LockSet&) = delete;
  LockSet& operator=(const LockSet&) = delete;
  LockSet(LockSet&&) = default;
  ~LockSet() { release(); }

  template <class T>
  void read(const Handle<T>& h) { add(&h.mutex(), false); }
  template <class T>
  void write(const Handle<T>& h) { add(&h.mutex(), true); }
  void release() noexcept {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (it->exclusive) it->m->unlock(); else it->m->unlock_shared();
    }
    held_.clear();
  }

 private:
  struct Held {
    std::shared_mutex* m;
    bool exclusive;
  };
  void add(std::shared_mutex* m, bool exclusive);
  std::vector<Held> held_;
};

inline void LockSet::add(std::shared_mutex* m, bool exclusive) {
  for (const Held& h : held_) {
    if (h.m == m) {
      if (exclusive && !h.exclusive) throw std::logic_error("LockSet: a read lock cannot be upgraded");
      return;
    }
  }
  if (exclusive) m->lock(); else m->lock_shared();
  held_.push_back({m, exclusive});
}

// A cache slot that is filled on first use and emptied when its owner changes. Concurrent
// fillers share one value: the first stored wins, later ones get it back. Values replaced or
// dropped are released outside the slot's mutex (releasing one may take container locks).
template <class T>
class CacheCell {
 public:
  using Ptr = std::shared_ptr<const T>;

  CacheCell() = default;
  // Moving carries the value over; the mutex is never shared.
  CacheCell(CacheCell&& o) noexcept : value_(o.take()) {}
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
    if (!value_) value_ = std::move(v);
    return value_;
  }
  // Stores v unless the present value satisfies keep(value); returns the value kept.
  template <class Keep>
  Ptr store_unless(Ptr v, Keep&& keep) const {
    Ptr old;
    std::lock_guard<std::mutex> g(mutex_);
    if (value_ && keep(*value_)) return value_;
    old = std::exchange(value_, std::move(v));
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
    std::lock_guard<std::mutex> fill(fill_mutex_);
    if (Ptr v = load(); v && fresh(*v)) return v;
    return store_unless(make(), fresh);
  }
  void reset() noexcept { Ptr old = exchange(nullptr); }

 private:
  Ptr take() noexcept { return exchange(nullptr); }
  Ptr exchange(Ptr v) noexcept {
    std::lock_guard<std::mutex> g(mutex_);
    return std::exchange(value_, std::move(v));
  }
  mutable std::mutex mutex_;
  mutable std::mutex fill_mutex_;
  mutable Ptr value_;
};

}  // namespace pym
