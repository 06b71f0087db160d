// SubMatrix: one rectangular block of a global matrix.
//
// Rows are the dual variables at the nodes of the row support, columns the primal variables at
// the nodes of the column support. A block is literal (coordinate entries, repeats kept and summed
// when read) or computed (a recipe evaluated by the assembler; no entries). Every value a block
// emits is its stored value times `factor`; stored values are never rewritten.
//
// Node list of a support: its connectivity in stored order; the block's row (column) count is
// that length times the number of variables. A node is located by its position among the
// support's distinct nodes, in order of first appearance (SubMesh::node_position).
//
// Locking: the caller holds the block's lock (read for const members, write for the others).
// Members that read the supports take their read locks themselves, after the block's, through
// read_lock_supports when they read both.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "containers/submesh.hpp"
#include "base/handle.hpp"
#include "base/option_words.hpp"
#include "base/physics_category.hpp"

namespace pym {

class SubFiniteElementSpace;
class SubElementField;

// One global degree of freedom: node id in the high 32 bits, index of the variable's name in the
// matrix's name table in the low 32 bits.
using DofKey = std::uint64_t;
constexpr DofKey dof_key(std::uint32_t node, std::uint32_t var) { return (DofKey{node} << 32) | var; }
constexpr std::uint32_t dof_node(DofKey key) { return static_cast<std::uint32_t>(key >> 32); }
constexpr std::uint32_t dof_var(DofKey key) { return static_cast<std::uint32_t>(key); }

enum class DofOrdering : std::uint8_t { VarsThenNodes = 0, NodesThenVars = 1 };
inline constexpr auto kDofOrderingWords = option_words<DofOrdering>(
    "ordering", {{"nodes_then_vars", DofOrdering::NodesThenVars}, {"vars_then_nodes", DofOrdering::VarsThenNodes}},
    {"nodes_then_vars", "vars_then_nodes"});

enum class BlockKind : std::uint8_t { Stiffness = 0, Mass = 1, Geometric = 2, Tangent = 3 };
// "Stiffness", "Mass", "Geometric", "Tangent": the text of descriptions and messages.
std::string_view block_kind_text(BlockKind kind);

struct BlockSymmetry {
  enum class Kind : std::uint8_t { Full = 0, Half = 1, None = 2 };
  Kind kind = Kind::None;
  std::uint64_t pair_id = 0;  // Half only: the partner's id differs in the lowest bit

  static BlockSymmetry full() { return {Kind::Full, 0}; }
  static BlockSymmetry half(std::uint64_t id) { return {Kind::Half, id}; }
  static BlockSymmetry none() { return {Kind::None, 0}; }
  bool is_full() const { return kind == Kind::Full; }
  bool is_half() const { return kind == Kind::Half; }
  bool operator==(const BlockSymmetry&) const = default;
};
// The kinds a word chooses (Half is never chosen by a word).
inline constexpr auto kBlockSymmetryWords = option_words<BlockSymmetry::Kind>(
    "symmetry", {{"full", BlockSymmetry::Kind::Full}, {"none", BlockSymmetry::Kind::None}}, {"full", "none"});

// Literal entries: three lists of equal length, in insertion order, values without the factor.
struct Coo {
  std::uint64_t n_rows = 0;
  std::uint64_t n_cols = 0;
  std::vector<std::uint64_t> rows;
  std::vector<std::uint64_t> cols;
  std::vector<double> values;

  std::size_t size() const { return values.size(); }
};

// The field input of a kernel: nothing, a stress (geometric blocks), or a deformation with the
// previous state and a time step (tangent blocks).
struct RecipeInput {
  enum class Kind : std::uint8_t { None = 0, Stress = 1, Tangent = 2 };
  Kind kind = Kind::None;
  Handle<SubElementField> stress;       // Stress
  Handle<SubElementField> deformation;  // Tangent
  Handle<SubElementField> state;        // Tangent
  double dt = 0.0;                      // Tangent
};

// What a computed block's kernel belongs to: a sub-model, whose layer lies above the matrices, so
// a block holds it through this interface (models/sub_model.hpp implements it and reads it back).
class BlockSource {
 public:
  virtual ~BlockSource() = default;
};

// What the assembler evaluates a computed block from.
struct ComputedRecipe {
  std::shared_ptr<const BlockSource> source;
  std::vector<Handle<SubFiniteElementSpace>> fespaces;  // row side
  std::optional<Handle<SubElementField>> material;
  BlockKind kind = BlockKind::Stiffness;
  RecipeInput input;
  std::vector<Handle<SubFiniteElementSpace>> col_fespaces;  // empty unless a coupling block
};

// Read-locks two supports (one lock when they are the same container) in a fixed order, by
// container address: a constraint pair uses the same two supports as rows in one block and as
// columns in the other, so row-then-column order would lock them both ways round.
void read_lock_supports(LockSet& locks, const SubMeshHandle& a, const SubMeshHandle& b);

// Local index of (node position, variable) along one side of a block, and back.
struct LocalDof {
  std::uint64_t position;
  std::uint64_t var;
};
std::uint64_t local_index(DofOrdering ordering, std::uint64_t n_nodes, std::uint64_t n_vars, LocalDof dof);
LocalDof split_local_index(DofOrdering ordering, std::uint64_t n_nodes, std::uint64_t n_vars, std::uint64_t index);

struct DofLabel {
  std::uint32_t node;
  std::string var;
  bool operator==(const DofLabel&) const = default;
};

struct BlockEntry {
  std::uint32_t row_node;
  std::string row_var;
  std::uint32_t col_node;
  std::string col_var;
  double value;  // factor applied
  bool operator==(const BlockEntry&) const = default;
};

class SubMatrix {
 public:
  static constexpr const char* kTypeName = "SubMatrix";
  static constexpr LockRank kLockRank = LockRank::SubMatrix;

  // The three constructors seal the row support, then the column support, and size the block
  // from their node lists. Do not hold either support's lock when calling.
  // A literal block without entries.
  static SubMatrix literal(SubMeshHandle row_support, SubMeshHandle col_support, std::vector<std::string> dual_vars,
                           std::vector<std::string> primal_vars, DofOrdering ordering, BlockSymmetry symmetry);
  // A block whose values come from `recipe` at assembly.
  static SubMatrix computed(SubMeshHandle row_support, SubMeshHandle col_support, std::vector<std::string> dual_vars,
                            std::vector<std::string> primal_vars, DofOrdering ordering, BlockSymmetry symmetry,
                            ComputedRecipe recipe);
  // A literal block taking `coo` over. Fails (the supports stay sealed) with
  // "from_coo: COO is R×C but the support/vars imply R'×C'",
  // "from_coo: rows, cols and values have lengths a, b and c; they must be equal" or
  // "from_coo: entry k at (r, c) lies outside the R×C block".
  static SubMatrix from_coo(SubMeshHandle row_support, SubMeshHandle col_support, std::vector<std::string> dual_vars,
                            std::vector<std::string> primal_vars, DofOrdering ordering, BlockSymmetry symmetry, Coo coo);

  const SubMeshHandle& row_support() const { return row_support_; }
  const SubMeshHandle& col_support() const { return col_support_; }
  const std::vector<std::string>& dual_vars() const { return dual_vars_; }
  const std::vector<std::string>& primal_vars() const { return primal_vars_; }
  DofOrdering ordering() const { return ordering_; }
  const Coo& coo() const { return coo_; }
  std::uint64_t n_rows() const { return coo_.n_rows; }
  std::uint64_t n_cols() const { return coo_.n_cols; }
  const BlockSymmetry& symmetry() const { return symmetry_; }
  bool is_computed() const { return recipe_.has_value(); }
  const std::optional<ComputedRecipe>& recipe() const { return recipe_; }
  const std::vector<PhysicsCategory>& physics() const { return physics_; }
  double factor() const { return factor_; }
  // A second factor applied after `factor` (value × factor × post_factor, one product after the
  // other): 1.0 unless the block is computed and the product of the two passes the largest double.
  double post_factor() const { return post_factor_; }
  // Set by the code that makes the block, before it is shared.
  void set_factor(double factor, double post_factor = 1.0) {
    factor_ = factor;
    post_factor_ = post_factor;
  }
  // Applies two factors to the stored values one after the other (v × first × post) and sets the
  // factor to 1: a literal copy whose factors multiply past the largest double. Before it is shared.
  void fold_factors(double first, double post);
  void set_physics(std::vector<PhysicsCategory> physics) { physics_ = std::move(physics); }
  // Grows with every entry added; readable without the block's lock.
  std::uint64_t revision() const { return revision_.value(); }

  // Appends one entry (write lock held). Fails, changing nothing, with the first of
  // "add_entry: this is a computed block (…); literal entries cannot be added",
  // "add_entry: row node N not in row_support", "add_entry: row var 'v' not in dual_vars",
  // "add_entry: col node N not in col_support", "add_entry: col var 'v' not in primal_vars".
  void add_entry(std::uint32_t row_node, std::string_view row_field, std::uint32_t col_node,
                 std::string_view col_field, double value);
  // The same when the caller already holds the supports' read locks and passes them.
  void add_entry_in(const SubMesh& row_support, const SubMesh& col_support, std::uint32_t row_node,
                    std::string_view row_field, std::uint32_t col_node, std::string_view col_field, double value);

  // The sum of the entries at that position (from -0.0) times the factor; 0.0 when the node or
  // the variable is not part of the block.
  double get(std::uint32_t row_node, std::string_view row_field, std::uint32_t col_node,
             std::string_view col_field) const;
  // n_rows × n_cols values, row-major, each entry times the factor added in.
  std::vector<double> dense() const;
  // (factor · A) · x; fails with "mul_dense: x has length a but sub-matrix has n columns".
  std::vector<double> mul_dense(std::span<const double> x) const;
  // mul_dense's refusal of an x of that length.
  void check_mul_dense_length(std::size_t length) const;
  std::vector<DofLabel> row_dofs() const;
  std::vector<DofLabel> col_dofs() const;
  // Every entry in insertion order, decoded, times the factor.
  std::vector<BlockEntry> entries() const;
  // dual_vars, then the primal names not yet listed.
  std::vector<std::string> field_names() const;
  // One key per row (column) index, the variable index taken from `names`, which must hold
  // every name of the block.
  std::vector<DofKey> block_row_keys(std::span<const std::string> names) const;
  std::vector<DofKey> block_col_keys(std::span<const std::string> names) const;

  std::uint64_t entry_count() const { return coo_.size(); }
  // 24 bytes per stored entry.
  std::uint64_t memory_bytes() const { return 24 * std::uint64_t{coo_.size()}; }

  // An independent copy sharing the supports and the recipe's handles.
  SubMatrix clone() const;
  // The same copy with the sign bit of its factor flipped.
  SubMatrix negated() const;

 private:
  // An edit count that copies by value (the block is copied and moved as a whole); the copy cannot
  // throw, so a growing list of blocks moves them instead of copying.
  class Revision {
   public:
    Revision() = default;
    Revision(const Revision& o) noexcept : n_(o.value()) {}
    Revision& operator=(const Revision& o) {
      n_.store(o.value(), std::memory_order_relaxed);
      return *this;
    }
    std::uint64_t value() const { return n_.load(std::memory_order_acquire); }
    void bump() { n_.fetch_add(1, std::memory_order_acq_rel); }

   private:
    std::atomic<std::uint64_t> n_{0};
  };

  SubMatrix() = default;
  static SubMatrix make(SubMeshHandle row_support, SubMeshHandle col_support, std::vector<std::string> dual_vars,
                        std::vector<std::string> primal_vars, DofOrdering ordering, BlockSymmetry symmetry);
  // Row and column indices of a position; `missing` names the first lookup that failed.
  struct Located {
    enum class Missing : std::uint8_t { Nothing, RowNode, RowVar, ColNode, ColVar };
    Missing missing = Missing::Nothing;
    std::uint64_t row = 0;
    std::uint64_t col = 0;
  };
  Located locate(const SubMesh& row_support, const SubMesh& col_support, std::uint32_t row_node,
                 std::string_view row_field, std::uint32_t col_node, std::string_view col_field) const;
  std::vector<DofLabel> side_dofs(const SubMesh& support, const std::vector<std::string>& vars,
                                  std::uint64_t count) const;
  std::vector<DofKey> side_keys(const SubMeshHandle& support, const std::vector<std::string>& vars,
                                std::uint64_t count, std::span<const std::string> names) const;
  // Refuses an entry that takes its position's value past the largest double (from finite entries
  // and factor), naming it as add_entry was given it.
  void check_sum_with(std::uint64_t row, std::uint64_t col, double value, std::uint32_t row_node,
                      std::string_view row_field, std::uint32_t col_node, std::string_view col_field) const;
  // Refuses, in the name of `operation`, the value of a position that finite entries and factor took
  // past the largest double, `where` naming the position; returns when something there is not
  // finite as given.
  void check_position(const std::string& operation, std::uint64_t row, std::uint64_t col,
                      const std::function<std::string()>& where) const;
  // "row (node <a>, '<dual>'), column (node <b>, '<primal>')" (reads the supports).
  std::string position_text(std::uint64_t row, std::uint64_t col) const;

  SubMeshHandle row_support_;
  SubMeshHandle col_support_;
  std::vector<std::string> dual_vars_;
  std::vector<std::string> primal_vars_;
  DofOrdering ordering_ = DofOrdering::NodesThenVars;
  Coo coo_;
  BlockSymmetry symmetry_;
  std::optional<ComputedRecipe> recipe_;
  std::vector<PhysicsCategory> physics_;
  double factor_ = 1.0;
  double post_factor_ = 1.0;
  double magnitude_ = 0.0;  // the sum of the entries' magnitudes: no position can sum past it
  Revision revision_;
};

using SubMatrixHandle = Handle<SubMatrix>;

// "1.5" for a block's factor, "1e300 × 1.35e9" with a post factor.
std::string factor_text(const SubMatrix& block);

// (global row, global column) of a stored entry, before the pattern merges repeats.
struct PatternPair {
  std::uint32_t row;
  std::uint32_t col;
  bool operator==(const PatternPair&) const = default;
};

// One pair per stored entry of a literal block, in entry order, through the block's row and
// column numberings (block index → global index).
std::vector<PatternPair> literal_block_pattern_pairs(const Coo& coo, std::span<const std::uint32_t> row_numbering,
                                                     std::span<const std::uint32_t> col_numbering);

}  // namespace pym
