/*
 * Stores node positions as one flat array per configuration, beside a live flag and a reference
 * count per slot that all configurations share. A node's id is its slot number, so in dim 3 id 4
 * reads values 12 to 14 of the active configuration. Adding nodes extends every configuration and
 * ends in append_slots, which keeps the arrays the same length in nodes. Dropping references only
 * lowers counts; gc later clears the live flag of nodes at zero and leaves their slots in place,
 * so other ids do not shift.
 */
#include "coords.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.hpp"
#include "base/parallel.hpp"

namespace pym {

namespace {

// Liveness searches run as one piece below 512 ids, in halves of at least 256 above.
constexpr std::size_t kSearchPiece = 256;

// A first coordinate an axisymmetric registry refuses: below zero, or NaN (no radius).
bool bad_radius(double x) { return x < 0 || std::isnan(x); }

std::string radius_message(const char* op, double x) {
  return std::string(op) + ": negative radius x = " + format_number(x) +
         " in an axisymmetric Coords (x = r ≥ 0, y = z along the axis of revolution)";
}

// A count at kMaxRefcount stays there, so it cannot wrap round to zero and make a node in use
// collectable.
void increment(std::uint32_t& count) {
  if (count != Coords::kMaxRefcount) ++count;
}

}  // namespace

std::string_view frame_name(CoordsFrame frame) {
  return frame == CoordsFrame::Axisymmetric ? "Axisymmetric" : "Cartesian";
}

std::string node_not_found(std::uint32_t id) { return "node " + std::to_string(id) + " not found or collected"; }

// configs_[0] exists from the start, and add_nodes_from_rows builds its new rows there.
Coords::Coords(std::uint8_t dim) : dim_(dim) {
  configs_.emplace_back();
  config_names_.emplace_back("default");
}

Coords Coords::create(std::uint8_t dim) {
  if (dim == 0) fail("dim must be ≥ 1");
  return Coords(dim);
}

Coords Coords::axisymmetric() {
  Coords c(2);
  c.frame_ = CoordsFrame::Axisymmetric;
  return c;
}

// Rebuilds a registry from decoded parts, refusing inconsistent ones with a serialisation error
// before any is stored. Every count starts at zero, so the owners must take their references again
// before gc runs, or it would collect every live node.
Coords Coords::restore(std::uint8_t dim, CoordsFrame frame, std::vector<std::vector<double>> configs,
                       std::vector<std::string> config_names, std::size_t active, std::vector<std::uint8_t> alive,
                       std::optional<std::vector<std::uint32_t>> permutation) {
  auto bad = [](const std::string& what) { throw Error::serialization("Coords: " + what); };
  if (dim == 0) bad("dim must be ≥ 1");
  if (frame == CoordsFrame::Axisymmetric && dim != 2) bad("an axisymmetric registry has dim 2");
  if (configs.empty()) bad("no configuration");
  if (configs.size() != config_names.size()) bad("configuration names do not match the configurations");
  if (active >= configs.size()) bad("active configuration out of range");
  if (alive.size() > kMaxCapacity) bad("too many node slots");
  for (const auto& c : configs) {
    // Dead slots keep their values as well: 5 slots in dim 3 need 15 values even when 2 are dead.
    if (c.size() != alive.size() * dim) bad("a configuration does not hold dim values per slot");
  }
  if (frame == CoordsFrame::Axisymmetric) {
    for (const auto& c : configs) {
      for (std::size_t k = 0; k < c.size(); k += dim) {
        if (bad_radius(c[k])) bad(radius_message("restore", c[k]));
      }
    }
  }
  std::size_t live = 0;
  // Holding the flags to 0 or 1 lets their plain sum serve as the live count.
  for (std::uint8_t a : alive) {
    if (a > 1) bad("live flags must be 0 or 1");
    live += a;
  }
  Coords c(dim);
  c.frame_ = frame;
  c.configs_ = std::move(configs);
  c.config_names_ = std::move(config_names);
  c.active_ = active;
  c.alive_ = std::move(alive);
  c.refcounts_.assign(c.alive_.size(), 0);
  c.live_ = live;
  // set_permutation measures its input against alive_, so this has to follow the move of alive_
  // above. Its failure is thrown again as a serialisation error, like the others here.
  if (permutation) {
    try {
      c.set_permutation(std::move(*permutation));
    } catch (const Error& e) {
      bad(e.text());
    }
  }
  return c;
}

// The span points into the active configuration's array. Adding nodes can reallocate that array,
// so a caller that keeps the values should take position_copy instead.
std::span<const double> Coords::position(std::uint32_t id) const {
  if (!is_alive(id)) fail(node_not_found(id));
  return std::span<const double>(configs_[active_]).subspan(std::size_t{id} * dim_, dim_);
}

std::vector<double> Coords::position_copy(std::uint32_t id) const {
  auto p = position(id);
  return std::vector<double>(p.begin(), p.end());
}

// Missing coordinates are zero and those past the third are dropped: (1.5, 2) in dim 2 gives (1.5,
// 2, 0).
std::array<double, 3> Coords::point3(std::uint32_t id) const {
  auto p = position(id);
  std::array<double, 3> out{0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < 3 && k < p.size(); ++k) out[k] = p[k];
  return out;
}

// The read lock lasts until the copy is made, so the result stays valid after it is released.
std::vector<double> Coords::position_locked(const Handle<Coords>& coords, std::uint32_t id) {
  return coords.read()->position_copy(id);
}

void Coords::check_radius(const char* op, double x) const {
  if (frame_ == CoordsFrame::Axisymmetric && bad_radius(x)) fail(radius_message(op, x));
}

void Coords::check_room(const char* op, std::size_t n) const {
  // Subtracting on the right avoids a sum that could wrap for a huge n. It relies on alive_ never
  // exceeding kMaxCapacity, which restore and this check maintain.
  if (n > kMaxCapacity - alive_.size()) {
    fail(std::string(op) + ": " + std::to_string(n) + " new node(s) would pass the " +
         std::to_string(kMaxCapacity) + " ids a Coords can hand out");
  }
}

// Flags, counts and permutation entries of n new slots; positions are already appended.
void Coords::append_slots(std::size_t n, const std::uint32_t* counts) {
  const std::size_t first = alive_.size();
  alive_.resize(first + n, 1);
  if (counts) {
    refcounts_.insert(refcounts_.end(), counts, counts + n);
  } else {
    // Without given counts each new node starts with one reference, so gc leaves it alone until
    // that one is dropped.
    refcounts_.resize(first + n, 1);
  }
  // New slots map to themselves, which keeps the whole a permutation: {2, 0, 1} plus two nodes
  // becomes {2, 0, 1, 3, 4}.
  if (permutation_) {
    permutation_->reserve(first + n);
    for (std::size_t i = 0; i < n; ++i) permutation_->push_back(static_cast<std::uint32_t>(first + i));
  }
  live_ += n;
}

std::uint32_t Coords::add_node(std::span<const double> coords) {
  // This check also makes coords[0] below valid, since dim is at least 1.
  if (coords.size() != dim_) fail(point_size_message("add_node", dim_, coords.size()));
  check_radius("add_node", coords[0]);
  check_room("add_node", 1);
  const auto id = capacity();
  for (auto& c : configs_) c.insert(c.end(), coords.begin(), coords.end());
  append_slots(1, nullptr);
  return id;
}

Coords::IdRange Coords::add_nodes(std::span<const double> values) {
  if (values.size() % dim_ != 0) {
    fail("add_nodes: buffer of " + std::to_string(values.size()) + " values is not a multiple of dim = " +
         std::to_string(dim_));
  }
  const std::size_t n = values.size() / dim_;
  // Every radius is checked before the first append, so one bad row leaves the registry unchanged.
  if (frame_ == CoordsFrame::Axisymmetric) {
    for (std::size_t r = 0; r < n; ++r) check_radius("add_nodes", values[r * dim_]);
  }
  check_room("add_nodes", n);
  const auto first = capacity();
  for (auto& c : configs_) c.insert(c.end(), values.begin(), values.end());
  append_slots(n, nullptr);
  // The range is half open: 6 values in dim 3 added to 10 slots give {10, 12}. An empty buffer
  // gives an empty range.
  return {first, static_cast<std::uint32_t>(first + n)};
}

// Node j copies the first width values of source row rows[j]; its remaining coordinates, and whole
// nodes past the end of rows, stay zero. With dim 3, width 2 and stride 2, row 4 gives (values[8],
// values[9], 0).
Coords::IdRange Coords::add_nodes_from_rows(std::size_t n, std::span<const std::uint32_t> counts,
                                            const RowSource& source) {
  PYM_ASSERT(counts.size() == n, "add_nodes_from_rows: one initial count per node");
  PYM_ASSERT(source.width <= dim_ && source.width <= source.stride, "add_nodes_from_rows: copy width");
  check_room("add_nodes", n);
  const auto first = capacity();
  auto& base = configs_[0];
  const std::size_t old_len = base.size();
  base.resize(old_len + n * dim_, 0.0);
  const std::size_t copied = std::min(n, source.rows.size());
  for (std::size_t j = 0; j < copied; ++j) {
    const std::size_t at = std::size_t{source.rows[j]} * source.stride;
    PYM_ASSERT(at + source.width <= source.values.size(), "add_nodes_from_rows: row outside the source");
    for (std::size_t k = 0; k < source.width; ++k) base[old_len + j * dim_ + k] = source.values[at + k];
  }
  if (frame_ == CoordsFrame::Axisymmetric) {
    for (std::size_t j = 0; j < n; ++j) {
      const double x = base[old_len + j * dim_];
      if (bad_radius(x)) {
        // Only configs_[0] has grown so far, so shrinking it undoes the whole call.
        base.resize(old_len);
        fail(radius_message("add_nodes", x));
      }
    }
  }
  for (std::size_t k = 1; k < configs_.size(); ++k) {
    configs_[k].insert(configs_[k].end(), base.begin() + static_cast<std::ptrdiff_t>(old_len), base.end());
  }
  append_slots(n, counts.data());
  return {first, static_cast<std::uint32_t>(first + n)};
}

// The new configuration starts from the active one's positions but is not selected, so position()
// and revision_ are unaffected.
std::size_t Coords::add_config(std::string name) {
  std::vector<double> copy = configs_[active_];
  configs_.push_back(std::move(copy));
  config_names_.push_back(std::move(name));
  return configs_.size() - 1;
}

void Coords::select(std::size_t config) {
  if (config >= configs_.size()) {
    fail("select: index " + std::to_string(config) + " ≥ configuration count (" + std::to_string(configs_.size()) +
         ")");
  }
  // Selecting the configuration already active leaves revision_ alone, since no position seen by
  // readers changes.
  if (config != active_) ++revision_;
  active_ = config;
}

void Coords::check_set_position(std::uint32_t id, std::span<const double> coords) const {
  if (!is_alive(id)) fail(node_not_found(id));
  if (coords.size() != dim_) fail(point_size_message("set_position", dim_, coords.size()));
  check_radius("set_position", coords[0]);
}

// Writes to the active configuration only; the node's positions in the others stay as they were.
void Coords::set_position(std::uint32_t id, std::span<const double> coords) {
  check_set_position(id, coords);
  double* p = configs_[active_].data() + std::size_t{id} * dim_;
  for (std::size_t k = 0; k < dim_; ++k) p[k] = coords[k];
  ++revision_;
}

// Exactly cap values, each below cap and none repeated, must cover every slot once. With capacity
// 3, {0, 3, 1} fails on the range and {1, 1, 0} on the duplicate. The old permutation is replaced
// only after all checks pass.
void Coords::set_permutation(std::vector<std::uint32_t> values) {
  const std::size_t cap = alive_.size();
  if (values.size() != cap) fail(permutation_length_message(values.size(), cap));
  std::vector<std::uint8_t> seen(cap, 0);
  for (std::uint32_t v : values) {
    if (v >= cap) fail("set_permutation: value " + std::to_string(v) + " ≥ capacity " + std::to_string(cap));
    if (seen[v]) fail("set_permutation: duplicate value " + std::to_string(v));
    seen[v] = 1;
  }
  permutation_ = std::move(values);
}

std::string Coords::point_size_message(const char* op, std::size_t dim, std::size_t n) {
  return std::string(op) + ": expected " + std::to_string(dim) + " coordinates, got " + std::to_string(n);
}

std::string Coords::permutation_length_message(std::size_t n, std::size_t capacity) {
  return "set_permutation: length " + std::to_string(n) + " ≠ capacity " + std::to_string(capacity);
}

std::optional<std::uint32_t> Coords::find_dead(std::span<const std::uint32_t> ids) const {
  auto hit = par::find_any(ids.size(), kSearchPiece, [&](std::size_t i) { return !is_alive(ids[i]); });
  if (!hit) return std::nullopt;
  return ids[*hit];
}

void Coords::check_alive(std::span<const std::uint32_t> ids) const {
  if (auto dead = find_dead(ids)) fail(node_not_found(*dead));
}

void Coords::incref(std::span<const std::uint32_t> ids) {
  // All ids are checked before the first count moves, so a dead one changes nothing. An id listed
  // twice gains two references.
  check_alive(ids);
  for (std::uint32_t id : ids) increment(refcounts_[id]);
}

// Drops one reference per entry, or none at all. Repeated ids are why zero is tested during the
// loop: with node 7 at count 1, ids {7, 7} lower it to 0, fail on the second entry, and the undo
// loop brings it back to 1.
void Coords::decref_all(std::span<const std::uint32_t> ids) {
  check_alive(ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::uint32_t& count = refcounts_[ids[i]];
    if (count == 0) {
      for (std::size_t k = 0; k < i; ++k) ++refcounts_[ids[k]];
      fail("decref_all: refcount already zero for node " + std::to_string(ids[i]));
    }
    --count;
  }
}

// A node that reaches zero here stays live and readable until gc runs, and can still be given a
// new reference.
void Coords::decref(std::uint32_t id) {
  if (!is_alive(id)) fail(node_not_found(id));
  if (refcounts_[id] == 0) fail("decref: refcount already zero for node " + std::to_string(id));
  --refcounts_[id];
}

std::size_t Coords::gc() { return gc_from(0); }

// Ids below first are skipped even at count zero, which limits the sweep to later nodes.
// Positions, counts and permutation entries of collected nodes remain stored.
std::size_t Coords::gc_from(std::uint32_t first) {
  std::size_t collected = 0;
  for (std::size_t id = first; id < alive_.size(); ++id) {
    if (alive_[id] && refcounts_[id] == 0) {
      alive_[id] = 0;
      ++collected;
    }
  }
  live_ -= collected;
  // A sweep that collects nothing keeps revision_.
  if (collected > 0) ++revision_;
  return collected;
}

}  // namespace pym
