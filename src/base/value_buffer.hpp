// Value buffers: std::vector<double> storage whose new items are left uninitialised, so the
// worker that computes a block of a fresh result writes (and faults in) its pages first. Large
// buffers are aligned to 2 MiB and asked for transparent huge pages.
#pragma once
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace pym {

namespace detail {
void* allocate_values(std::size_t bytes);
void release_values(void* p, std::size_t bytes) noexcept;
}  // namespace detail

template <class T>
struct UninitAllocator {
  using value_type = T;
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(std::size_t n) { return static_cast<T*>(detail::allocate_values(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { detail::release_values(p, n * sizeof(T)); }

  // Default construction leaves the item uninitialised; any other construction is the usual one.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const UninitAllocator&, const UninitAllocator&) { return true; }
};

// The values of a field zone. `ValueBuffer(n)` and `resize(n)` do not initialise.
using ValueBuffer = std::vector<double, UninitAllocator<double>>;

}  // namespace pym
