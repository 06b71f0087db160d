// Shared handles: reference-counted containers, each guarded by a reader/writer lock.
//
// Locking rules, followed everywhere:
//  - a thread never takes the same lock twice: when several handles may name one
//    container, lock through LockSet, which locks each distinct container once;
//  - a read lock is never upgraded to a write lock;
//  - a Node or SubMesh handle is never released while its Coords lock is held;
//  - container locks are dropped before the interpreter lock is taken back;
//  - nested parallel loops run under a lock are isolated (see parallel.hpp).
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

}  // namespace pym
