/*
 * Adds the blocks of a matrix into one value array laid out by a pattern, checks the result and
 * installs it as the assembled state. assemble drives the chain: pattern_and_values runs
 * evaluate_ahead beside the building of the pattern and then scatter_parallel,
 * check_assembled_values looks for a value that is not finite, and csr_from_pattern packs the
 * rest. Block i goes with slot table i throughout, and both must be of the same kind, literal or
 * computed. Contributions are summed in place, so the array has to start at zero.
 */
#include "analysis/scatter.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "base/cancel_poll.hpp"
#include "base/error.hpp"
#include "base/overflow.hpp"
#include "base/format.hpp"
#include "base/parallel.hpp"
#include "models/non_finite.hpp"
#include "models/sub_model.hpp"
#include "ops/coloring.hpp"
#include "ops/matrix/arithmetic.hpp"
#include "ops/matrix/queries.hpp"

namespace pym {
namespace {

std::string prefixed(const Physics& p, const char* text) { return std::string(p.name()) + ": " + text; }

// The kernels and inputs of one computed block, built under brief read locks of its zones.
struct ComputedInputs {
  std::vector<SubElementFieldHandle> zones;  // material first, then the recipe's input zones
  ElementKernel element;
  // Filled for a Tangent recipe that has both its deformation and its state.
  std::optional<PointKernel> point;
  BlockInputs inputs;
};

// The recipe must have a material, which both callers check first, since it is dereferenced at
// once. Each zone the inputs are built from also goes into `zones`, the list handed to the
// drivers; coupling_block_values_per_cell locks it before its kernel runs.
ComputedInputs computed_inputs(const Physics& physics, const Domain& domain, const ComputedRecipe& r) {
  ComputedInputs out;
  const SubElementFieldHandle& material = *r.material;
  out.zones.push_back(material);
  const RecipeInput& in = r.input;
  if (in.kind == RecipeInput::Kind::Tangent) {
    const Behavior* behavior = physics.behavior();
    if (behavior == nullptr) fail(prefixed(physics, "a behaviour recipe needs a law"));
    if (in.deformation && in.state) {
      LockSet locks;
      locks.read(in.deformation);
      locks.read(in.state);
      locks.read(material);
      out.point = behavior->point_kernel(in.deformation.unlocked(), in.state.unlocked(), material.unlocked());
    }
  }
  // A Stress recipe without its stress zone gives false here: the element kernel gets a null
  // stress and the switch below then ends in the failure.
  const bool stress = in.kind == RecipeInput::Kind::Stress && in.stress;
  {
    LockSet locks;
    locks.read(material);
    if (stress) locks.read(in.stress);
    out.element = domain.element_kernel(r.kind, material.unlocked(), stress ? &in.stress.unlocked() : nullptr);
  }
  switch (in.kind) {
    case RecipeInput::Kind::None:
      out.inputs = BlockInputs::plain();
      return out;
    case RecipeInput::Kind::Stress:
      if (!stress) break;
      out.zones.push_back(in.stress);
      out.inputs = BlockInputs::geometric(in.stress.unlocked());
      return out;
    case RecipeInput::Kind::Tangent:
      if (!out.point) break;
      out.zones.push_back(in.deformation);
      out.zones.push_back(in.state);
      out.inputs = BlockInputs::tangent(in.deformation.unlocked(), in.state.unlocked(), *out.point, in.dt);
      return out;
  }
  // Reached through `break`: a Stress recipe without a stress zone, or a Tangent recipe lacking
  // its deformation or state, for which no point kernel was made.
  fail(prefixed(physics, "computed block inputs do not match its matrix kind"));
}

// The kernel of a single-space computed block.
CellKernel single_space_kernel(const Physics& physics, const ComputedRecipe& r, const ComputedInputs& in) {
  // The kernel holds references, so the physics, the recipe and the inputs must outlive it; both
  // callers keep `in` in a local around the driver call.
  return [&physics, &r, &in](std::span<const CellGeometry> cells, std::span<double> out) {
    physics.element_block(r.kind, ElementArgs{cells, r.material->unlocked(), in.element, in.inputs}, out);
  };
}

// Adds one cell's element block × factor × post factor, the two applied one after the other (a
// post factor other than 1 is rare: the values go through a buffer of the thread's own).
void add_scaled_block(const BlockSlots& table, std::size_t cell, std::span<const double> ev, std::span<double> values,
                      double factor, double post) {
  if (post == 1.0) {
    add_block_to_csr(table, cell, ev, values, factor);
    return;
  }
  thread_local std::vector<double> scaled;
  // Multiplying the factors together first could overflow where two steps do not: a value of
  // 1e-200 with both factors at 1e200 goes to 1, then 1e200, while the product of the factors is
  // infinite. The buffer keeps its capacity from one cell to the next.
  scaled.assign(ev.begin(), ev.end());
  for (double& v : scaled) v *= factor;
  add_block_to_csr(table, cell, scaled, values, post);
}

void scatter_computed(const SubMatrix& block, const BlockSlots& table, std::span<double> values,
                      std::optional<ValueBuffer> evaluated) {
  const ComputedRecipe& r = *block.recipe();
  // `sub` stays alive to the end of the function because `physics` and `domain` are reached
  // through it.
  auto sub = recipe_sub_model(r).read();
  const Physics& physics = sub->record();
  if (!r.material) fail(prefixed(physics, "a computed matrix block needs material data"));
  const Domain* domain = physics.domain();
  if (domain == nullptr) fail(prefixed(physics, "a computed matrix block needs an element kernel"));
  const ComputedInputs in = computed_inputs(physics, *domain, r);
  if (table.is_literal()) fail("scatter_parallel: pattern/block kind mismatch (computed block)");
  const SubElementField& material = r.material->unlocked();
  const double factor = block.factor(), post = block.post_factor();
  const std::size_t n_dual = block.dual_vars().size(), n_primal = block.primal_vars().size();

  if (!r.col_fespaces.empty()) {
    const CouplingValues cv = coupling_block_values_per_cell(
        r.fespaces, r.col_fespaces, n_dual, n_primal, in.zones,
        [&](std::span<const CellGeometry> cells, std::span<double> out) {
          domain->coupling_element(ElementArgs{cells, material, in.element, in.inputs}, out);
        });
    // No variable or no node on one side gives empty blocks; leaving here also keeps the division
    // below from dividing by zero.
    if (cv.per_cell == 0) return;
    const std::size_t n_cells = cv.values.size() / cv.per_cell;
    const CancelPoller poll;
    for (std::size_t c = 0; c < n_cells; ++c) {
      // The blocks are added in cell order from this one thread, so cells that share a slot always
      // sum in the same order.
      poll();
      add_scaled_block(table, c, std::span<const double>(cv.values).subspan(c * cv.per_cell, cv.per_cell), values,
                       factor, post);
    }
    return;
  }
  // `evaluated` holds blocks from evaluate_ahead when there are some. They are unscaled, as are
  // those computed here: both factors are applied in the callback that adds a cell.
  element_block_colored(
      r.fespaces, n_dual, n_primal, in.zones, single_space_kernel(physics, r, in),
      [&](std::size_t cell, std::span<const double> ev) { add_scaled_block(table, cell, ev, values, factor, post); },
      std::move(evaluated), [&](std::size_t cell) { prefetch_cell_slots(table, cell); });
}

}  // namespace

CouplingValues coupling_block_values_per_cell(std::span<const SubSpaceHandle> row_spaces,
                                              std::span<const SubSpaceHandle> col_spaces, std::size_t n_row_vars,
                                              std::size_t n_col_vars, std::span<const SubElementFieldHandle> zones,
                                              const CellKernel& kernel) {
  if (row_spaces.empty()) fail("coupling_block_values_per_cell: no row FE subspace");
  if (col_spaces.empty()) fail("coupling_block_values_per_cell: no column FE subspace");
  LockSet locks;
  // Both sides and the input zones are locked before collect reads the spaces, and the locks last
  // until the function returns, so they cover the parallel loop.
  CellSide::lock(locks, {row_spaces, col_spaces}, {}, zones);
  constexpr const char* kShare = "coupling_block_values_per_cell: all FE subspaces of a side must share one submesh";
  const CellSide rows = CellSide::collect(row_spaces, kShare);
  const CellSide cols = CellSide::collect(col_spaces, kShare);
  // The loop runs over the row cells and uses the same index on the column side, so the two counts
  // must agree.
  check_conforming(rows.n_cells, cols.n_cells);
  CouplingValues out;
  // With 2 row and 2 column variables and 3 nodes on each side, a block has 2 × 2 × 3 × 3 = 36
  // values, and cell 5 starts at 180.
  out.per_cell = n_row_vars * n_col_vars * rows.nodes_per_cell * cols.nodes_per_cell;
  out.values.assign(rows.n_cells * out.per_cell, 0.0);
  if (out.per_cell == 0) return out;
  par::LowestFailure failure;
  par::try_for_ranges(rows.n_cells, par::rows_per_task(rows.nodes_per_cell),
                      [&](std::size_t a, std::size_t e, const par::FirstError&) {
                        if (!failure.runs(a)) return;
                        std::vector<CellGeometry> cells;
                        cells.reserve(rows.tables.size() + cols.tables.size());
                        const CancelPoller poll;
                        for (std::size_t c = a; c < e; ++c) {
                          // A cell that does not complete ends its range; the error is kept in
                          // `failure` and rethrown after the loop. Each cell writes its own slice
                          // of the values, so the tasks need no lock for them.
                          const bool ran = failure.attempt(c, poll, [&] {
                            rows.geometries(c, cells);
                            cols.append_geometries(c, cells);
                            kernel(cells, std::span<double>(out.values).subspan(c * out.per_cell, out.per_cell));
                          });
                          if (!ran) return;
                        }
                      });
  failure.rethrow_if_any();
  return out;
}

BlocksAhead evaluate_ahead(const Matrix& matrix, bool* interrupted) noexcept {
  // Notes an interruption for the caller and drops other errors, which the scatter meets again
  // when it evaluates the block itself.
  const auto seen = [&](const Error& e) {
    if (e.kind() == Error::Kind::Interrupted && interrupted != nullptr) *interrupted = true;
  };
  BlocksAhead out;
  try {
    // Sized first so that entry i stands for block i. If this allocation fails the result is
    // empty, which scatter_parallel accepts: it tests i against the size.
    out.resize(matrix.size());
    for (std::size_t i = 0; i < matrix.size(); ++i) {
      auto block = matrix.blocks()[i].read();
      if (!block->is_computed()) continue;
      const ComputedRecipe& r = *block->recipe();
      // Coupling blocks have no use for blocks made ahead, and a block without material is left
      // for the scatter to refuse.
      if (!r.col_fespaces.empty() || !r.material) continue;
      auto sub = recipe_sub_model(r).read();
      const Physics& physics = sub->record();
      const Domain* domain = physics.domain();
      if (domain == nullptr) continue;
      try {
        const ComputedInputs in = computed_inputs(physics, *domain, r);
        out[i] = element_blocks_ahead(r.fespaces, block->dual_vars().size(), block->primal_vars().size(), in.zones,
                                      single_space_kernel(physics, r, in));
      } catch (const Error& e) {
        seen(e);
      }
      // Outside the inner try, so the search also ends here when the evaluation of that block
      // failed.
      return out;  // the first single-space block only: its blocks may take a batch of memory
    }
  } catch (const Error& e) {
    seen(e);
  } catch (...) {
  }
  return out;
}

std::vector<double> scatter_parallel(const Matrix& matrix, const AssemblyPattern& pattern, BlocksAhead ahead,
                                     std::vector<double> zeros) {
  PYM_ASSERT(matrix.size() <= pattern.slots.size(), "scatter_parallel: more blocks than slot tables");
  std::vector<double> values = std::move(zeros);
  // Only the length is tested: an array of the right length is taken as it is, so a caller must
  // pass zeros that nothing has been added to.
  if (values.size() != pattern.nnz()) zero_values(values, pattern.nnz());
  for (std::size_t i = 0; i < matrix.size(); ++i) {
    auto block = matrix.blocks()[i].read();
    const BlockSlots& table = pattern.slots[i];
    if (block->is_computed()) {
      // The buffer is moved out because it serves once; a missing entry makes the block be
      // evaluated here.
      scatter_computed(*block, table, values, i < ahead.size() ? std::move(ahead[i]) : std::nullopt);
      continue;
    }
    if (!table.is_literal()) fail("scatter_parallel: pattern/block kind mismatch (literal block)");
    const Coo& coo = block->coo();
    // Equal lengths let one index k walk the entries and their slots together.
    if (coo.size() != table.literal.size()) {
      fail("scatter_parallel: literal block " + std::to_string(i) + " holds " + std::to_string(coo.size()) +
           " entries where its pattern has " + std::to_string(table.literal.size()) + " slots");
    }
    const double f = block->factor();
    const CancelPoller poll;
    for (std::size_t k = 0; k < coo.size(); ++k) {
      if ((k & 1023u) == 0) poll();
      PYM_ASSERT(table.literal[k] < values.size(), "scatter_parallel: slot outside the value array");
      // Entries that share a slot add up: 2.0 and 3.0 at the same slot with a factor of 0.5 leave
      // 2.5 there.
      values[table.literal[k]] += coo.values[k] * f;
    }
  }
  return values;
}

namespace {
// 1,048,576 values between two looks for an interruption, both when zeroing and when checking.
constexpr std::size_t kPolledPiece = std::size_t{1} << 20;
}  // namespace

void zero_values(std::vector<double>& values, std::uint64_t n) {
  values.clear();
  // Reserving the full size up front keeps the resizes below from moving the array.
  values.reserve(n);
  while (values.size() < n) {
    poll_cancel_step();
    // The last piece is cut to what remains: 2,500,000 values are filled as 1,048,576 twice, then
    // 402,848.
    values.resize(values.size() + std::min<std::uint64_t>(kPolledPiece, n - values.size()), 0.0);
  }
}

MatrixCsr csr_from_pattern(const AssemblyPattern& pattern, std::vector<double> values) {
  PYM_ASSERT(values.size() == pattern.nnz(), "csr_from_pattern: values and pattern differ in length");
  MatrixCsr csr;
  csr.values = std::move(values);
  csr.row_offsets = pattern.row_offsets;
  csr.col_indices = pattern.col_indices;
  // Counted from the column dofs rather than the stored indices, so a column without an entry
  // still counts.
  csr.n_cols = pattern.col_dofs->size();
  csr.names = pattern.names;
  csr.row_dofs = pattern.row_dofs;
  csr.col_dofs = pattern.col_dofs;
  return csr;
}

namespace {

// The cell of a computed block's slot table that adds into value `at`, if any.
std::optional<std::size_t> cell_adding_at(const BlockSlots& table, std::uint64_t at) {
  if (table.is_literal() || table.per_cell == 0) return std::nullopt;
  // A compact slot stands for n_col_vars consecutive values: with 3 variables, slot 12 covers 12
  // to 14. If that slot is number 9 of a table with 4 per cell, value 14 belongs to cell 9 / 4 =
  // 2. The first match is returned, though other cells may add there too.
  const std::size_t width = table.form == BlockSlots::Form::Compact ? table.n_col_vars : 1;
  for (std::size_t k = 0; k < table.slots.size(); ++k)
    if (table.slots[k] <= at && at < table.slots[k] + width) return k / table.per_cell;
  return std::nullopt;
}

// Whether a literal block brings a value that is not finite into value `at`.
bool literal_brings_non_finite(const SubMatrix& block, const BlockSlots& table, std::uint64_t at) {
  const std::vector<double>& v = block.coo().values;
  // The scaled value is tested, as the scatter adds it, so a finite entry that its factor takes
  // past the largest double counts as well.
  for (std::size_t k = 0; k < table.literal.size() && k < v.size(); ++k)
    if (table.literal[k] == at && !std::isfinite(v[k] * block.factor())) return true;
  return false;
}

}  // namespace

void check_assembled_values(const Matrix& matrix, const AssemblyPattern& pattern, std::span<const double> values) {
  // values.size() stands for "none found"; the search stops at the first bad value.
  std::uint64_t at = values.size();
  for (std::size_t from = 0; from < values.size() && at == values.size(); from += kPolledPiece) {
    poll_cancel_step();
    const auto piece = values.subspan(from, std::min(kPolledPiece, values.size() - from));
    // first_non_finite counts from the start of the piece: index 5 in the second piece gives at =
    // 1,048,581.
    if (const std::size_t k = first_non_finite(piece); k < piece.size()) at = from + k;
  }
  if (at == values.size()) return;
  const std::string where = stored_position_text(*pattern.row_offsets, *pattern.col_indices, *pattern.row_dofs,
                                                 *pattern.col_dofs, *pattern.names, at);
  const std::size_t n = std::min(pattern.slots.size(), matrix.subs().size());
  // Literal blocks are looked at first, so that a NaN or infinity they bring in is not blamed on
  // the scaling of a computed block adding at the same place.
  for (std::size_t i = 0; i < n; ++i) {
    if (!pattern.slots[i].is_literal()) continue;
    if (literal_brings_non_finite(*matrix.subs()[i].read(), pattern.slots[i], at)) return;
  }
  // Each element block was found finite when computed: where a block scaled by a non-finite factor
  // adds here, that factor made the value; where one scaled up does, its scaling overflowed, not
  // its material.
  std::optional<std::size_t> scaled_up;
  for (std::size_t i = 0; i < n; ++i) {
    if (!cell_adding_at(pattern.slots[i], at)) continue;
    const auto block = matrix.subs()[i].read();
    if (!block->recipe()) continue;
    const std::string kind(block_kind_text(block->recipe()->kind));
    if (!std::isfinite(block->factor()) || !std::isfinite(block->post_factor())) {
      fail("assemble: the assembled " + kind + " matrix at " + where + " is not finite (" + format_number(values[at]) +
           "): its block " + std::to_string(i) + " is scaled by " + factor_text(*block));
    }
    // Only remembered here, since a later block with a non-finite factor takes precedence. A
    // factor between -1 and 1 cannot take a finite value past the largest double, so it is not a
    // suspect.
    if (!scaled_up && (std::fabs(block->factor()) > 1.0 || block->post_factor() != 1.0)) scaled_up = i;
  }
  if (scaled_up) {
    const auto block = matrix.subs()[*scaled_up].read();
    fail_overflow("assemble: the assembled " + std::string(block_kind_text(block->recipe()->kind)) +
                  " matrix overflowed at " + where + ": its block " + std::to_string(*scaled_up) + " is scaled by " +
                  factor_text(*block) + ", which takes the values past the largest double; scale it less");
  }
  // Every term was finite: their sum overflowed.
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<std::size_t> cell = cell_adding_at(pattern.slots[i], at);
    if (!cell) continue;
    const auto block = matrix.subs()[i].read();
    // The message lists the nodes of the cell from the first space, so a recipe without one is
    // passed over.
    if (!block->recipe() || block->recipe()->fespaces.empty()) continue;
    const ComputedRecipe& recipe = *block->recipe();
    const auto sub = recipe_sub_model(recipe).read();
    try {
      fail_non_finite_cell(sub->record(), "the assembled " + std::string(block_kind_text(recipe.kind)) + " matrix",
                           where + " (summed over the cells holding it, " + cell_nodes_text(recipe.fespaces[0], *cell) +
                               " among them)",
                           values.subspan(at, 1), recipe.material ? &*recipe.material : nullptr, *cell);
    } catch (const Error& e) {
      // An error of kind Message is raised again through fail_overflow with the same text; other
      // kinds go on unchanged.
      if (e.kind() != Error::Kind::Message) throw;
      fail_overflow(e.text());
    }
  }
  // No computed block could be named, so the literal entries at this slot are counted. One block
  // may hold several: two in block 0 and one in block 3 read as "3 entries of blocks 0, 3", the
  // comma deciding the plural.
  std::size_t entries = 0;
  std::string blocks;
  for (std::size_t i = 0; i < n; ++i) {
    const BlockSlots& table = pattern.slots[i];
    if (!table.is_literal()) continue;
    const std::size_t here = static_cast<std::size_t>(std::count(table.literal.begin(), table.literal.end(), at));
    if (here == 0) continue;
    entries += here;
    blocks += (blocks.empty() ? "" : ", ") + std::to_string(i);
  }
  fail_overflow("assemble: the sum of the " + std::to_string(entries) + " entries of block" +
                (blocks.find(',') == std::string::npos ? " " : "s ") + blocks + " at " + where + " would be " +
                format_number(values[at]) + ", past the largest double");
}

void assemble(Matrix& matrix) {
  auto [pattern, values] = pattern_and_values(matrix, [&](const auto& zero) { return build_pattern(matrix, zero); });
  // Runs before install, the step that changes the matrix, so a refusal leaves the earlier state
  // in place. It also has to read the values before they are moved into the CSR.
  check_assembled_values(matrix, pattern, values);
  matrix.install(csr_from_pattern(pattern, std::move(values)));
}

}  // namespace pym
