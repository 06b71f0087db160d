#include "containers/shared_pairs.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "containers/node_field.hpp"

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

  explicit SharedZones(std::span<const SubNodeField* const> zones)
      : nodes(row_nodes(zones)), held(spans(nodes)), name_of(zones.size()), column(zones.size()) {
    for (std::size_t k = 0; k < zones.size(); ++k) {
      for (const std::string& name : zones[k]->components()) {
        const auto at = std::find(names.begin(), names.end(), name);
        name_of[k].push_back(static_cast<std::uint32_t>(at - names.begin()));
        if (at == names.end()) names.push_back(name);
      }
    }
    for (std::size_t k = 0; k < zones.size(); ++k) {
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

 private:
  static std::vector<std::vector<std::uint32_t>> row_nodes(std::span<const SubNodeField* const> zones) {
    std::vector<std::vector<std::uint32_t>> out(zones.size());
    for (std::size_t k = 0; k < zones.size(); ++k) out[k] = zones[k]->support_nodes();
    return out;
  }
};

// The rows `rows` of a zone with the columns `cols`, on a new POI1 submesh of their nodes.
SubNodeField some_rows(const SubNodeField& zone, std::span<const std::uint32_t> nodes,
                       std::span<const std::uint32_t> rows, std::span<const std::size_t> cols) {
  std::vector<std::uint32_t> ids;
  ids.reserve(rows.size());
  for (const std::uint32_t r : rows) ids.push_back(nodes[r]);
  std::vector<std::string> names;
  names.reserve(cols.size());
  for (const std::size_t c : cols) names.push_back(zone.components()[c]);
  SubMeshHandle support = SubMeshHandle::make(SubMesh::poi1_from_ids(SubMesh::coords_of(zone.support()), ids));
  SubNodeField out = SubNodeField::create(std::move(support), std::move(names));
  const std::size_t n = zone.component_count();
  const std::span<const double> in = zone.values();
  const std::span<double> dst = out.values_mut();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (cols.size() == n) {
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(rows[i] * n), n,
                  dst.begin() + static_cast<std::ptrdiff_t>(i * n));
      continue;
    }
    for (std::size_t j = 0; j < cols.size(); ++j) dst[i * cols.size() + j] = in[rows[i] * n + cols[j]];
  }
  return out;
}

// Each zone keeps only the pairs it holds first: the rows it holds whole stay in it (on a new
// support when it loses rows); the rows it holds in part go, one zone per set of names held, to
// zones of their own after it. A zone left without pairs is dropped.
// `lost` marks, per zone, the values of pairs another zone holds first (empty: none lost); the
// zones are new handles held by the caller alone, read without their locks.
NodeField keep_owned_rows(const std::vector<SubNodeFieldHandle>& handles,
                          const std::vector<std::vector<std::uint32_t>>& nodes,
                          const std::vector<std::unique_ptr<char[]>>& lost) {
  NodeField out;
  for (std::size_t k = 0; k < handles.size(); ++k) {
    if (!lost[k]) {
      out.add_sub(handles[k]);
      continue;
    }
    const SubNodeField& zone = handles[k].unlocked();
    const std::size_t n = zone.component_count();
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
    if (whole.size() == kind.size()) {
      out.add_sub(handles[k]);
      continue;
    }
    if (!whole.empty()) {
      std::vector<std::size_t> all(n);
      for (std::size_t c = 0; c < n; ++c) all[c] = c;
      out.add_sub(SubNodeFieldHandle::make(some_rows(zone, nodes[k], whole, all)));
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
    std::sort(runs.begin(), runs.end(), [&](const auto& a, const auto& b) { return part[a.first] < part[b.first]; });
    std::vector<std::size_t> cols;
    for (const auto& [a, b] : runs) {
      cols.clear();
      for (std::size_t c = 0; c < n; ++c)
        if (row_lost(part[a])[static_cast<std::ptrdiff_t>(c)] == 0) cols.push_back(c);
      const std::span<const std::uint32_t> rows(part.data() + a, b - a);
      out.add_sub(SubNodeFieldHandle::make(some_rows(zone, nodes[k], rows, cols)));
    }
  }
  return out;
}

// The zones of two fields read-locked together (each distinct zone once) with a node-indexed
// table of their rows: the value of a pair from the first zone of a field defining it.
class ZoneReader {
 public:
  // The node table of `left` is built only when `index_left` is set.
  ZoneReader(const NodeField& left, const NodeField& right, bool index_left) {
    locks_.read_all(left.subs(), right.subs());
    for (const NodeField* f : {&left, &right}) {
      Field& field = fields_.emplace_back();
      std::vector<std::vector<std::uint32_t>> rows;
      for (const SubNodeFieldHandle& h : f->subs()) {
        field.zones.push_back(&h.unlocked());
        if (f == &right || index_left) rows.push_back(h.unlocked().support_nodes());
      }
      field.holders = NodeHolders(spans(rows));
    }
  }
  // The rows [a, b) of `nodes` in blocks; before each block runs, the caches are hinted, in three
  // sweeps, with what a read of each row's node in `fields` (and in `extra`) touches: table
  // slots, holders, the first holder's values. Lookups out of node order then overlap.
  template <class Each>
  void hinted_rows(std::span<const std::uint32_t> nodes, std::size_t a, std::size_t b,
                   std::initializer_list<std::size_t> fields, const NodeHolders* extra, Each&& each) const {
    constexpr std::size_t kBlock = 64;
    for (std::size_t s = a; s < b; s += kBlock) {
      const std::size_t e = std::min(b, s + kBlock);
      for (std::size_t r = s; r < e; ++r) {
        for (const std::size_t f : fields) fields_[f].holders.hint_slot(nodes[r]);
        if (extra != nullptr) extra->hint_slot(nodes[r]);
      }
      for (std::size_t r = s; r < e; ++r) {
        for (const std::size_t f : fields) fields_[f].holders.hint_holders(nodes[r]);
        if (extra != nullptr) extra->hint_holders(nodes[r]);
      }
      for (std::size_t r = s; r < e; ++r) {
        for (const std::size_t f : fields) {
          const auto held = holders(f, nodes[r]);
          if (held.empty()) continue;
          const SubNodeField& z = *fields_[f].zones[held[0].zone];
          const double* row = z.values().data() + std::size_t{held[0].row} * z.component_count();
          __builtin_prefetch(row);
          if (z.component_count() > 1) __builtin_prefetch(row + z.component_count() - 1);
        }
      }
      for (std::size_t r = s; r < e; ++r) each(r);
    }
  }
  const SubNodeField& zone(std::size_t field, std::size_t i) const { return *fields_[field].zones[i]; }
  // Per zone of a field, the position there of each name, or kAbsent.
  using Columns = std::vector<std::vector<std::uint32_t>>;
  Columns columns(std::size_t field, std::span<const std::string> names) const {
    Columns out;
    for (const SubNodeField* z : fields_[field].zones) {
      std::vector<std::uint32_t>& at = out.emplace_back(names.size(), kAbsent);
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (const auto c = z->find_component(names[k])) at[k] = static_cast<std::uint32_t>(*c);
      }
    }
    return out;
  }
  // The zones of a field holding a node, in field order.
  std::span<const NodeHolders::Holder> holders(std::size_t field, std::uint32_t node) const {
    return fields_[field].holders.at(node);
  }
  // The value of names[k] (of `columns`) from the first of `holders` carrying it.
  const double* find(std::size_t field, std::span<const NodeHolders::Holder> holders, const Columns& columns,
                     std::size_t k) const {
    for (const NodeHolders::Holder& h : holders) {
      const std::uint32_t c = columns[h.zone][k];
      if (c == kAbsent) continue;
      const SubNodeField& z = *fields_[field].zones[h.zone];
      return &z.values()[std::size_t{h.row} * z.component_count() + c];
    }
    return nullptr;
  }

 private:
  struct Field {
    std::vector<const SubNodeField*> zones;
    NodeHolders holders{{}};
  };
  static constexpr std::uint32_t kAbsent = NodeFieldView::kAbsent;
  LockSet locks_;
  std::vector<Field> fields_;
};

}  // namespace

NodeField hold_pairs_once(std::vector<SubNodeField> zones, SharedPairs mode) {
  std::vector<const SubNodeField*> read;
  read.reserve(zones.size());
  for (const SubNodeField& z : zones) read.push_back(&z);
  const SharedZones shared(read);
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
  std::vector<SubNodeFieldHandle> handles;
  handles.reserve(zones.size());
  for (SubNodeField& z : zones) handles.push_back(SubNodeFieldHandle::make(std::move(z)));
  return keep_owned_rows(handles, shared.nodes, lost);
}

std::optional<NodeField::SharedLayout> NodeField::same_supports(const NodeField& left, const NodeField& right) {
  if (left.size() != right.size()) return std::nullopt;
  std::unordered_set<const void*> seen;
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  SharedLayout out{true, true, true, true, true};
  std::vector<std::string> left_first, left_set, right_set;
  // One zone lock at a time: the support and names of a zone, read under its lock.
  const auto read = [](const SubNodeFieldHandle& h) {
    const auto z = h.read();
    return std::pair(z->support(), z->components());
  };
  for (std::size_t k = 0; k < left.size(); ++k) {
    const auto [a, l_names] = read(left.subs_[k]);
    const auto [b, r_names] = read(right.subs_[k]);
    if (!b.same(a) || !seen.insert(a.identity()).second) return std::nullopt;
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
  std::vector<std::vector<std::uint32_t>> nodes;
  for (const SubNodeFieldHandle& h : left.subs_) nodes.push_back(h.read()->support_nodes());
  out.disjoint = nodes_disjoint(spans(nodes));
  return out;
}

NodeField NodeField::settle_shared(NodeField out, const NodeField& left, const NodeField& right,
                                   const PairValue& value) {
  // The result's zones are new and held by this call alone: read and written without their locks.
  const std::vector<SubNodeFieldHandle>& handles = out.subs();
  std::vector<const SubNodeField*> read;
  read.reserve(handles.size());
  for (const SubNodeFieldHandle& h : handles) read.push_back(&h.unlocked());
  const SharedZones shared(read);
  const ZoneReader operands(left, right, true);
  const ZoneReader::Columns in_left = operands.columns(0, shared.names), in_right = operands.columns(1, shared.names);
  // Each pair's first holder takes op of the operands' values where another zone holds it too;
  // the other holders lose it.
  const auto settle = [&](std::size_t k, std::size_t r, std::size_t c, std::uint32_t u) {
    SubNodeField& zone = handles[k].unlocked_mut();
    const std::uint32_t node = shared.nodes[k][r];
    const auto in_l = operands.holders(0, node), in_r = operands.holders(1, node);
    zone.values_mut()[r * zone.component_count() + c] =
        value(operands.find(0, in_l, in_left, u), operands.find(1, in_r, in_right, u));
  };
  const auto lost = shared.lost_values(
      [&](std::size_t k, std::size_t a, std::size_t b, const auto& row) {
        operands.hinted_rows(shared.nodes[k], a, b, {0, 1}, &shared.held, row);
      },
      [](std::size_t, std::size_t, std::size_t, std::uint32_t, const NodeHolders::Holder&) {}, settle);
  if (std::none_of(lost.begin(), lost.end(), [](const auto& l) { return l != nullptr; })) return out;
  return keep_owned_rows(handles, shared.nodes, lost);
}

namespace {

// The rows of a zone of x against y's reads (y the second field of `operands`).
class RowsAgainst {
 public:
  RowsAgainst(const ZoneReader& operands, const SubNodeField& zone)
      : operands_(operands),
        nodes_(zone.support_nodes()),
        columns_(operands.columns(1, zone.components())),
        n_(zone.component_count()),
        values_(zone.values().data()) {}
  std::size_t rows() const { return nodes_.size(); }
  const std::vector<std::uint32_t>& nodes() const { return nodes_; }
  // The sum, over the zone's names y defines at row r's node, of the products of the two values;
  // `met` is set when y defines one.
  double dot(std::size_t r, char& met) const {
    double s = 0.0;
    const auto holders = operands_.holders(1, nodes_[r]);
    for (std::size_t c = 0; c < n_; ++c) {
      if (const double* w = operands_.find(1, holders, columns_, c)) {
        s += values_[r * n_ + c] * *w;
        met = 1;
      }
    }
    return s;
  }

 private:
  const ZoneReader& operands_;
  std::vector<std::uint32_t> nodes_;
  ZoneReader::Columns columns_;
  std::size_t n_;
  const double* values_;
};

}  // namespace

double NodeField::xty(const NodeField& x, const NodeField& y) {
  check_operand_coords(x, y);
  if (const auto layout = same_supports(x, y); layout && layout->disjoint && (layout->pairs_alike || layout->right_alike))
    return FieldAggregate::xty(x, y);
  const ZoneReader operands(x, y, false);
  double total = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const RowsAgainst zone(operands, operands.zone(0, i));
    constexpr std::size_t kAhead = 256;
    total += par::blocked_sum(zone.rows(), [&](std::size_t r) {
      // Rows come in order within each block of the sum: hint the caches for the next stretch.
      if (r % kAhead == 0) operands.hinted_rows(zone.nodes(), r, std::min(zone.rows(), r + kAhead), {1}, nullptr, [](std::size_t) {});
      char met = 0;
      return zone.dot(r, met);
    });
  }
  return total;
}

NodeField NodeField::psca(const NodeField& x, const NodeField& y) {
  check_operand_coords(x, y);
  if (const auto layout = same_supports(x, y); layout && layout->disjoint && layout->left_same_order && layout->right_alike)
    return FieldAggregate::psca(x, y);
  std::vector<SubNodeField> zones;
  std::atomic<bool> shared{false};
  {
    // x indexed only where its zones may share nodes.
    const ZoneReader operands(x, y, x.size() > 1);
    // x's names; per zone of each field, the column of each name.
    std::vector<std::string> names;
    for (std::size_t i = 0; i < x.size(); ++i) {
      for (const std::string& name : operands.zone(0, i).components())
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    const ZoneReader::Columns in_x = operands.columns(0, names), in_y = operands.columns(1, names);
    // The sum over the pairs x defines at a node that several zones of x hold, each pair read once
    // from the first zone of x holding it.
    const auto shared_dot = [&](std::span<const NodeHolders::Holder> held, std::uint32_t node) {
      const auto in_y_at = operands.holders(1, node);
      double s = 0.0;
      for (std::size_t j = 0; j < held.size(); ++j) {
        const SubNodeField& z = operands.zone(0, held[j].zone);
        const std::size_t n = z.component_count();
        for (std::size_t u = 0; u < names.size(); ++u) {
          const std::uint32_t c = in_x[held[j].zone][u];
          if (c == NodeFieldView::kAbsent) continue;
          if (std::any_of(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(j),
                          [&](const NodeHolders::Holder& o) { return in_x[o.zone][u] != NodeFieldView::kAbsent; }))
            continue;
          if (const double* w = operands.find(1, in_y_at, in_y, u))
            s += z.values()[std::size_t{held[j].row} * n + c] * *w;
        }
      }
      return s;
    };
    std::unordered_set<const void*> y_supports;
    for (std::size_t j = 0; j < y.size(); ++j) y_supports.insert(operands.zone(1, j).support().identity());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const SubNodeField& z = operands.zone(0, i);
      const RowsAgainst zone(operands, z);
      ValueBuffer out(zone.rows());
      std::vector<char> met(zone.rows(), 0);
      par::for_ranges(zone.rows(), par::rows_per_task(z.component_count()), [&](std::size_t a, std::size_t b) {
        operands.hinted_rows(zone.nodes(), a, b, {1}, nullptr, [&](std::size_t r) {
          out[r] = zone.dot(r, met[r]);
          const auto held = operands.holders(0, zone.nodes()[r]);
          if (held.size() < 2) return;
          out[r] = shared_dot(held, zone.nodes()[r]);
          shared.store(true, std::memory_order_relaxed);
        });
      });
      const bool partner = y_supports.contains(z.support().identity());
      if (!partner && std::find(met.begin(), met.end(), 1) == met.end()) continue;
      zones.push_back(z.with_contents({"psca"}, std::move(out)));
    }
  }
  // Zones sharing nodes hold one value there: each node stays in the first.
  if (shared.load()) return hold_pairs_once(std::move(zones), SharedPairs::First);
  NodeField result;
  for (SubNodeField& z : zones) result.add_sub(SubNodeFieldHandle::make(std::move(z)));
  return result;
}

}  // namespace pym
