#include "containers/shared_pairs.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/value_buffer.hpp"
#include "containers/node_field.hpp"
#include "containers/plan_cache.hpp"

namespace pym {
namespace {

std::vector<std::span<const std::uint32_t>> spans(const std::vector<std::vector<std::uint32_t>>& lists) {
  return {lists.begin(), lists.end()};
}

// The slots of a table over the node ids some lists hold: the id itself while a table up to the
// largest id costs a few slots per listed id, else the id's rank among the distinct ids (a hash
// of them), so a table costs what the lists hold, whatever the ids.
class NodeSlots {
 public:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  explicit NodeSlots(std::span<const std::span<const std::uint32_t>> lists) {
    std::uint32_t top = 0;
    std::size_t total = 0;
    for (const auto& list : lists) {
      total += list.size();
      if (!list.empty()) top = std::max(top, *std::max_element(list.begin(), list.end()));
    }
    if (total == 0) return;
    if (std::size_t{top} < 4 * total + 4096) {
      size_ = std::size_t{top} + 1;
      return;
    }
    std::vector<std::uint32_t> all;
    all.reserve(total);
    for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
    index_ = std::make_unique<NodeIndex>(all);
    size_ = index_->size();
  }
  // Table length.
  std::size_t size() const { return size_; }
  // kNone for an id no list holds (or, on a table indexed by id, past the largest).
  std::uint32_t operator()(std::uint32_t id) const {
    if (index_ == nullptr) [[likely]]
      return id < size_ ? id : kNone;
    return ranked(id);
  }
  bool by_id() const { return index_ == nullptr; }

 private:
  [[gnu::noinline]] std::uint32_t ranked(std::uint32_t id) const { return index_->find(id).value_or(kNone); }
  std::unique_ptr<NodeIndex> index_;
  std::size_t size_ = 0;
};

// For every node some zones' supports hold, the (zone, row) pairs holding it, in zone order: a
// table over the node slots (NodeSlots), filled zone after zone, each zone's rows on the pool (a
// support lists a node once, so the rows of one zone touch distinct slots).
// Whether no node lies in two of the lists: stops at the first shared one.
bool nodes_disjoint(std::span<const std::span<const std::uint32_t>> lists) {
  const NodeSlots slot(lists);
  std::vector<char> seen(slot.size(), 0);
  for (const auto& list : lists)
    for (const std::uint32_t id : list)
      if (std::exchange(seen[slot(id)], 1) != 0) return false;
  return true;
}

class NodeHolders {
 public:
  struct Holder {
    std::uint32_t zone, row;
  };
  explicit NodeHolders(std::span<const std::span<const std::uint32_t>> nodes) : slot_(nodes) {
    std::size_t total = 0;
    for (const auto& list : nodes) total += list.size();
    if (total == 0) return;
    // Indexed by id, the table is start_; by rank, ranked_start_ (start_ stays empty).
    std::vector<std::uint32_t>& start = slot_.by_id() ? start_ : ranked_start_;
    start.assign(slot_.size() + 1, 0);
    for (const auto& list : nodes) {
      par::for_ranges(list.size(), par::kTaskGrain, [&](std::size_t a, std::size_t b) {
        for (std::size_t r = a; r < b; ++r) ++start[std::size_t{slot_(list[r])} + 1];
      });
    }
    for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    holders_.resize(total);
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      const auto& list = nodes[k];
      par::for_ranges(list.size(), par::kTaskGrain, [&](std::size_t a, std::size_t b) {
        for (std::size_t r = a; r < b; ++r)
          holders_[next[slot_(list[r])]++] = Holder{static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(r)};
      });
    }
  }
  std::span<const Holder> at(std::uint32_t node) const {
    if (std::size_t{node} + 1 < start_.size())
      return {holders_.data() + start_[node], holders_.data() + start_[std::size_t{node} + 1]};
    if (ranked_start_.empty()) return {};
    return ranked_at(node);
  }
  // Cache hints for at(node) on a table indexed by id: its slot, then (the slot read) its holders.
  void hint_slot(std::uint32_t node) const {
    if (std::size_t{node} + 1 < start_.size()) __builtin_prefetch(start_.data() + node);
  }
  void hint_holders(std::uint32_t node) const {
    if (std::size_t{node} + 1 < start_.size()) __builtin_prefetch(holders_.data() + start_[node]);
  }

 private:
  [[gnu::noinline]] std::span<const Holder> ranked_at(std::uint32_t node) const {
    const std::uint32_t s = slot_(node);
    if (s == NodeSlots::kNone) return {};
    return {holders_.data() + ranked_start_[s], holders_.data() + ranked_start_[std::size_t{s} + 1]};
  }
  NodeSlots slot_;
  std::vector<std::uint32_t> start_;
  std::vector<Holder> holders_;
  std::vector<std::uint32_t> ranked_start_;
};

// Zones whose shared pairs are settled: per zone its row nodes, the table of their holders, and
// the zones' names (first seen first) with, per zone, the name of each column and the column of
// each name (kAbsent where it carries none).
class SharedZones {
 public:
  static constexpr std::uint32_t kAbsent = NodeFieldView::kAbsent;
  std::vector<std::vector<std::uint32_t>> nodes;
  NodeHolders held;
  std::vector<std::string> names;
  std::vector<std::vector<std::uint32_t>> name_of, column;

  // Per zone, the node of each row and the names of its columns.
  SharedZones(std::vector<std::vector<std::uint32_t>> row_nodes, const std::vector<std::vector<std::string>>& zone_names)
      : nodes(std::move(row_nodes)), held(spans(nodes)), name_of(nodes.size()), column(nodes.size()) {
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      for (const std::string& name : zone_names[k]) {
        const auto at = std::find(names.begin(), names.end(), name);
        name_of[k].push_back(static_cast<std::uint32_t>(at - names.begin()));
        if (at == names.end()) names.push_back(name);
      }
    }
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      column[k].assign(names.size(), kAbsent);
      for (std::size_t c = 0; c < name_of[k].size(); ++c) column[k][name_of[k][c]] = static_cast<std::uint32_t>(c);
    }
  }
  bool carries(const NodeHolders::Holder& h, std::uint32_t u) const { return column[h.zone][u] != kAbsent; }

  // Per zone, the marks of its values whose pair a zone before it owns (the first holder of the
  // node, in zone order, carrying the name), or none where it loses no pair. The rows of a zone
  // run on the pool, zone after zone, through rows(k, a, b, row), which calls row(r) for each
  // row r in [a, b); a value lost to `owner` calls lose(k, r, c, u, owner), a value a zone owns
  // that a later holder carries too calls share(k, r, c, u) (column c of zone k, its name u).
  template <class Rows, class Lose, class Share>
  std::vector<std::unique_ptr<char[]>> lost_values(Rows&& rows, Lose&& lose, Share&& share) const {
    std::vector<std::unique_ptr<char[]>> lost(nodes.size());
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      const std::size_t n = name_of[k].size();
      // Written whole by the workers.
      lost[k].reset(new char[nodes[k].size() * n]);
      char* const gone = lost[k].get();
      std::atomic<bool> loses{false};
      par::for_ranges(nodes[k].size(), par::rows_per_task(n), [&](std::size_t a, std::size_t b) {
        bool here = false;
        rows(k, a, b, [&](std::size_t r) {
          const auto holders = held.at(nodes[k][r]);
          std::fill_n(gone + r * n, n, char{0});
          if (holders.size() < 2) return;
          for (std::size_t c = 0; c < n; ++c) {
            const std::uint32_t u = name_of[k][c];
            auto h = holders.begin();
            while (!carries(*h, u)) ++h;
            if (h->zone != k) {
              gone[r * n + c] = 1;
              here = true;
              lose(k, r, c, u, *h);
              continue;
            }
            if (std::any_of(h + 1, holders.end(), [&](const NodeHolders::Holder& o) { return carries(o, u); }))
              share(k, r, c, u);
          }
        });
        if (here) loses.store(true, std::memory_order_relaxed);
      });
      if (!loses.load()) lost[k].reset();
    }
    return lost;
  }
};

// A support cut from a zone's rows: its node ids, and the sealed POI1 submesh of them while an
// operand zone on the support it was cut from, or a result on it, lives. The plan holding it
// keeps neither the submesh nor its nodes alive: once those are gone, a later call makes the
// submesh again.
class CutSupport {
 public:
  CutSupport() = default;
  explicit CutSupport(std::vector<std::uint32_t> ids) : state_(std::make_shared<State>()) { state_->ids = std::move(ids); }
  explicit operator bool() const { return state_ != nullptr; }
  // The submesh, made on `from`'s registry when gone; the keepers given (zones on the support it
  // was cut from) keep it alive from now on.
  SubMeshHandle get(const SubNodeField& from, const SubNodeField* keeper, const SubNodeField* also = nullptr) const {
    std::shared_ptr<const Made> made;
    std::shared_ptr<const Made> spare;  // made by two calls at once: one released, outside the mutex
    {
      const std::lock_guard<std::mutex> lock(state_->mutex);
      made = state_->made.lock();
    }
    if (!made) {
      auto fresh = std::make_shared<const Made>(
          Made{SubMesh::seal(SubMeshHandle::make(SubMesh::poi1_from_ids(SubMesh::coords_of(from.support()), state_->ids)))});
      const std::lock_guard<std::mutex> lock(state_->mutex);
      made = state_->made.lock();
      if (made) {
        spare = std::move(fresh);
      } else {
        state_->made = fresh;
        made = std::move(fresh);
      }
    }
    for (const SubNodeField* z : {keeper, also})
      if (z != nullptr) z->keep_alive(made, state_);
    return made->support;
  }

 private:
  struct Made {
    SubMeshHandle support;
  };
  struct State {
    std::vector<std::uint32_t> ids;
    std::mutex mutex;
    std::weak_ptr<const Made> made;
  };
  std::shared_ptr<State> state_;
};

// Each zone keeps only the pairs it holds first: the rows it holds whole stay in it (on a new
// support when it loses rows); the rows it holds in part go, one zone per set of names held, to
// zones of their own after it. A zone left without pairs is dropped. Made once from `lost` (per
// zone, the marks of values of pairs another zone holds first; empty: none lost) and the zones'
// row nodes and names, then applied to zones of that layout: results of one plan made while its
// zones live share the new supports.
class Keep {
 public:
  Keep() = default;
  Keep(const std::vector<std::vector<std::uint32_t>>& nodes, const std::vector<std::vector<std::string>>& names,
       const std::vector<std::unique_ptr<char[]>>& lost)
      : zones_(nodes.size()) {
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      if (!lost[k]) continue;
      const std::size_t n = names[k].size();
      const auto row_lost = [&](std::uint32_t r) { return lost[k].get() + static_cast<std::ptrdiff_t>(r * n); };
      // Per row: 0 kept whole, 1 kept in part, 2 gone.
      std::vector<char> kind(nodes[k].size());
      par::for_ranges(kind.size(), par::rows_per_task(n), [&](std::size_t a, std::size_t b) {
        for (std::size_t r = a; r < b; ++r) {
          const auto at = row_lost(static_cast<std::uint32_t>(r));
          const auto gone = static_cast<std::size_t>(std::count(at, at + static_cast<std::ptrdiff_t>(n), 1));
          kind[r] = gone == 0 ? 0 : gone < n ? 1 : 2;
        }
      });
      std::vector<std::uint32_t> whole, part;
      for (std::uint32_t r = 0; r < kind.size(); ++r) {
        if (kind[r] == 0) {
          whole.push_back(r);
        } else if (kind[r] == 1) {
          part.push_back(r);
        }
      }
      if (whole.size() == kind.size()) continue;
      Zone& zone = zones_[k];
      zone.as_is = false;
      if (!whole.empty()) {
        std::vector<std::uint32_t> all(n);
        for (std::uint32_t c = 0; c < n; ++c) all[c] = c;
        zone.pieces.push_back(piece(nodes[k], names[k], std::move(whole), std::move(all)));
      }
      // Rows of one set of lost names side by side, each set's first row first.
      const auto less = [&](std::uint32_t a, std::uint32_t b) {
        return std::lexicographical_compare(row_lost(a), row_lost(a) + static_cast<std::ptrdiff_t>(n), row_lost(b),
                                            row_lost(b) + static_cast<std::ptrdiff_t>(n));
      };
      std::stable_sort(part.begin(), part.end(), less);
      std::vector<std::pair<std::size_t, std::size_t>> runs;
      for (std::size_t i = 0; i < part.size(); ++i)
        if (i == 0 || less(part[i - 1], part[i])) runs.emplace_back(i, i);
      for (std::size_t j = 0; j < runs.size(); ++j)
        runs[j].second = j + 1 < runs.size() ? runs[j + 1].first : part.size();
      std::sort(runs.begin(), runs.end(), [&](const auto& x, const auto& y) { return part[x.first] < part[y.first]; });
      for (const auto& [from, to] : runs) {
        std::vector<std::uint32_t> cols;
        for (std::uint32_t c = 0; c < n; ++c)
          if (row_lost(part[from])[static_cast<std::ptrdiff_t>(c)] == 0) cols.push_back(c);
        zone.pieces.push_back(piece(nodes[k], names[k],
                                    std::vector<std::uint32_t>(part.begin() + static_cast<std::ptrdiff_t>(from),
                                                               part.begin() + static_cast<std::ptrdiff_t>(to)),
                                    std::move(cols)));
      }
      if (zone.pieces.size() == 1 && zone.pieces[0].cols.size() == n) zone.in_place = zone.pieces[0].in_place = true;
    }
  }
  bool none_lost() const {
    return std::all_of(zones_.begin(), zones_.end(), [](const Zone& z) { return z.as_is; });
  }
  // The zones of the layout the plan was made for, each kept as it is or cut into its pieces. The
  // zones are held by the caller alone (read and written without their locks); a zone cut into
  // one piece of every name gives it its values, its rows moved up in place.
  NodeField apply(const std::vector<SubNodeFieldHandle>& handles) const {
    struct Cut {
      const Piece* piece;
      SubNodeField* zone;
      ValueBuffer values;
    };
    std::vector<Cut> cuts;
    for (std::size_t k = 0; k < handles.size(); ++k)
      for (const Piece& p : zones_[k].pieces)
        cuts.push_back({&p, &handles[k].unlocked_mut(),
                        zones_[k].in_place ? ValueBuffer() : ValueBuffer(p.rows.size() * p.cols.size())});
    // The pieces side by side, a few large ones or many small ones alike.
    par::for_ranges(cuts.size(), 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t c = first; c < last; ++c) {
        const Piece& p = *cuts[c].piece;
        const std::size_t n = cuts[c].zone->component_count(), m = p.cols.size();
        if (p.in_place) {
          // Rows ascending, each at or after its new place: moved up in order.
          ValueBuffer values = cuts[c].zone->take_values();
          double* v = values.data();
          // Runs of consecutive rows moved as one block.
          for (std::size_t i = 0; i < p.rows.size();) {
            std::size_t e = i + 1;
            while (e < p.rows.size() && p.rows[e] == p.rows[e - 1] + 1) ++e;
            if (p.rows[i] != i)
              std::memmove(v + i * n, v + std::size_t{p.rows[i]} * n, (e - i) * n * sizeof(double));
            i = e;
          }
          values.resize(p.rows.size() * n);
          cuts[c].values = std::move(values);
          continue;
        }
        const double* in = cuts[c].zone->values().data();
        double* dst = cuts[c].values.data();
        par::for_ranges(p.rows.size(), par::rows_per_task(m), [&](std::size_t a, std::size_t b) {
          for (std::size_t i = a; i < b; ++i) {
            const double* row = in + std::size_t{p.rows[i]} * n;
            if (m == n) {
              std::copy_n(row, n, dst + i * n);
              continue;
            }
            for (std::size_t j = 0; j < m; ++j) dst[i * m + j] = row[p.cols[j]];
          }
        });
      }
    });
    // Appended without a Coords check, which would lock the zones: all hang off one registry.
    std::vector<SubNodeFieldHandle> out;
    std::size_t next = 0;
    for (std::size_t k = 0; k < handles.size(); ++k) {
      if (zones_[k].as_is) {
        out.push_back(handles[k]);
        continue;
      }
      for (const Piece& p : zones_[k].pieces) {
        out.push_back(
            SubNodeFieldHandle::make(SubNodeField::on_checked_support(p.support.get(handles[k].unlocked(), nullptr), p.names,
                                                                      std::move(cuts[next++].values))));
      }
    }
    return NodeField::from_subs(std::move(out));
  }

  struct Piece {
    CutSupport support;
    std::vector<std::string> names;
    std::vector<std::uint32_t> rows, cols;
    bool in_place = false;  // the zone's only piece, every name: its rows are moved up in place
  };
  struct Zone {
    bool as_is = true;
    bool in_place = false;
    std::vector<Piece> pieces;  // none for a zone kept as it is or dropped
  };
  const std::vector<Zone>& zones() const { return zones_; }

 private:
  // The rows `rows` of a zone with the columns `cols`, on a new POI1 support of their nodes.
  static Piece piece(std::span<const std::uint32_t> nodes, std::span<const std::string> names,
                     std::vector<std::uint32_t> rows, std::vector<std::uint32_t> cols) {
    std::vector<std::uint32_t> ids;
    ids.reserve(rows.size());
    for (const std::uint32_t r : rows) ids.push_back(nodes[r]);
    Piece p;
    p.support = CutSupport(std::move(ids));
    for (const std::uint32_t c : cols) p.names.push_back(names[c]);
    p.rows = std::move(rows);
    p.cols = std::move(cols);
    return p;
  }
  std::vector<Zone> zones_;
};

// The zones of handles, read without their locks (held by the caller).
std::vector<const SubNodeField*> zones_of(const std::vector<SubNodeFieldHandle>& handles) {
  std::vector<const SubNodeField*> out;
  out.reserve(handles.size());
  for (const SubNodeFieldHandle& h : handles) out.push_back(&h.unlocked());
  return out;
}

// The names of each zone.
std::vector<std::vector<std::string>> names_of(std::span<const SubNodeField* const> zones) {
  std::vector<std::vector<std::string>> out;
  for (const SubNodeField* z : zones) out.push_back(z->components());
  return out;
}

// The position of a pair in the first of `holders` carrying it (names[u] at column columns[zone][u]).
std::pair<std::uint32_t, std::size_t> first_carrier(std::span<const NodeHolders::Holder> holders,
                                                    const std::vector<std::vector<std::uint32_t>>& columns,
                                                    std::span<const SubNodeField* const> zones, std::size_t u) {
  for (const NodeHolders::Holder& h : holders) {
    const std::uint32_t c = columns[h.zone][u];
    if (c != NodeFieldView::kAbsent) return {h.zone, std::size_t{h.row} * zones[h.zone]->component_count() + c};
  }
  return {combined::kNone, 0};
}

// Per zone, the column of each name, or kAbsent.
std::vector<std::vector<std::uint32_t>> columns_of(std::span<const SubNodeField* const> zones,
                                                   std::span<const std::string> names) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const SubNodeField* z : zones) {
    std::vector<std::uint32_t>& at = out.emplace_back(names.size(), NodeFieldView::kAbsent);
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (const auto c = z->find_component(names[k])) at[k] = static_cast<std::uint32_t>(*c);
    }
  }
  return out;
}

std::vector<std::vector<std::uint32_t>> nodes_of(std::span<const SubNodeField* const> zones) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const SubNodeField* z : zones) out.push_back(z->support_nodes());
  return out;
}

// How combine writes its result for a pair of layouts. The zones paired by support (parts: each
// left zone with the first right zone on its support, then the right zones left unpaired), each
// with the union of its two zones' names (left's first); of those zones, each pair held by the
// first holding it (Keep), whose value comes from the operands' first holders where later zones
// hold it too (settled). The result zones are the parts kept as they are and the pieces of the
// others, written in tasks of consecutive rows.
struct CombinePlan {
  static constexpr std::uint32_t kNone = combined::kNone;
  struct Part {
    std::uint32_t left, right;  // zones of the operands, kNone for none
  };
  struct Out {
    std::uint32_t part;
    CutSupport support;  // a piece's new support; empty for a part kept as it is
    std::vector<std::string> names;
    std::vector<combined::Column> columns;
    std::vector<std::uint32_t> cols;  // a piece's columns of its part
    bool aligned = false;
    std::size_t rows = 0;
    std::vector<combined::Run> runs;
  };
  struct Chunk {
    std::uint32_t out;
    std::size_t first, last;              // rows
    std::size_t runs, runs_end;           // runs over them
    std::size_t settled, settled_end;     // entries of settled
  };
  std::vector<Part> parts;
  bool unpaired_right = false;
  std::vector<Out> outs;
  std::vector<Chunk> chunks;
  std::vector<combined::Settled> settled;  // by result zone and position
};

// The parts of combine: each left zone with the first right zone on its support, then the right
// zones no left zone took.
std::vector<CombinePlan::Part> combine_parts(std::span<const SubNodeField* const> left,
                                             std::span<const SubNodeField* const> right) {
  std::unordered_map<const void*, std::uint32_t> by_support;
  by_support.reserve(right.size());
  for (std::size_t j = 0; j < right.size(); ++j)
    by_support.emplace(right[j]->support().identity(), static_cast<std::uint32_t>(j));
  std::vector<char> paired(right.size(), 0);
  std::vector<CombinePlan::Part> parts;
  parts.reserve(left.size() + right.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    const auto it = by_support.find(left[i]->support().identity());
    const std::uint32_t j = it == by_support.end() ? CombinePlan::kNone : it->second;
    if (j != CombinePlan::kNone) paired[j] = 1;
    parts.push_back({static_cast<std::uint32_t>(i), j});
  }
  for (std::size_t j = 0; j < right.size(); ++j)
    if (paired[j] == 0) parts.push_back({CombinePlan::kNone, static_cast<std::uint32_t>(j)});
  return parts;
}

// Per part of combine: its names (the left zone's, then those of the right zone it lacks), where
// each is read, whether both zones hold them at the same positions, and a zone of it.
struct PartNames {
  std::vector<std::vector<std::string>> names;
  std::vector<std::vector<combined::Column>> columns;
  std::vector<bool> aligned;
  std::vector<const SubNodeField*> zones;
};

PartNames part_names(CombinePlan& plan, std::span<const SubNodeField* const> left,
                     std::span<const SubNodeField* const> right) {
  const std::size_t count = plan.parts.size();
  PartNames p;
  p.names.resize(count);
  p.columns.resize(count);
  p.aligned.resize(count);
  p.zones.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const auto [i, j] = plan.parts[k];
    const SubNodeField* l = i == CombinePlan::kNone ? nullptr : left[i];
    const SubNodeField* r = j == CombinePlan::kNone ? nullptr : right[j];
    p.zones[k] = l != nullptr ? l : r;
    plan.unpaired_right = plan.unpaired_right || l == nullptr;
    if (l != nullptr) {
      p.names[k] = l->components();
      for (std::size_t c = 0; c < p.names[k].size(); ++c) {
        const auto at = r == nullptr ? std::nullopt : r->find_component(p.names[k][c]);
        p.columns[k].push_back({static_cast<std::uint32_t>(c), at ? static_cast<std::uint32_t>(*at) : CombinePlan::kNone});
      }
    }
    if (r != nullptr) {
      for (std::size_t c = 0; c < r->component_count(); ++c) {
        if (l != nullptr && l->find_component(r->components()[c])) continue;
        p.names[k].push_back(r->components()[c]);
        p.columns[k].push_back({CombinePlan::kNone, static_cast<std::uint32_t>(c)});
      }
    }
    p.aligned[k] = l == nullptr || r == nullptr || l->components() == r->components();
  }
  return p;
}

// Part k as one result zone of all its rows.
void add_whole(CombinePlan& plan, const PartNames& parts, std::size_t k) {
  CombinePlan::Out& out = plan.outs.emplace_back();
  out.part = static_cast<std::uint32_t>(k);
  out.names = parts.names[k];
  out.columns = parts.columns[k];
  out.aligned = parts.aligned[k];
  out.rows = parts.zones[k]->node_count();
  out.runs.push_back({0, 0, static_cast<std::uint32_t>(out.rows)});
}

// The values parts own that a later holder carries too, each with where the operands' first
// holders of its pair are and the part owning it, at its place in the part.
struct SettledValues {
  std::vector<combined::Settled> values;
  std::vector<std::uint32_t> part;
};

// The settled values of the parts, marked by the workers and read in part order; returns the
// marks of the values each part loses to an earlier one.
std::vector<std::unique_ptr<char[]>> settle_parts(const CombinePlan& plan, const PartNames& parts,
                                                  const SharedZones& shared, std::span<const SubNodeField* const> left,
                                                  std::span<const SubNodeField* const> right, SettledValues& settled) {
  const std::size_t count = plan.parts.size();
  const auto& nodes = shared.nodes;
  const auto& names = parts.names;
  const auto left_nodes = nodes_of(left), right_nodes = nodes_of(right);
  const NodeHolders in_left(spans(left_nodes)), in_right(spans(right_nodes));
  const auto left_columns = columns_of(left, shared.names), right_columns = columns_of(right, shared.names);
  std::vector<std::vector<char>> owned(count);
  for (std::size_t k = 0; k < count; ++k) owned[k].assign(nodes[k].size() * names[k].size(), 0);
  auto lost = shared.lost_values(
      [](std::size_t, std::size_t a, std::size_t b, const auto& row) {
        for (std::size_t r = a; r < b; ++r) row(r);
      },
      [](std::size_t, std::size_t, std::size_t, std::uint32_t, const NodeHolders::Holder&) {},
      [&](std::size_t k, std::size_t r, std::size_t c, std::uint32_t) { owned[k][r * names[k].size() + c] = 1; });
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t n = names[k].size();
    // A left zone merged with a right zone of its own names in its order: where the first
    // holders of a pair are those two at the part's own position, the part holds op of their
    // values already.
    const auto [i, j] = plan.parts[k];
    const bool merged = i != CombinePlan::kNone && j != CombinePlan::kNone && parts.aligned[k];
    for (std::size_t at = 0; at < owned[k].size(); ++at) {
      if (owned[k][at] == 0) continue;
      const std::uint32_t node = nodes[k][at / n];
      const std::uint32_t u = shared.name_of[k][at % n];
      const auto [lz, la] = first_carrier(in_left.at(node), left_columns, left, u);
      const auto [rz, ra] = first_carrier(in_right.at(node), right_columns, right, u);
      if (merged && lz == i && rz == j && la == at && ra == at) continue;
      settled.values.push_back({at, lz, rz, la, ra});
      settled.part.push_back(static_cast<std::uint32_t>(k));
    }
  }
  return lost;
}

// The result zones of parts that lose pairs: their pieces, each with its runs of rows; `placed`
// gets per part, per row, the piece holding it (kNone: none) and its row there.
using PlacedRows = std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;
void add_pieces(CombinePlan& plan, const PartNames& parts, const Keep& keep, const SharedZones& shared,
                PlacedRows& placed) {
  for (std::size_t k = 0; k < plan.parts.size(); ++k) {
    const Keep::Zone& zone = keep.zones()[k];
    if (zone.as_is) {
      add_whole(plan, parts, k);
      continue;
    }
    placed[k].assign(shared.nodes[k].size(), {CombinePlan::kNone, 0});
    for (const Keep::Piece& p : zone.pieces) {
      const auto o = static_cast<std::uint32_t>(plan.outs.size());
      CombinePlan::Out& out = plan.outs.emplace_back();
      out.part = static_cast<std::uint32_t>(k);
      out.support = p.support;
      out.names = p.names;
      for (const std::uint32_t c : p.cols) out.columns.push_back(parts.columns[k][c]);
      out.cols = p.cols;
      out.aligned = parts.aligned[k] && p.cols.size() == parts.names[k].size();
      out.rows = p.rows.size();
      for (std::uint32_t i = 0; i < p.rows.size(); ++i) {
        placed[k][p.rows[i]] = {o, i};
        if (i > 0 && p.rows[i] == p.rows[i - 1] + 1) {
          ++out.runs.back().count;
        } else {
          out.runs.push_back({p.rows[i], i, 1});
        }
      }
    }
  }
}

// The settled values at their places in the result zones, by result zone and position: the place
// of a zone kept as it is is its own; a piece holds the owned values of its rows in the columns it
// keeps. Stored in the plan, and returned with their result zones.
std::vector<std::pair<std::uint32_t, combined::Settled>> place_settled(CombinePlan& plan, const PartNames& parts,
                                                                     const SettledValues& settled,
                                                                     const PlacedRows& placed) {
  std::vector<std::uint32_t> out_of_part(plan.parts.size(), CombinePlan::kNone);
  for (std::size_t o = plan.outs.size(); o-- > 0;) out_of_part[plan.outs[o].part] = static_cast<std::uint32_t>(o);
  std::vector<std::pair<std::uint32_t, combined::Settled>> at;
  for (std::size_t e = 0; e < settled.values.size(); ++e) {
    const std::uint32_t k = settled.part[e];
    combined::Settled s = settled.values[e];
    const std::size_t n = parts.names[k].size();
    std::uint32_t o = out_of_part[k];
    if (!placed[k].empty()) {
      // An owned value is kept: its row is in a piece that keeps its column.
      const auto [piece, row] = placed[k][s.at / n];
      PYM_ASSERT(piece != CombinePlan::kNone, "combine: a settled value in no result zone");
      o = piece;
      const std::vector<std::uint32_t>& cols = plan.outs[o].cols;
      const auto c = std::find(cols.begin(), cols.end(), static_cast<std::uint32_t>(s.at % n));
      PYM_ASSERT(c != cols.end(), "combine: a settled value in no result zone");
      s.at = std::size_t{row} * cols.size() + static_cast<std::size_t>(c - cols.begin());
    }
    at.emplace_back(o, s);
  }
  std::sort(at.begin(), at.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.at < b.second.at;
  });
  for (const auto& [o, s] : at) plan.settled.push_back(s);
  return at;
}

// Tasks of about a stream grain's values, each within one result zone, with the runs and the
// settled values over its rows.
void add_chunks(CombinePlan& plan, std::span<const std::pair<std::uint32_t, combined::Settled>> settled) {
  std::size_t e = 0;
  for (std::size_t o = 0; o < plan.outs.size(); ++o) {
    const CombinePlan::Out& out = plan.outs[o];
    const std::size_t w = out.names.size();
    const std::size_t step = std::max<std::size_t>(1, par::kStreamGrain / w);
    std::size_t run = 0;
    for (std::size_t first = 0; first < out.rows; first += step) {
      const std::size_t last = std::min(out.rows, first + step);
      CombinePlan::Chunk chunk{static_cast<std::uint32_t>(o), first, last, run, run, e, e};
      while (chunk.runs < out.runs.size() && std::size_t{out.runs[chunk.runs].to} + out.runs[chunk.runs].count <= first)
        ++chunk.runs;
      chunk.runs_end = chunk.runs;
      while (chunk.runs_end < out.runs.size() && out.runs[chunk.runs_end].to < last) ++chunk.runs_end;
      run = chunk.runs;
      while (e < settled.size() && settled[e].first == o && settled[e].second.at < last * w) ++e;
      chunk.settled_end = e;
      plan.chunks.push_back(chunk);
    }
  }
  PYM_ASSERT(e == settled.size(), "combine: a settled value past its result zone");
}

CombinePlan make_combine_plan(std::span<const SubNodeField* const> left, std::span<const SubNodeField* const> right) {
  CombinePlan plan;
  plan.parts = combine_parts(left, right);
  const PartNames parts = part_names(plan, left, right);
  const std::size_t count = plan.parts.size();
  PlacedRows placed(count);
  SettledValues settled;
  if (count == 1) add_whole(plan, parts, 0);
  if (count >= 2) {
    const SharedZones shared(nodes_of(parts.zones), parts.names);
    const auto lost = settle_parts(plan, parts, shared, left, right, settled);
    add_pieces(plan, parts, Keep(shared.nodes, parts.names, lost), shared, placed);
  }
  add_chunks(plan, place_settled(plan, parts, settled, placed));
  return plan;
}

PlanCache<CombinePlan>& combine_plans() {
  static auto* const cache = new PlanCache<CombinePlan>();  // never destroyed: outlives every caller
  return *cache;
}

// How the zones of x read y in psca and xty: per zone of x, its partner (the first zone of y on
// its support) and the partner's column of each of its names; the rows where y's first zone
// defining a pair is not the partner's same row, with their products (odd rows). For psca also
// the rows whose node several zones of x hold, the zones kept (those with a partner or a pair y
// defines) and how they hold each node once.
struct ProductPlan {
  static constexpr std::uint32_t kNone = 0xffffffffu;
  struct Term {
    std::uint32_t column, y_zone;
    std::size_t y_at;
  };
  struct SharedTerm {
    std::uint32_t x_zone, y_zone;
    std::size_t x_at, y_at;
  };
  struct Zone {
    std::uint32_t partner = kNone;
    std::vector<std::uint32_t> columns;
    std::vector<std::uint8_t> odd;  // per row, with a partner
    std::vector<std::uint32_t> odd_rows, odd_start;
    std::vector<Term> terms;
    bool kept = false;
    std::vector<std::uint32_t> shared_rows, shared_start;
    std::vector<std::uint32_t> shared_at;  // per shared row, its row in the result (kNone: held before)
    std::vector<SharedTerm> shared_terms;
  };
  bool zone_wise = false;
  std::vector<Zone> zones;
  Keep hold;

  // dot(i, r, …) as a function of r; N > 0: the zone reads its partner's rows position for
  // position, N values each.
  template <std::size_t N>
  auto row_dot(std::size_t i, const double* xv, std::size_t n, std::span<const SubNodeField* const> y) const {
    const Zone& z = zones[i];
    const double* yv = z.partner == kNone ? nullptr : y[z.partner]->values().data();
    const std::size_t m = z.partner == kNone ? 0 : y[z.partner]->component_count();
    const std::uint32_t* columns = z.columns.data();
    const std::uint8_t* odd = z.odd.data();
    return [=, this](std::size_t r) {
      if (yv == nullptr || odd[r] != 0) return dot(i, r, xv, n, y);
      double s = 0.0;
      if constexpr (N > 0) {
        for (std::size_t c = 0; c < N; ++c) s += xv[r * N + c] * yv[r * N + c];
      } else {
        for (std::size_t c = 0; c < n; ++c)
          if (columns[c] != NodeFieldView::kAbsent) s += xv[r * n + c] * yv[r * m + columns[c]];
      }
      return s;
    };
  }
  // f(term) for term(r) = dot(i, r, …), what zone i's rows share read once; a zone reading its
  // partner's rows position for position, one to three values each, with that width fixed.
  template <class F>
  decltype(auto) with_row_dot(std::size_t i, const double* xv, std::size_t n, std::span<const SubNodeField* const> y,
                              F&& f) const {
    const Zone& z = zones[i];
    bool aligned = z.partner != kNone && y[z.partner]->component_count() == n;
    for (std::size_t c = 0; c < n && aligned; ++c) aligned = z.columns[c] == c;
    if (aligned && n == 1) return f(row_dot<1>(i, xv, n, y));
    if (aligned && n == 2) return f(row_dot<2>(i, xv, n, y));
    if (aligned && n == 3) return f(row_dot<3>(i, xv, n, y));
    return f(row_dot<0>(i, xv, n, y));
  }
  // The sum of the products at row r of zone i (x's values `xv`, n per row; y's zones `y`).
  double dot(std::size_t i, std::size_t r, const double* xv, std::size_t n, std::span<const SubNodeField* const> y) const {
    const Zone& z = zones[i];
    double s = 0.0;
    if (z.partner != kNone && z.odd[r] == 0) {
      const SubNodeField& p = *y[z.partner];
      const double* yv = p.values().data() + r * p.component_count();
      for (std::size_t c = 0; c < n; ++c)
        if (z.columns[c] != NodeFieldView::kAbsent) s += xv[r * n + c] * yv[z.columns[c]];
      return s;
    }
    const std::size_t k = z.partner == kNone
                              ? r
                              : static_cast<std::size_t>(std::lower_bound(z.odd_rows.begin(), z.odd_rows.end(), r) -
                                                         z.odd_rows.begin());
    for (std::uint32_t t = z.odd_start[k]; t < z.odd_start[k + 1]; ++t) {
      const Term& term = z.terms[t];
      s += xv[r * n + term.column] * y[term.y_zone]->values()[term.y_at];
    }
    return s;
  }
};

PlanCache<ProductPlan>& product_plans(bool psca) {
  static auto* const xty = new PlanCache<ProductPlan>();  // never destroyed: outlive every caller
  static auto* const psca_plans = new PlanCache<ProductPlan>();
  return psca ? *psca_plans : *xty;
}

// Zone i of x against y: its partner (the first zone of y on its support) and the partner's
// column of each of its names; the rows where y's first zone holding a pair is not the partner,
// with their terms; kept where it has a partner or meets a pair y holds.
void read_partner(ProductPlan::Zone& zone, const SubNodeField& z, std::span<const std::uint32_t> rows,
                  std::span<const SubNodeField* const> y, const NodeHolders& in_y) {
  const std::size_t n = z.component_count();
  for (std::size_t j = 0; j < y.size() && zone.partner == ProductPlan::kNone; ++j)
    if (y[j]->support().same(z.support())) zone.partner = static_cast<std::uint32_t>(j);
  const auto y_columns = columns_of(y, z.components());
  if (zone.partner != ProductPlan::kNone) {
    zone.columns = y_columns[zone.partner];
    zone.odd.assign(rows.size(), 0);
  }
  bool met = false;
  zone.odd_start.push_back(0);
  for (std::uint32_t r = 0; r < rows.size(); ++r) {
    const auto held = in_y.at(rows[r]);
    bool odd = zone.partner == ProductPlan::kNone;
    if (!odd && !(held.size() == 1 && held[0].zone == zone.partner)) {
      for (std::size_t c = 0; c < n && !odd; ++c) {
        const auto [yz, ya] = first_carrier(held, y_columns, y, c);
        odd = yz != ProductPlan::kNone && yz != zone.partner;
      }
    }
    if (!odd) continue;
    if (zone.partner != ProductPlan::kNone) zone.odd[r] = 1;
    zone.odd_rows.push_back(r);
    for (std::uint32_t c = 0; c < n; ++c) {
      const auto [yz, ya] = first_carrier(held, y_columns, y, c);
      if (yz == ProductPlan::kNone) continue;
      zone.terms.push_back({c, yz, ya});
      met = true;
    }
    zone.odd_start.push_back(static_cast<std::uint32_t>(zone.terms.size()));
  }
  zone.kept = zone.partner != ProductPlan::kNone || met;
}

// Rows whose node several zones of x hold: the sum over the pairs x defines there, each read
// once from the first zone of x holding it. Whether there are any.
bool add_shared_rows(ProductPlan& plan, std::span<const SubNodeField* const> x, std::span<const SubNodeField* const> y,
                     const std::vector<std::vector<std::uint32_t>>& x_nodes, const NodeHolders& in_y) {
  bool shared = false;
  const NodeHolders in_x(spans(x_nodes));
  std::vector<std::string> names;
  for (const SubNodeField* z : x)
    for (const std::string& name : z->components())
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  const auto x_columns = columns_of(x, names), y_columns = columns_of(y, names);
  for (std::size_t i = 0; i < x.size(); ++i) {
    ProductPlan::Zone& zone = plan.zones[i];
    zone.shared_start.push_back(0);
    for (std::uint32_t r = 0; r < x_nodes[i].size(); ++r) {
      const auto held = in_x.at(x_nodes[i][r]);
      if (held.size() < 2) continue;
      shared = true;
      zone.shared_rows.push_back(r);
      const auto at_y = in_y.at(x_nodes[i][r]);
      for (std::size_t j = 0; j < held.size(); ++j) {
        const SubNodeField& h = *x[held[j].zone];
        for (std::size_t u = 0; u < names.size(); ++u) {
          const std::uint32_t c = x_columns[held[j].zone][u];
          if (c == NodeFieldView::kAbsent) continue;
          if (std::any_of(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(j),
                          [&](const NodeHolders::Holder& o) { return x_columns[o.zone][u] != NodeFieldView::kAbsent; }))
            continue;
          const auto [yz, ya] = first_carrier(at_y, y_columns, y, u);
          if (yz == ProductPlan::kNone) continue;
          zone.shared_terms.push_back({held[j].zone, yz, std::size_t{held[j].row} * h.component_count() + c, ya});
        }
      }
      zone.shared_start.push_back(static_cast<std::uint32_t>(zone.shared_terms.size()));
    }
  }
  return shared;
}

// The kept zones hold each node once: in the first of them holding it.
Keep hold_kept_once(const ProductPlan& plan, const std::vector<std::vector<std::uint32_t>>& x_nodes, bool shared) {
  std::vector<std::vector<std::uint32_t>> kept_nodes;
  for (std::size_t i = 0; i < x_nodes.size(); ++i)
    if (plan.zones[i].kept) kept_nodes.push_back(x_nodes[i]);
  std::vector<std::unique_ptr<char[]>> lost(kept_nodes.size());
  if (shared) {
    const NodeHolders in_kept(spans(kept_nodes));
    for (std::size_t k = 0; k < kept_nodes.size(); ++k) {
      std::unique_ptr<char[]> gone(new char[kept_nodes[k].size()]);
      bool any = false;
      for (std::size_t r = 0; r < kept_nodes[k].size(); ++r) {
        gone[r] = in_kept.at(kept_nodes[k][r])[0].zone != k ? 1 : 0;
        any = any || gone[r] != 0;
      }
      if (any) lost[k] = std::move(gone);
    }
  }
  const std::vector<std::vector<std::string>> names(kept_nodes.size(), std::vector<std::string>{"psca"});
  return Keep(kept_nodes, names, lost);
}

// Where each shared row lands: its own row in a zone kept as it is, its place among the rows of
// the zone's piece (both ascending), nowhere in a zone dropped.
void place_shared_rows(ProductPlan& plan) {
  std::size_t k = 0;
  for (ProductPlan::Zone& zone : plan.zones) {
    if (!zone.kept) continue;
    const Keep::Zone& held = plan.hold.zones()[k++];
    if (held.as_is) {
      zone.shared_at = zone.shared_rows;
      continue;
    }
    zone.shared_at.assign(zone.shared_rows.size(), ProductPlan::kNone);
    if (held.pieces.empty()) continue;
    const std::vector<std::uint32_t>& rows = held.pieces[0].rows;
    auto it = rows.begin();
    for (std::size_t j = 0; j < zone.shared_rows.size(); ++j) {
      it = std::lower_bound(it, rows.end(), zone.shared_rows[j]);
      if (it != rows.end() && *it == zone.shared_rows[j]) zone.shared_at[j] = static_cast<std::uint32_t>(it - rows.begin());
    }
  }
}

ProductPlan make_product_plan(std::span<const SubNodeField* const> x, std::span<const SubNodeField* const> y,
                              bool psca) {
  ProductPlan plan;
  plan.zones.resize(x.size());
  const auto x_nodes = nodes_of(x), y_nodes = nodes_of(y);
  const NodeHolders in_y(spans(y_nodes));
  for (std::size_t i = 0; i < x.size(); ++i) read_partner(plan.zones[i], *x[i], x_nodes[i], y, in_y);
  if (!psca) return plan;
  const bool shared = x.size() > 1 && add_shared_rows(plan, x, y, x_nodes, in_y);
  plan.hold = hold_kept_once(plan, x_nodes, shared);
  place_shared_rows(plan);
  return plan;
}

}  // namespace

NodeField hold_pairs_once(std::vector<SubNodeField> zones, SharedPairs mode) {
  std::vector<const SubNodeField*> read;
  read.reserve(zones.size());
  for (const SubNodeField& z : zones) read.push_back(&z);
  const SharedZones shared(nodes_of(read), names_of(read));
  // A zone's rows hold distinct nodes, so the workers of one zone add into distinct owner values;
  // each owner value takes its later holders' values in zone order.
  const auto lose = [&](std::size_t k, std::size_t r, std::size_t c, std::uint32_t u, const NodeHolders::Holder& owner) {
    if (mode != SharedPairs::Sum) return;
    SubNodeField& to = zones[owner.zone];
    to.values_mut()[std::size_t{owner.row} * to.component_count() + shared.column[owner.zone][u]] +=
        zones[k].values()[r * zones[k].component_count() + c];
  };
  const auto lost = shared.lost_values(
      [](std::size_t, std::size_t a, std::size_t b, const auto& row) {
        for (std::size_t r = a; r < b; ++r) row(r);
      },
      lose, [](std::size_t, std::size_t, std::size_t, std::uint32_t) {});
  const Keep keep(shared.nodes, names_of(read), lost);
  std::vector<SubNodeFieldHandle> handles;
  handles.reserve(zones.size());
  for (SubNodeField& z : zones) handles.push_back(SubNodeFieldHandle::make(std::move(z)));
  return keep.apply(handles);
}

std::optional<NodeField::SharedLayout> NodeField::same_supports(std::span<const SubNodeField* const> left,
                                                                std::span<const SubNodeField* const> right) {
  if (left.size() != right.size()) return std::nullopt;
  std::unordered_set<const void*> seen;
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  SharedLayout out{true, true, true, true, true};
  std::vector<std::string> left_first, left_set, right_set;
  for (std::size_t k = 0; k < left.size(); ++k) {
    const SubMeshHandle& a = left[k]->support();
    const std::vector<std::string>& l_names = left[k]->components();
    const std::vector<std::string>& r_names = right[k]->components();
    if (!right[k]->support().same(a) || !seen.insert(a.identity()).second) return std::nullopt;
    std::vector<std::string> ls = sorted(l_names), rs = sorted(r_names);
    out.pairs_alike = out.pairs_alike && ls == rs;
    if (k == 0) {
      left_first = l_names;
      left_set = std::move(ls);
      right_set = std::move(rs);
      continue;
    }
    out.left_same_order = out.left_same_order && l_names == left_first;
    out.left_alike = out.left_alike && ls == left_set;
    out.right_alike = out.right_alike && rs == right_set;
  }
  if (left.size() < 2) return out;
  out.disjoint = nodes_disjoint(spans(nodes_of(left)));
  return out;
}

NodeField NodeField::combine_written(const NodeField& left, const NodeField& right, bool one_paired,
                                     const std::function<void(const combined::Task&)>& write) {
  std::shared_ptr<const CombinePlan> plan;
  std::vector<SubNodeFieldHandle> out;
  {
    LockSet locks;
    locks.read_all(left.subs(), right.subs());
    const std::vector<const SubNodeField*> l = zones_of(left.subs()), r = zones_of(right.subs());
    // One result zone: nothing to pair, a plan made on the spot.
    if (l.size() + r.size() < 2 || (l.size() == 1 && r.size() == 1 && l[0]->support().same(r[0]->support()))) {
      plan = std::make_shared<const CombinePlan>(make_combine_plan(l, r));
    } else {
      PlanCache<CombinePlan>::Key key{OperandLayout(l), OperandLayout(r)};
      plan = combine_plans().find(key);
      if (!plan) {
        plan = std::make_shared<const CombinePlan>(make_combine_plan(l, r));
        combine_plans().store(std::move(key), plan);
      }
    }
    if (one_paired && plan->unpaired_right) fail("merge_subfield: no zone shares the sub-field's support");
    std::vector<const double*> lv, rv;
    for (const SubNodeField* z : l) lv.push_back(z->values().data());
    for (const SubNodeField* z : r) rv.push_back(z->values().data());
    std::vector<ValueBuffer> values;
    values.reserve(plan->outs.size());
    for (const CombinePlan::Out& o : plan->outs) values.emplace_back(o.rows * o.names.size());
    par::for_ranges(plan->chunks.size(), 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t c = first; c < last; ++c) {
        const CombinePlan::Chunk& chunk = plan->chunks[c];
        const CombinePlan::Out& o = plan->outs[chunk.out];
        const CombinePlan::Part part = plan->parts[o.part];
        const bool has_left = part.left != CombinePlan::kNone, has_right = part.right != CombinePlan::kNone;
        write(combined::Task{
            .left = has_left ? lv[part.left] : nullptr,
            .right = has_right ? rv[part.right] : nullptr,
            .left_width = has_left ? l[part.left]->component_count() : 0,
            .right_width = has_right ? r[part.right]->component_count() : 0,
            .width = o.names.size(),
            .columns = o.columns,
            .aligned = o.aligned,
            .runs = std::span(o.runs).subspan(chunk.runs, chunk.runs_end - chunk.runs),
            .first = chunk.first,
            .last = chunk.last,
            .out = values[chunk.out].data(),
            .settled = std::span(plan->settled).subspan(chunk.settled, chunk.settled_end - chunk.settled),
            .left_zones = lv,
            .right_zones = rv,
        });
      }
    });
    // Appended without a Coords check, which would lock the zones: all hang off one registry.
    out.reserve(plan->outs.size());
    for (std::size_t k = 0; k < plan->outs.size(); ++k) {
      const CombinePlan::Out& o = plan->outs[k];
      const CombinePlan::Part part = plan->parts[o.part];
      const SubNodeField& zone = *(part.left != CombinePlan::kNone ? l[part.left] : r[part.right]);
      const SubNodeField* partner = part.left != CombinePlan::kNone && part.right != CombinePlan::kNone ? r[part.right] : nullptr;
      SubMeshHandle support = o.support ? o.support.get(zone, &zone, partner) : zone.support();
      out.push_back(SubNodeFieldHandle::make(
          SubNodeField::on_checked_support(std::move(support), o.names, std::move(values[k]))));
    }
  }
  return from_subs(std::move(out));
}

namespace {

// The plan of x against y, from the cache or made and stored (the zones read-locked by the caller).
std::shared_ptr<const ProductPlan> product_plan(std::span<const SubNodeField* const> x,
                                                std::span<const SubNodeField* const> y, bool psca,
                                                const std::function<bool()>& zone_wise) {
  PlanCache<ProductPlan>::Key key{OperandLayout(x), OperandLayout(y)};
  if (auto plan = product_plans(psca).find(key)) return plan;
  ProductPlan made;
  made.zone_wise = zone_wise();
  if (!made.zone_wise) made = make_product_plan(x, y, psca);
  auto plan = std::make_shared<const ProductPlan>(std::move(made));
  product_plans(psca).store(std::move(key), plan);
  return plan;
}

}  // namespace

double NodeField::xty(const NodeField& x, const NodeField& y) {
  check_operand_coords(x, y);
  std::shared_ptr<const ProductPlan> plan;
  double total = 0.0;
  {
    LockSet locks;
    locks.read_all(x.subs(), y.subs());
    const std::vector<const SubNodeField*> xz = zones_of(x.subs()), yz = zones_of(y.subs());
    plan = product_plan(xz, yz, false, [&] {
      const auto layout = same_supports(xz, yz);
      return layout && layout->disjoint && (layout->pairs_alike || layout->right_alike);
    });
    if (!plan->zone_wise) {
      // Each zone's sum on the pool, zones side by side; added in zone order.
      const std::vector<double> sums = par::collect<double>(xz.size(), 1, [&](std::size_t i) {
        const double* xv = xz[i]->values().data();
        const std::size_t n = xz[i]->component_count();
        return plan->with_row_dot(i, xv, n, yz, [&](const auto& term) { return par::blocked_sum(xz[i]->node_count(), term); });
      });
      for (const double s : sums) total += s;
    }
  }
  return plan->zone_wise ? FieldAggregate::xty(x, y) : total;
}

NodeField NodeField::psca(const NodeField& x, const NodeField& y) {
  check_operand_coords(x, y);
  std::shared_ptr<const ProductPlan> plan;
  std::vector<SubNodeFieldHandle> zones;
  {
    LockSet locks;
    locks.read_all(x.subs(), y.subs());
    const std::vector<const SubNodeField*> xz = zones_of(x.subs()), yz = zones_of(y.subs());
    plan = product_plan(xz, yz, true, [&] {
      const auto layout = same_supports(xz, yz);
      return layout && layout->disjoint && layout->left_same_order && layout->right_alike;
    });
    if (!plan->zone_wise) {
      std::vector<std::size_t> kept;
      for (std::size_t i = 0; i < xz.size(); ++i)
        if (plan->zones[i].kept) kept.push_back(i);
      // Each kept zone written once where the plan holds its rows: all of them, the rows of its
      // one piece (a single name is held whole or not at all), or none.
      const std::vector<Keep::Zone>& held = plan->hold.zones();
      const auto rows_of = [&](std::size_t k) -> const std::vector<std::uint32_t>* {
        PYM_ASSERT(held[k].pieces.size() <= 1, "psca: a zone held in part");
        return held[k].as_is || held[k].pieces.empty() ? nullptr : &held[k].pieces[0].rows;
      };
      std::vector<ValueBuffer> outs;
      for (std::size_t k = 0; k < kept.size(); ++k) {
        const auto* rows = rows_of(k);
        outs.emplace_back(held[k].as_is ? xz[kept[k]]->node_count() : rows == nullptr ? 0 : rows->size());
      }
      // The kept zones side by side, each zone's rows on the pool.
      par::for_ranges(kept.size(), 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
          const std::size_t i = kept[k];
          const ProductPlan::Zone& zone = plan->zones[i];
          const double* xv = xz[i]->values().data();
          const std::size_t n = xz[i]->component_count();
          const std::vector<std::uint32_t>* rows = rows_of(k);
          ValueBuffer& out = outs[k];
          plan->with_row_dot(i, xv, n, yz, [&](const auto& dot) {
            par::for_ranges(out.size(), par::rows_per_task(n), [&](std::size_t a, std::size_t b) {
              if (rows == nullptr) {
                for (std::size_t r = a; r < b; ++r) out[r] = dot(r);
                return;
              }
              for (std::size_t o = a; o < b; ++o) out[o] = dot((*rows)[o]);
            });
          });
          if (out.empty()) continue;
          for (std::size_t j = 0; j < zone.shared_rows.size(); ++j) {
            if (zone.shared_at[j] == ProductPlan::kNone) continue;  // held by an earlier zone
            double s = 0.0;
            for (std::uint32_t t = zone.shared_start[j]; t < zone.shared_start[j + 1]; ++t) {
              const ProductPlan::SharedTerm& term = zone.shared_terms[t];
              s += xz[term.x_zone]->values()[term.x_at] * yz[term.y_zone]->values()[term.y_at];
            }
            out[zone.shared_at[j]] = s;
          }
        }
      });
      // Appended without a Coords check, which would lock the zones: all hang off one registry.
      const auto partner_of = [&](std::size_t k) -> const SubNodeField* {
        const std::uint32_t p = plan->zones[kept[k]].partner;
        return p == ProductPlan::kNone ? nullptr : yz[p];
      };
      for (std::size_t k = 0; k < kept.size(); ++k) {
        if (held[k].as_is) {
          zones.push_back(SubNodeFieldHandle::make(xz[kept[k]]->with_contents({"psca"}, std::move(outs[k]))));
        } else if (!held[k].pieces.empty()) {
          zones.push_back(SubNodeFieldHandle::make(
              SubNodeField::on_checked_support(held[k].pieces[0].support.get(*xz[kept[k]], xz[kept[k]], partner_of(k)),
                                               {"psca"}, std::move(outs[k]))));
        }
      }
    }
  }
  if (plan->zone_wise) return FieldAggregate::psca(x, y);
  return NodeField::from_subs(std::move(zones));
}

}  // namespace pym
