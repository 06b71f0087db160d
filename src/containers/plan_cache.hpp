// Plans made for recent layouts of node-field operands: the pairing of their zones, kept while
// the supports they were made for live, so that an operator called again on fields of the same
// layout reads and writes values by it without pairing the zones again.
#pragma once
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace pym {

class SubNodeField;

// A node-field layout: per zone its support and names. Supports are watched, not held: a layout
// whose supports are gone matches none.
class OperandLayout {
 public:
  explicit OperandLayout(std::span<const SubNodeField* const> zones);
  bool matches(const OperandLayout& o) const;
  bool alive() const;

 private:
  std::vector<const void*> supports_;
  std::vector<std::weak_ptr<const void>> watched_;
  std::vector<std::vector<std::string>> names_;
};

// Plans made for a few recent keys (a layout per operand), the most recent first. Plans dropped by
// a newer one or by a layout gone are released outside the cache's mutex.
template <class Plan>
class PlanCache {
 public:
  using Key = std::vector<OperandLayout>;
  std::shared_ptr<const Plan> find(const Key& key) {
    std::vector<std::shared_ptr<const Plan>> dropped;
    std::shared_ptr<const Plan> hit;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = 0; i < entries_.size();) {
        Entry& e = entries_[i];
        if (!std::all_of(e.key.begin(), e.key.end(), [](const OperandLayout& l) { return l.alive(); })) {
          dropped.push_back(std::move(e.plan));
          entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        if (!hit && matches(e.key, key)) {
          hit = e.plan;
          std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                      entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
        ++i;
      }
    }
    return hit;
  }
  void store(Key key, std::shared_ptr<const Plan> plan) {
    std::shared_ptr<const Plan> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() == kEntries) {
      dropped = std::move(entries_.back().plan);
      entries_.pop_back();
    }
    entries_.insert(entries_.begin(), Entry{std::move(key), std::move(plan)});
  }

 private:
  static constexpr std::size_t kEntries = 8;
  struct Entry {
    Key key;
    std::shared_ptr<const Plan> plan;
  };
  static bool matches(const Key& a, const Key& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!a[i].matches(b[i])) return false;
    return true;
  }
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace pym
