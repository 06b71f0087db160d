/*
 * Turns rows of values into new node positions, read either as targets or as offsets. The field
 * versions choose one component per axis, gather its value at each distinct node into a dense
 * table, and pass that to the same write step the id-and-row versions call directly. That step
 * computes and checks every target before it stores the first one, so a rejected node leaves the
 * others where they were.
 */
#include "meshing/move_nodes.hpp"

#include <algorithm>
#include <array>

namespace pym {

namespace {

enum class Move : bool { To, By };

std::vector<std::string> axis_names(const std::optional<std::vector<std::string>>& names, std::size_t dim,
                                    Move move) {
  static const std::array<const char*, 3> kTo = {"X", "Y", "Z"};
  static const std::array<const char*, 3> kBy = {"ux", "uy", "uz"};
  // Given names are returned as they are; check_names compares their number with the axes
  // afterwards.
  if (names) return *names;
  const auto& defaults = move == Move::To ? kTo : kBy;
  // Defaults exist for three axes only: with dim = 4 this yields three names, and check_names then
  // fails with "expected 4 ... got 3".
  const auto count = static_cast<std::ptrdiff_t>(std::min<std::size_t>(dim, 3));
  return std::vector<std::string>(defaults.begin(), defaults.begin() + count);
}

void check_names(const std::vector<std::string>& names, const std::vector<std::string>& components,
                 std::size_t dim) {
  if (names.size() != dim) {
    fail("expected " + std::to_string(dim) + " component name(s) (one per axis), got " +
         std::to_string(names.size()));
  }
  for (const auto& name : names) {
    if (std::find(components.begin(), components.end(), name) != components.end()) continue;
    std::string has;
    for (std::size_t k = 0; k < components.size(); ++k) {
      if (k > 0) has += ", ";
      has += components[k];
    }
    fail("component '" + name + "' not in field (has: [" + has + "])");
  }
}

// One write lock spans both loops, so no other writer can move a node between its check and its
// store.
void write_rows(const CoordsHandle& coords, std::span<const std::uint32_t> ids, std::span<const double> rows,
                Move move) {
  auto c = coords.write();
  const std::size_t dim = c->dim();
  PYM_ASSERT(rows.size() == ids.size() * dim, "set_positions: one row of dim values per node");
  // The copy is needed because Move::By turns each offset into a target in place, while the
  // caller's rows are read-only.
  std::vector<double> targets(rows.begin(), rows.end());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::span<double> row(targets.data() + i * dim, dim);
    if (move == Move::By) {
      // No position has been stored yet, so an id listed twice at x = 5 with offsets 1 and 2 gets
      // targets 6 and 7 and ends at 7, not 8.
      const auto at = c->position(ids[i]);
      for (std::size_t k = 0; k < dim; ++k) row[k] = at[k] + row[k];
    }
    // The finished target is tested, not the offset, so a negative offset passes as long as the
    // resulting position is valid.
    c->check_set_position(ids[i], row);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    c->set_position(ids[i], std::span<const double>(targets.data() + i * dim, dim));
  }
}

void update(const NodeValues& field, const std::optional<std::vector<std::string>>& names, Move move) {
  const CoordsHandle coords = field.coords();
  // This read lock ends with the statement, so it is no longer held when write_rows asks for the
  // write lock.
  const std::size_t dim = coords.read()->dim();
  const std::vector<std::string> axes = axis_names(names, dim, move);
  check_names(axes, field.components(), dim);
  const std::vector<std::uint32_t> nodes = field.distinct_nodes();
  std::vector<double> rows(nodes.size() * dim);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (std::size_t k = 0; k < dim; ++k) rows[i * dim + k] = field.value(nodes[i], axes[k]);
  }
  write_rows(coords, nodes, rows, move);
}

}  // namespace

void set_positions(const NodeValues& field, const std::optional<std::vector<std::string>>& names) {
  update(field, names, Move::To);
}

void displace(const NodeValues& field, const std::optional<std::vector<std::string>>& names) {
  update(field, names, Move::By);
}

void set_positions(const CoordsHandle& coords, std::span<const std::uint32_t> ids, std::span<const double> rows) {
  write_rows(coords, ids, rows, Move::To);
}

void displace(const CoordsHandle& coords, std::span<const std::uint32_t> ids, std::span<const double> rows) {
  write_rows(coords, ids, rows, Move::By);
}

}  // namespace pym
