/*
 * Gathers node values so that a (node, name) pair is summed in a single place. The ForceSum
 * constructor indexes which slots hold each node, and owner() answers from that index. A whole
 * zone on a slot's support is added by rows, or moved in. Other values are routed one by one, and
 * those without an owner collect in rest_, a PairSum. take() moves the slots out, appends the zone
 * made from rest_ and clears the index, so it comes after the last add().
 */
#include "ops/zone_sum.hpp"

#include <algorithm>
#include <span>

#include "atoms/coords.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"

namespace pym {

// ---- PairSum ----

std::uint32_t PairSum::name(const std::string& n) {
  // The index is the size of names_ before the push, so names_[index] gives the name back.
  const auto [it, fresh] = name_index_.try_emplace(n, static_cast<std::uint32_t>(names_.size()));
  if (fresh) names_.push_back(n);
  return it->second;
}

// The key packs the node in the high 32 bits and the name index in the low 32: node 3 with name 1
// gives 3·2^32 + 1. A node enters nodes_ once per fresh pair, hence possibly several times; take()
// removes the repeats.
void PairSum::add(std::uint32_t node, std::uint32_t name, double v) {
  const auto [it, fresh] = sums_.try_emplace((std::uint64_t{node} << 32) | name, 0.0);
  if (fresh) nodes_.push_back(node);
  it->second += v;
}

SubNodeField PairSum::take(const CoordsHandle& coords) {
  // Sorted and unique, the nodes serve as the row order, which the binary search below needs.
  std::sort(nodes_.begin(), nodes_.end());
  nodes_.erase(std::unique(nodes_.begin(), nodes_.end()), nodes_.end());
  // Columns in byte order of the names.
  std::vector<std::uint32_t> order(names_.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return names_[a] < names_[b]; });
  // The inverse of `order`, from name index to column: names {FZ, FX, FY} give order {1, 2, 0} and
  // column {2, 0, 1}.
  std::vector<std::uint32_t> column(names_.size());
  std::vector<std::string> sorted;
  sorted.reserve(names_.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) {
    column[order[k]] = k;
    sorted.push_back(names_[order[k]]);
  }
  // Read here because `sorted` is moved from two lines down.
  const std::size_t width = sorted.size();
  SubMeshHandle support = SubMeshHandle::make(SubMesh::poi1_from_ids(coords, nodes_));
  SubNodeField zone = SubNodeField::create(std::move(support), std::move(sorted));
  const std::span<double> values = zone.values_mut();
  for (const auto& [key, v] : sums_) {
    const auto node = static_cast<std::uint32_t>(key >> 32);
    const auto row = static_cast<std::size_t>(std::lower_bound(nodes_.begin(), nodes_.end(), node) - nodes_.begin());
    // Assigned and not added: a key occurs once in the map and already carries its sum.
    values[row * width + column[static_cast<std::uint32_t>(key & 0xffffffffu)]] = v;
  }
  *this = PairSum();
  return zone;
}

// ---- ForceSum ----

void ForceSum::check_coords(const SubMeshHandle& support) {
  const CoordsHandle coords = SubMesh::coords_of(support);
  if (!coords_) {
    coords_ = coords;
  } else {
    check_coords_match(coords_, coords);
  }
}

ForceSum::ForceSum(const std::vector<DualSupport>& layout) {
  // The registries are compared before any slot is made, so a mismatch leaves no half-built index.
  for (const DualSupport& d : layout) {
    check_coords(d.support);
  }
  slots_.reserve(layout.size());
  for (const DualSupport& d : layout) {
    // emplace keeps the first entry, so when two layout entries share a support, add() finds the
    // earlier slot.
    by_support_.emplace(d.support.identity(), slots_.size());
    slots_.push_back(Slot{SubNodeField::create(d.support, d.names), {}, false});
  }
  {
    LockSet locks;
    for (const Slot& s : slots_) locks.read(s.zone.support());
    std::uint32_t top = 0;
    for (const Slot& s : slots_)
      for (const std::uint32_t node : s.zone.support().unlocked().connectivity()) top = std::max(top, node);
    if (!slots_.empty()) {
      // Indexed directly by node id, so the arrays grow with the largest id and not with the
      // number of nodes.
      first_slot_.assign(std::size_t{top} + 1, 0);
      first_row_.resize(std::size_t{top} + 1);
    }
    for (std::size_t k = 0; k < slots_.size(); ++k) {
      const auto nodes = slots_[k].zone.support().unlocked().connectivity();
      for (std::size_t r = 0; r < nodes.size(); ++r) {
        // Slots are visited in layout order, so the first to claim a node is the earliest. Node 7
        // at row 2 of slot 0 gives first_slot_[7] = 1 and first_row_[7] = 2; meeting it again in
        // slot 3 appends {7, 3, 2} to more_ if it sits at row 2 there too.
        if (first_slot_[nodes[r]] == 0) {
          first_slot_[nodes[r]] = static_cast<std::uint32_t>(k + 1);
          first_row_[nodes[r]] = static_cast<std::uint32_t>(r);
        } else {
          more_.push_back(Holder{nodes[r], static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(r)});
        }
      }
    }
  }
  // Holders were appended by ascending slot; a stable sort keeps that order within a node, and
  // owner() relies on it to return the earliest slot.
  std::stable_sort(more_.begin(), more_.end(), [](const Holder& a, const Holder& b) { return a.node < b.node; });
  // A pair of a later holder of a node belongs to an earlier slot carrying its name, if any.
  for (const Holder& h : more_) {
    Slot& slot = slots_[h.slot];
    const std::vector<std::string>& names = slot.zone.components();
    for (std::size_t c = 0; c < names.size(); ++c) {
      // owner() cannot come back empty here, as h.slot itself holds the node and carries the name.
      if (owner(h.node, names[c])->slot == h.slot) continue;
      // The mask is made only once a pair is lost, since an empty one lets add() move a zone in
      // whole.
      if (slot.owned.empty()) slot.owned.assign(slot.zone.values().size(), 1);
      slot.owned[h.row * names.size() + c] = 0;
    }
  }
}

// The first holder is read directly; later holders are searched only when it lacks the name. A
// node id past the index has no owner.
std::optional<ForceSum::Owner> ForceSum::owner(std::uint32_t node, const std::string& name) const {
  if (node >= first_slot_.size() || first_slot_[node] == 0) return std::nullopt;
  const std::size_t first = first_slot_[node] - 1;
  if (const auto c = slots_[first].zone.find_component(name)) return Owner{first, first_row_[node], *c};
  auto it = std::lower_bound(more_.begin(), more_.end(), node, [](const Holder& h, std::uint32_t n) { return h.node < n; });
  for (; it != more_.end() && it->node == node; ++it)
    if (const auto c = slots_[it->slot].zone.find_component(name)) return Owner{it->slot, it->row, *c};
  return std::nullopt;
}

void ForceSum::add_at(const Owner& o, double v) {
  Slot& s = slots_[o.slot];
  s.zone.values_mut()[o.row * s.zone.components().size() + o.col] += v;
  s.touched = true;
}

void ForceSum::add(SubNodeField&& zone) {
  check_coords(zone.support());
  const auto it = by_support_.find(zone.support().identity());
  if (it != by_support_.end()) {
    Slot& slot = slots_[it->second];
    const std::vector<std::string>& names = zone.components();
    // A name the slot lacks has no column there, so one such name sends the whole zone through
    // add_by_node.
    const bool carried = std::all_of(names.begin(), names.end(),
                                     [&](const std::string& n) { return slot.zone.find_component(n).has_value(); });
    if (carried) {
      // Replacing the slot's zone is right only if nothing was summed into it yet, no pair belongs
      // to an earlier slot, and the columns agree in order.
      if (slot.owned.empty() && !slot.touched && names == slot.zone.components()) {
        slot.zone = std::move(zone);  // the first term on a slot of its own
      } else {
        add_on_own_support(slot, zone);
      }
      slot.touched = true;
      return;
    }
  }
  add_by_node(zone, nullptr);
}

void ForceSum::add_on_own_support(Slot& slot, const SubNodeField& zone) {
  const std::size_t n = zone.components().size();
  const std::size_t m = slot.zone.components().size();
  std::vector<std::size_t> col(n);
  // Both zones share the support, so rows match and only columns need mapping: zone {FY, FX} on
  // slot {FX, FY} gives col {1, 0}.
  for (std::size_t c = 0; c < n; ++c) col[c] = *slot.zone.find_component(zone.components()[c]);
  const std::span<const double> in = zone.values();
  const std::span<double> out = slot.zone.values_mut();
  const std::size_t rows = zone.node_count();
  const char* owned = slot.owned.empty() ? nullptr : slot.owned.data();
  // Tasks take separate row ranges, so no two write the same value.
  par::for_ranges(rows, par::rows_per_task(n), [&](std::size_t a, std::size_t b) {
    for (std::size_t r = a; r < b; ++r)
      for (std::size_t c = 0; c < n; ++c)
        if (owned == nullptr || owned[r * m + col[c]]) out[r * m + col[c]] += in[r * n + c];
  });
  if (owned == nullptr) return;
  // The pairs an earlier slot owns: per value of this zone, whether it was added above.
  std::vector<char> done(rows * n);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < n; ++c) done[r * n + c] = owned[r * m + col[c]];
  // This pass stays outside the parallel loop because it writes into other slots and the maps of
  // rest_.
  add_by_node(zone, &done);
}

void ForceSum::add_by_node(const SubNodeField& zone, const std::vector<char>* done) {
  const std::vector<std::uint32_t> nodes = zone.support_nodes();
  const std::vector<std::string>& names = zone.components();
  const std::size_t n = names.size();
  const std::span<const double> in = zone.values();
  for (std::size_t r = 0; r < nodes.size(); ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      if (done != nullptr && (*done)[r * n + c]) continue;
      if (const auto o = owner(nodes[r], names[c])) {
        add_at(*o, in[r * n + c]);
      } else {
        // A value of 0.0 is recorded too, so its node still gets a row in the last zone.
        rest_.add(nodes[r], rest_.name(names[c]), in[r * n + c]);
      }
    }
  }
}

// A PairSum carries no registry to compare. If its pairs end up in rest_, coords_ must come from a
// layout support or an added zone, which take() asserts.
void ForceSum::add(const PairSum& pairs) {
  pairs.for_each([&](std::uint32_t node, const std::string& name, double v) {
    if (const auto o = owner(node, name)) {
      add_at(*o, v);
    } else {
      rest_.add(node, rest_.name(name), v);
    }
  });
}

NodeField ForceSum::take() {
  std::vector<SubNodeField> zones;
  zones.reserve(slots_.size());
  for (Slot& s : slots_)
    if (s.touched) zones.push_back(std::move(s.zone));
  // Pairs a slot does not own were never written there, so they bring only their initial value to
  // the sum.
  NodeField out = hold_pairs_once(std::move(zones), SharedPairs::Sum);
  if (!rest_.empty()) {
    PYM_ASSERT(coords_, "ForceSum: pairs without a registry");
    out.add_sub(SubNodeFieldHandle::make(rest_.take(coords_)));
  }
  // The zones were moved out, so the index must go as well: a stale entry would send a later add()
  // into an emptied slot.
  slots_.clear();
  by_support_.clear();
  first_slot_.clear();
  first_row_.clear();
  more_.clear();
  return out;
}

}  // namespace pym
