/*
 * Carries values between node fields and vectors indexed like the DOF tables of an assembled
 * matrix. Both directions meet on the (node, variable) key: a gather asks the field's view for
 * each key, while laying out a vector walks the zones of one matrix side and looks each key up in
 * that side's table. The two checks compare a field with a matrix or its row table and fail
 * without changing either. Variable numbers are positions in a name table, so keys and names
 * passed together must come from the same numbering.
 */
#include "ops/matrix/dof_field.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "atoms/coords.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "base/parallel.hpp"
#include "ops/matrix/finalize.hpp"

namespace pym {

namespace {

// Shared body of the two public layout functions. The side picks the DOF table and the zones;
// values[i] belongs to the i-th key of that table, hence the length check before anything is
// indexed.
NodeField field_from_values(const Matrix& matrix, std::span<const double> values, MatrixSide side) {
  const MatrixCsr* csr = &assembled_state(matrix);
  const DofTable& table = side == MatrixSide::Rows ? *csr->row_dofs : *csr->col_dofs;
  if (values.size() != table.size()) {
    fail(std::string("field_from_") + (side == MatrixSide::Rows ? "row" : "col") + "_values: " +
         std::to_string(values.size()) + " value(s) for " + std::to_string(table.size()) + " DOF(s)");
  }
  const auto& names = *csr->names;
  const DofLookup lookup = DofLookup::build(table, names.size());
  std::unordered_map<std::string_view, std::uint32_t> var_index;
  // The map's keys are views into the matrix's name table, which outlives this call. A repeated
  // name keeps its first index.
  for (std::size_t i = 0; i < names.size(); ++i) var_index.try_emplace(names[i], static_cast<std::uint32_t>(i));

  std::vector<SubNodeField> out;
  for (ZoneLayout& zone : side_layout(matrix, side)) {
    SubNodeField z = SubNodeField::create(zone.support, zone.vars);
    {
      const auto support = zone.support.read();
      const auto nodes = support->connectivity();
      const std::size_t width = zone.vars.size();
      // Translates a zone's component number to the variable number of the name table once per
      // zone, so the inner loop needs no string lookup. A component the table lacks stays absent
      // and its slots keep what SubNodeField::create put there.
      std::vector<std::uint32_t> var_of(width, NodeFieldView::kAbsent);
      for (std::size_t c = 0; c < width; ++c) {
        if (auto it = var_index.find(zone.vars[c]); it != var_index.end()) var_of[c] = it->second;
      }
      const std::span<double> dst = z.values_mut();
      // Tasks write disjoint rows of dst, so they need no lock. With three components, node
      // position 2 and component 1 use slot 2 * 3 + 1 = 7.
      par::for_ranges(nodes.size(), par::rows_per_task(width), [&](std::size_t a, std::size_t e) {
        for (std::size_t p = a; p < e; ++p) {
          for (std::size_t c = 0; c < width; ++c) {
            if (var_of[c] == NodeFieldView::kAbsent) continue;
            if (const auto at = lookup.find(dof_key(nodes[p], var_of[c]))) dst[p * width + c] = values[*at];
          }
        }
      });
    }
    out.push_back(std::move(z));
  }
  // A solution reads the same at every zone holding a node; a row vector (a product, a load) is
  // held once, so that sums over it count each row once.
  if (side == MatrixSide::Rows) return hold_pairs_once(std::move(out), SharedPairs::First);
  // On the column side each zone is added whole, so a node in two zones gets the same value in
  // both.
  NodeField field;
  for (SubNodeField& z : out) field.add_sub(SubNodeFieldHandle::make(std::move(z)));
  return field;
}

}  // namespace

// Resolves the names to columns once for all zones, then looks up each key in parallel; out[k]
// always answers keys[k], duplicates included.
std::vector<double> gather_dof_values(const NodeField& field, std::span<const DofKey> keys,
                                      std::span<const std::string> names, bool* met) {
  const NodeFieldView view(field);
  const std::vector<NodeFieldView::ColumnMap> maps = view.column_maps(names);
  std::vector<double> out(keys.size());
  // Each task gathers its own flag and stores it at most once. Relaxed order is enough because the
  // flag goes from false to true and guards no other data.
  std::atomic<bool> found{false};
  par::for_ranges(keys.size(), par::kTaskGrain, [&](std::size_t a, std::size_t e) {
    bool any = false;
    for (std::size_t k = a; k < e; ++k) {
      const DofKey key = keys[k];
      PYM_ASSERT(dof_var(key) < names.size(), "gather_dof_values: DOF key outside the name table");
      const std::optional<double> v = view.value_by_column(dof_node(key), dof_var(key), maps);
      // A stored 0.0 counts as found, so `met` can separate a field of zeros from one that holds
      // none of the keys, which the returned values alone cannot.
      any = any || v.has_value();
      out[k] = v.value_or(0.0);
    }
    if (any) found.store(true, std::memory_order_relaxed);
  });
  if (met != nullptr) *met = found.load();
  return out;
}

// Marks the used variables first, then walks the names, so key order and repeats do not matter.
// For names ux, uy, p and keys using variables 2, 0, 2 the result is "ux, p". Keys numbered past
// the names are ignored.
std::string variable_list(std::span<const DofKey> keys, std::span<const std::string> names) {
  std::vector<bool> used(names.size(), false);
  for (const DofKey k : keys)
    if (dof_var(k) < names.size()) used[dof_var(k)] = true;
  std::string listed;
  for (std::size_t v = 0; v < names.size(); ++v)
    if (used[v]) listed += (listed.empty() ? "" : ", ") + names[v];
  return listed.empty() ? std::string("none") : listed;
}

void check_rhs_rows(std::string_view prefix, const NodeField& field, std::span<const DofKey> rows,
                    std::span<const std::string> names) {
  if (field.size() == 0) return;
  const NodeFieldView view(field);
  const DofLookup lookup = DofLookup::build(rows, names.size());
  for (std::size_t z = 0; z < view.zone_count(); ++z) {
    const SubNodeField& zone = view.zone(z);
    const auto nodes = view.support(z).connectivity();
    const std::span<const double> values = zone.values();
    const std::size_t width = zone.component_count();
    // A component whose name the matrix does not know stays absent, which makes every non-zero
    // value in it a stray.
    std::vector<std::uint32_t> var_of(width, DofLookup::kAbsent);
    for (std::size_t c = 0; c < width; ++c) {
      const auto it = std::find(names.begin(), names.end(), zone.components()[c]);
      if (it != names.end()) var_of[c] = static_cast<std::uint32_t>(it - names.begin());
    }
    // The first component of row p holding a value the rows do not take, or width.
    auto stray = [&](std::size_t p) {
      for (std::size_t c = 0; c < width; ++c) {
        // NaN compares unequal to zero and is therefore checked like any other value; -0.0 is
        // skipped.
        if (values[p * width + c] == 0.0) continue;
        if (var_of[c] == DofLookup::kAbsent || !lookup.find(dof_key(nodes[p], var_of[c]))) return c;
      }
      return width;
    };
    // The parallel pass settles whether the zone has a stray value at all. The serial scan below
    // then starts again from row 0, so the message names the first one whatever order the tasks
    // ran in.
    if (!par::find_any(nodes.size(), par::rows_per_task(width), [&](std::size_t p) { return stray(p) < width; }))
      continue;
    // This loop has no end test: it relies on the search above having found a stray row in this
    // zone.
    std::size_t p = 0;
    while (stray(p) == width) ++p;
    const std::size_t c = stray(p);
    fail(std::string(prefix) + ": the matrix has no row for node " + std::to_string(nodes[p]) + ", '" +
         zone.components()[c] + "', where the right-hand side holds " + format_repr(values[p * width + c]) +
         "; the matrix's rows are " + variable_list(rows, names));
  }
}

NodeField field_from_col_values(const Matrix& matrix, std::span<const double> values) {
  return field_from_values(matrix, values, MatrixSide::Cols);
}

NodeField field_from_row_values(const Matrix& matrix, std::span<const double> values) {
  return field_from_values(matrix, values, MatrixSide::Rows);
}

void check_field_coords(const Matrix& matrix, const NodeField& field) {
  // A field without zones has no coordinates to compare, so it is accepted before they are asked
  // for.
  if (field.size() == 0) return;
  const CoordsHandle mine = matrix_coords(matrix);
  check_coords_match(mine, field.coords());
}

}  // namespace pym
