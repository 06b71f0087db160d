/*
 * Appends a block of nodes and tracks in one flag whether their creation references are still to
 * be given back. A move hands that duty to the new object, and the destructor covers whatever an
 * explicit release() did not. The free functions are checks to run before the append.
 */
#include "meshing/new_nodes.hpp"

#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace pym::mesh_ops {

NewNodes::NewNodes(CoordsHandle coords, std::span<const double> positions) : coords_(std::move(coords)) {
  ids_.resize(positions.size() / coords_.read()->dim());
  const Coords::IdRange ids = coords_.write()->add_nodes(positions);
  first_ = ids.first;
  std::iota(ids_.begin(), ids_.end(), first_);
  // An empty block owes nothing, so release() returns without taking the write lock.
  held_ = !ids_.empty();
}

NewNodes::NewNodes(NewNodes&& o) noexcept
    : coords_(std::move(o.coords_)), first_(o.first_), ids_(std::move(o.ids_)), held_(std::exchange(o.held_, false)) {
  o.coords_.reset();
}

NewNodes::~NewNodes() {
  try {
    release();
  } catch (...) {
    // Nodes already given back (or collected): nothing left to release.
  }
}

void NewNodes::release() {
  if (!held_) return;
  // Cleared before the call, so that if decref_all throws, the destructor does not try a second
  // time.
  held_ = false;
  coords_.write()->decref_all(ids_);
}

void check_finite(std::string_view op, std::string_view name, std::span<const double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) fail(std::string(op) + ": " + std::string(name) + " must be finite");
  }
}

void check_finite(std::string_view op, std::string_view name, double value) {
  check_finite(op, name, std::span<const double>(&value, 1));
}

std::size_t checked_node_count(std::string_view op, const CoordsHandle& coords, std::uint64_t n) {
  const std::uint64_t used = coords.read()->capacity();
  // Comparing with the remaining room avoids the wrap-around that used + n could suffer for a huge
  // n. With 4294967290 ids used, n = 5 passes and n = 6 fails.
  if (n > Coords::kMaxCapacity - used) {
    fail(std::string(op) + ": " + std::to_string(n) + " new node(s) would pass the " +
         std::to_string(Coords::kMaxCapacity) + " ids a Coords can hand out");
  }
  return static_cast<std::size_t>(n);
}

}  // namespace pym::mesh_ops
