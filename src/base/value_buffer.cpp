#include "base/value_buffer.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace pym::detail {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From here on a buffer is aligned to huge pages and asked for them.
constexpr std::size_t kLarge = std::size_t{4} << 20;
// Released large buffers kept for reuse, at most this many bytes: a fresh buffer costs the
// kernel a zeroed page per fault, a kept one is already mapped.
constexpr std::size_t kKeptBytes = std::size_t{512} << 20;

struct Kept {
  void* p;
  std::size_t bytes;
};

class Cache {
 public:
  void* take(std::size_t bytes) {
    std::lock_guard<std::mutex> g(m_);
    for (std::size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].bytes != bytes) continue;
      void* p = kept_[i].p;
      total_ -= bytes;
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      return p;
    }
    return nullptr;
  }
  // Keeps the buffer, dropping the oldest kept ones beyond the budget; false when it is too large.
  bool keep(void* p, std::size_t bytes) {
    if (bytes > kKeptBytes) return false;
    std::vector<Kept> dropped;
    {
      std::lock_guard<std::mutex> g(m_);
      while (total_ + bytes > kKeptBytes) {
        dropped.push_back(kept_.front());
        total_ -= kept_.front().bytes;
        kept_.erase(kept_.begin());
      }
      kept_.push_back({p, bytes});
      total_ += bytes;
    }
    for (const Kept& k : dropped) std::free(k.p);
    return true;
  }

 private:
  std::mutex m_;
  std::vector<Kept> kept_;
  std::size_t total_ = 0;
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: buffers may be released during exit
  return *c;
}

std::size_t rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* allocate_values(std::size_t bytes) {
  if (bytes < kLarge) return ::operator new(bytes);
  const std::size_t size = rounded(bytes);
  if (void* p = cache().take(size)) return p;
  void* p = std::aligned_alloc(kHugePage, size);
  if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  ::madvise(p, size, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
#endif
  return p;
}

void release_values(void* p, std::size_t bytes) noexcept {
  if (bytes < kLarge) {
    ::operator delete(p);
    return;
  }
  const std::size_t size = rounded(bytes);
  bool kept = false;
  try {
    kept = cache().keep(p, size);
  } catch (...) {
    kept = false;
  }
  if (!kept) std::free(p);
}

}  // namespace pym::detail
