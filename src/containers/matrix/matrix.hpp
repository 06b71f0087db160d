// Matrix: an ordered list of shared SubMatrix blocks, the assembled compressed rows once
// finalized or assembled, and a cache slot for one solver object.
//
// Global numbering. The variable-name table lists every block's field names once, in first-seen
// order; a DOF key is (node id << 32) | index in that table. A matrix whose blocks all declare
// symmetry (Full blocks, and Half blocks that balance in pairs) numbers its rows and columns
// together so that row i and column i are conjugate; any other matrix numbers each side on its
// own, in first-seen order. When the Coords of the first block carries a node permutation, the
// tables are then sorted stably by the permuted node number. Every support of every block must
// lie on one Coords.
//
// The matrix is owned by one holder and changed only by it; its blocks are shared and read under
// their own read locks, one block at a time. The cache slot has its own lock, so solvers may fill
// it through a shared reference.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "containers/aggregate.hpp"
#include "containers/matrix/sub_matrix.hpp"

namespace pym {

using DofTable = std::vector<DofKey>;

// A zone that values along one side of a matrix are laid out on: a support of that side's blocks
// with the variables its blocks carry there, in first-seen order.
struct ZoneLayout {
  SubMeshHandle support;
  std::vector<std::string> vars;
};
using FieldLayout = std::vector<ZoneLayout>;
struct SideLayouts {
  FieldLayout rows;
  FieldLayout cols;
};

// The assembled state: compressed rows over the global numbering. All but `values` are shared.
struct MatrixCsr {
  std::vector<double> values;
  std::shared_ptr<const std::vector<std::uint64_t>> row_offsets;  // n_rows + 1
  std::shared_ptr<const std::vector<std::uint64_t>> col_indices;  // strictly increasing in a row
  std::uint64_t n_cols = 0;
  std::shared_ptr<const std::vector<std::string>> names;
  std::shared_ptr<const DofTable> row_dofs;
  std::shared_ptr<const DofTable> col_dofs;
  // For a matrix without blocks made from another one (lumping): the source's zone layouts.
  std::shared_ptr<const SideLayouts> layouts;

  std::uint64_t n_rows() const { return row_dofs ? row_dofs->size() : 0; }
  std::uint64_t nnz() const { return values.size(); }
};

// The solvers' slot: at most one object of any type, stored with the stamp of the block values
// it was computed from. A reader gets the object only if it has the asked type and its stamp is
// current; a stale object is dropped on that read. Objects leave the slot outside its lock.
class SolverCache {
 public:
  SolverCache() = default;
  SolverCache(SolverCache&& o) noexcept : SolverCache() { swap_in(o); }
  SolverCache& operator=(SolverCache&& o) noexcept {
    if (this != &o) {
      SolverCache taken(std::move(o));
      swap_in(taken);
    }
    return *this;
  }
  SolverCache(const SolverCache&) = delete;
  SolverCache& operator=(const SolverCache&) = delete;

  template <class T>
  std::shared_ptr<T> get(std::uint64_t stamp) const {
    std::shared_ptr<void> stale;
    std::lock_guard<std::mutex> g(mutex_);
    if (!value_) return nullptr;
    if (stamp != stamp_) {
      stale = std::exchange(value_, nullptr);
      type_ = nullptr;
      return nullptr;
    }
    if (*type_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(value_);
  }
  template <class T>
  void store(std::shared_ptr<T> value, std::uint64_t stamp) const {
    std::shared_ptr<void> old = std::const_pointer_cast<void>(std::static_pointer_cast<const void>(value));
    std::lock_guard<std::mutex> g(mutex_);
    std::swap(old, value_);
    type_ = value_ ? &typeid(T) : nullptr;
    stamp_ = stamp;
  }
  void clear() const {
    std::shared_ptr<void> old;
    std::lock_guard<std::mutex> g(mutex_);
    std::swap(old, value_);
    type_ = nullptr;
  }
  bool empty(std::uint64_t stamp) const {
    std::shared_ptr<void> stale;
    std::lock_guard<std::mutex> g(mutex_);
    if (value_ && stamp != stamp_) {
      stale = std::exchange(value_, nullptr);
      type_ = nullptr;
    }
    return !value_;
  }

 private:
  void swap_in(SolverCache& o) noexcept {
    std::scoped_lock g(mutex_, o.mutex_);
    std::swap(value_, o.value_);
    std::swap(type_, o.type_);
    std::swap(stamp_, o.stamp_);
  }
  mutable std::mutex mutex_;
  mutable std::shared_ptr<void> value_;
  mutable const std::type_info* type_ = nullptr;
  mutable std::uint64_t stamp_ = 0;
};

class Matrix {
 public:
  static constexpr const char* kTypeName = "Matrix";
  static constexpr AggregateNames kNames{"Matrix", "sub-matrix(es)"};

  Matrix() = default;
  Matrix(Matrix&&) noexcept = default;
  Matrix& operator=(Matrix&&) noexcept = default;
  Matrix(const Matrix&) = delete;
  Matrix& operator=(const Matrix&) = delete;

  const std::vector<SubMatrixHandle>& blocks() const { return blocks_; }
  const std::vector<SubMatrixHandle>& subs() const { return blocks_; }
  std::size_t size() const { return blocks_.size(); }
  // The assembled state, or null.
  const MatrixCsr* csr() const { return csr_ ? &*csr_ : nullptr; }
  bool is_assembled() const { return csr_.has_value(); }

  // Appends the handle (shared); drops the assembled state and empties the cache.
  void add_sub(SubMatrixHandle block);
  // Appends each handle not held yet (by identity), in order, as add_sub does.
  void extend_unique(std::span<const SubMatrixHandle> blocks);
  // Installs an assembled state (finalize, assemble) and empties the cache.
  void install(MatrixCsr csr);

  // The matrix's blocks, then `block` unless already held.
  static Matrix union_sub(const Matrix& matrix, const SubMatrixHandle& block);
  // The blocks at `indices`, in order; fails with "index i out of bounds (len=n)".
  static Matrix select(const Matrix& matrix, std::span<const std::size_t> indices);
  // The blocks whose physics tags contain `tag`.
  static Matrix filter(const Matrix& matrix, PhysicsCategory tag);
  // A copy of a, then a copy of b with its factor negated.
  static Matrix difference_of_blocks(const SubMatrixHandle& a, const SubMatrixHandle& b);

  // The variable-name table.
  std::vector<std::string> field_names() const;
  // Stored entries of all blocks.
  std::uint64_t entry_count() const;
  // 24 bytes per stored block entry, plus 8 per column index, value, row offset and DOF key of
  // the assembled state.
  std::uint64_t memory_bytes() const;
  // True when no block is None and the Half blocks balance in every pair group.
  bool is_symmetric() const;

  // The solver object of type T, or null (empty slot, other type, or block entries added since
  // it was stored).
  template <class T>
  std::shared_ptr<T> cached() const {
    return cache_.get<T>(values_stamp());
  }
  template <class T>
  void store_cached(std::shared_ptr<T> value) const {
    cache_.store(std::move(value), values_stamp());
  }
  void clear_cache() const { cache_.clear(); }
  bool cache_empty() const { return cache_.empty(values_stamp()); }

 private:
  // Grows whenever an entry is added to one of the blocks.
  std::uint64_t values_stamp() const;

  std::vector<SubMatrixHandle> blocks_;
  std::optional<MatrixCsr> csr_;
  SolverCache cache_;
};

struct DofTables {
  DofTable rows;
  DofTable cols;
};

enum class MatrixSide : std::uint8_t { Rows, Cols };

// The global row and column tables of `matrix` over its name table `names`. Fails with the
// pairing messages ("Matrix: … a block declaring symmetry must be square …", "Matrix: a Half
// block has no partner …", "Matrix: … are declared conjugate …") or, for supports on different
// registries, "Matrix: block b has its row|column support on another Coords than block 0's row
// support — node ids of two registries cannot share one DOF numbering".
DofTables dof_tables(const Matrix& matrix, std::span<const std::string> names);
// One side numbered on its own, in first-seen order (then by permutation).
DofTable dof_table_one_side(const Matrix& matrix, MatrixSide side, std::span<const std::string> names);

// The tables of the assembled state when present, else computed afresh.
struct DofLayout {
  std::shared_ptr<const DofTable> rows;
  std::shared_ptr<const DofTable> cols;
};
DofLayout dof_layout(const Matrix& matrix);

// The zones of one side: the blocks grouped by support (identity) in first-seen order, each with
// the union of its blocks' variables of that side; without blocks, the layouts the assembled
// state carries (none when it carries none).
FieldLayout side_layout(const Matrix& matrix, MatrixSide side);
// The Coords of the first block's row support (or of the first carried zone); null without any.
CoordsHandle matrix_coords(const Matrix& matrix);

// Position of a DOF key in one table: a dense array indexed by node × (variables the table holds)
// + the variable's rank among them when that array stays within max(1024, 8 × table length)
// entries, else a hash table.
class DofLookup {
 public:
  static constexpr std::uint32_t kAbsent = 0xffffffffu;

  static DofLookup build(std::span<const DofKey> table, std::size_t n_vars);
  bool is_dense() const { return dense_; }
  std::optional<std::uint32_t> find(DofKey key) const {
    const std::uint32_t p = position(key);
    if (p == kAbsent) return std::nullopt;
    return p;
  }
  // The position of a key that must be present.
  std::uint32_t at(DofKey key) const {
    const std::uint32_t p = position(key);
    if (p == kAbsent) absent();
    return p;
  }

 private:
  // The key's position, or kAbsent.
  std::uint32_t position(DofKey key) const {
    if (dense_) {
      const std::uint32_t v = dof_var(key) < var_slot_.size() ? var_slot_[dof_var(key)] : kAbsent;
      if (v == kAbsent) return kAbsent;
      const std::uint64_t i = std::uint64_t{dof_node(key)} * stride_ + v;
      return i < slots_.size() ? slots_[i] : kAbsent;
    }
    return hashed_position(key);
  }
  std::uint32_t hashed_position(DofKey key) const;
  [[noreturn]] static void absent();

  bool dense_ = true;
  std::uint64_t stride_ = 1;
  std::vector<std::uint32_t> var_slot_;  // dense: a variable's rank in a node's row, or kAbsent
  std::vector<std::uint32_t> slots_;     // dense: positions; hashed: positions beside keys_
  std::vector<DofKey> keys_;          // hashed only, kNoKey when empty
  unsigned shift_ = 64;
};

}  // namespace pym
