/*
 * Keeps a matrix as a list of shared blocks and gives its rows and columns one DOF numbering. A
 * survey first reads symmetry, sizes and largest node ids; it decides whether both sides are
 * numbered together as conjugate pairs or each on its own. Keys enter a table in the order the
 * blocks bring them, and a node permutation on the Coords, if there is one, then reorders it
 * stably. Adding a block drops the assembled CSR, so a layout taken from the CSR matches the
 * blocks. DofLookup inverts a finished table, from key back to position.
 */
#include "containers/matrix/matrix.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace pym {

namespace {

// Marks an empty slot in both hash tables of this file, so it cannot itself be stored as a key.
constexpr DofKey kNoKey = std::numeric_limits<DofKey>::max();
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// The product wraps modulo 2^64 and the shift keeps its top 64 - shift bits, so the result is
// below the table's size: a shift of 60 gives slots 0 to 15.
std::size_t hash_slot(DofKey key, unsigned shift) { return static_cast<std::size_t>((key * kGolden) >> shift); }

// Smallest power of two of at least 2 × n slots (16 at least), as its shift for hash_slot.
unsigned shift_for(std::uint64_t n) {
  // For n = 20 the loop passes 16 and 32 and stops at 64 slots, the first power of two not below
  // 40, which gives a shift of 58.
  unsigned bits = 4;
  while (bits < 62 && (std::uint64_t{1} << bits) < 2 * n) ++bits;
  return 64 - bits;
}

// Whether a dense table of (max_node + 1) × max(n_vars, 1) entries stays within
// max(1024, 8 × count); an overflowing size never does.
bool dense_fits(std::uint64_t max_node, std::size_t n_vars, std::uint64_t count, std::uint64_t* size) {
  const std::uint64_t stride = std::max<std::uint64_t>(n_vars, 1);
  std::uint64_t s = 0;
  // The callers pass 32-bit node ids, so max_node + 1 cannot wrap in 64 bits; only the product
  // can.
  if (__builtin_mul_overflow(max_node + 1, stride, &s)) return false;
  std::uint64_t bound = 0;
  if (__builtin_mul_overflow(count, std::uint64_t{8}, &bound)) bound = std::numeric_limits<std::uint64_t>::max();
  *size = s;
  // Nodes up to 999 with 3 variables need 3000 entries, which are accepted from a count of 375 on.
  // The floor of 1024 keeps small problems dense.
  return s <= std::max<std::uint64_t>(1024, bound);
}

// Keys seen so far: a byte per possible key when that stays small, else an open hash set.
class KeySet {
 public:
  KeySet(std::uint32_t max_node, std::size_t n_vars, std::uint64_t count) {
    std::uint64_t size = 0;
    dense_ = dense_fits(max_node, n_vars, count, &size);
    stride_ = std::max<std::uint64_t>(n_vars, 1);
    if (dense_) {
      bytes_.assign(size, 0);
    } else {
      // count includes repeated keys and may be far above the number of distinct ones, so the
      // first allocation is capped at 2^21 slots and grow does the rest.
      shift_ = shift_for(std::min<std::uint64_t>(count, 1u << 20));
      keys_.assign(std::size_t{1} << (64 - shift_), kNoKey);
    }
  }

  // True when the key was not seen before (it is now).
  bool insert(DofKey key) {
    if (dense_) {
      const std::uint64_t i = std::uint64_t{dof_node(key)} * stride_ + dof_var(key);
      // Both tests are needed: a variable number at or above the stride would land in the slot of
      // another node and still be inside the table.
      PYM_ASSERT(dof_var(key) < stride_ && i < bytes_.size(), "Matrix: DOF key outside the numbering's range");
      if (bytes_[i]) return false;
      bytes_[i] = 1;
      return true;
    }
    return insert_hashed(key);
  }

 private:
  bool insert_hashed(DofKey key) {
    PYM_ASSERT(key != kNoKey, "Matrix: invalid DOF key");
    // Growing before the table is more than half full leaves empty slots, and an empty slot is
    // what ends the probe below for a new key.
    if (2 * (count_ + 1) > keys_.size()) grow();
    const std::size_t mask = keys_.size() - 1;
    for (std::size_t i = hash_slot(key, shift_);; i = (i + 1) & mask) {
      if (keys_[i] == key) return false;
      if (keys_[i] == kNoKey) {
        keys_[i] = key;
        ++count_;
        return true;
      }
    }
  }

  void grow() {
    std::vector<DofKey> old = std::move(keys_);
    // One bit less of shift means twice the slots. shift_ and the size of keys_ must change
    // together, or hash_slot would index a table of another size.
    --shift_;
    keys_.assign(old.size() * 2, kNoKey);
    const std::size_t mask = keys_.size() - 1;
    for (DofKey k : old) {
      if (k == kNoKey) continue;
      std::size_t i = hash_slot(k, shift_);
      while (keys_[i] != kNoKey) i = (i + 1) & mask;
      // The old keys are distinct, so the first empty slot will do without comparing.
      keys_[i] = k;
    }
  }

  bool dense_ = true;
  std::uint64_t stride_ = 1;
  std::vector<std::uint8_t> bytes_;
  std::vector<DofKey> keys_;
  // Counts hashed keys only; it drives grow and stays 0 in the dense form.
  std::size_t count_ = 0;
  unsigned shift_ = 60;
};

// Appends `kept` to `table`, taking it whole when the table is empty.
void append(DofTable& table, DofTable&& kept) {
  if (table.empty()) {
    table = std::move(kept);
  } else {
    table.insert(table.end(), kept.begin(), kept.end());
  }
}

// Ascending sort of distinct keys: halves sorted on the pool down to 2000 keys, then merged.
void sort_keys_into(std::span<std::uint64_t> a, std::span<std::uint64_t> tmp) {
  if (a.size() <= 2000) {
    std::sort(a.begin(), a.end());
    return;
  }
  const std::size_t h = a.size() / 2;
  // The scratch is split at the same place as the keys, so the two tasks share no memory.
  par::invoke([&] { sort_keys_into(a.first(h), tmp.first(h)); },
              [&] { sort_keys_into(a.subspan(h), tmp.subspan(h)); });
  std::merge(a.begin(), a.begin() + h, a.begin() + h, a.end(), tmp.begin());
  std::copy(tmp.begin(), tmp.begin() + a.size(), a.begin());
}

void sort_keys(std::vector<std::uint64_t>& keys) {
  // Up to 2000 keys are sorted in place and do not touch the scratch, so it may be empty then.
  std::vector<std::uint64_t> tmp(keys.size() > 2000 ? keys.size() : 0);
  sort_keys_into(keys, tmp);
}

std::uint32_t max_id(std::span<const std::uint32_t> ids) {
  std::atomic<std::uint32_t> best{0};
  par::for_ranges(ids.size(), 4 * par::kTaskGrain, [&](std::size_t a, std::size_t e) {
    std::uint32_t m = 0;
    for (std::size_t i = a; i < e; ++i) m = std::max(m, ids[i]);
    std::uint32_t seen = best.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends either when m is stored or when another
    // task has stored something at least as large. An empty list leaves 0.
    while (m > seen && !best.compare_exchange_weak(seen, m, std::memory_order_relaxed)) {
    }
  });
  return best.load();
}

// What the numbering reads of the blocks, read once, each block and support under its lock.
struct Survey {
  struct Block {
    BlockSymmetry symmetry;
    std::uint64_t n_rows = 0;
    std::uint64_t n_cols = 0;
  };
  std::vector<Block> blocks;
  std::uint32_t max_row_node = 0;
  std::uint32_t max_col_node = 0;
  CoordsHandle coords;  // of the first block's row support
};

Survey survey(const Matrix& matrix) {
  struct Support {
    std::uint32_t max_node;
    const void* coords;
  };
  Survey s;
  std::unordered_map<const void*, Support> supports;
  // Supports are cached by identity, so a submesh used by several blocks, or on both sides of one,
  // is scanned once. The returned references survive later insertions because std::unordered_map
  // does not move its elements; the caller still holds the row's entry while the column's is
  // added.
  auto support_of = [&](const SubMeshHandle& h) -> const Support& {
    auto it = supports.find(h.identity());
    if (it != supports.end()) return it->second;
    auto r = h.read();
    return supports.emplace(h.identity(), Support{max_id(r->connectivity()), r->coords().identity()}).first->second;
  };
  const auto& blocks = matrix.blocks();
  s.blocks.reserve(blocks.size());
  const void* coords = nullptr;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    // The support handles are copied out so that the block's lock is released before a support is
    // locked.
    SubMeshHandle row, col;
    {
      auto block = blocks[b].read();
      s.blocks.push_back({block->symmetry(), block->n_rows(), block->n_cols()});
      row = block->row_support();
      col = block->col_support();
    }
    const Support& rs = support_of(row);
    const Support& cs = support_of(col);
    // Block 0's row support sets the Coords that the other supports are compared with, block 0's
    // own column support included.
    if (b == 0) {
      coords = rs.coords;
      s.coords = SubMesh::coords_of(row);
    }
    const char* side = rs.coords != coords ? "row" : cs.coords != coords ? "column" : nullptr;
    if (side) {
      fail("Matrix: block " + std::to_string(b) + " has its " + side +
           " support on another Coords than block 0's row support — node ids of two registries cannot share one "
           "DOF numbering");
    }
    s.max_row_node = std::max(s.max_row_node, rs.max_node);
    s.max_col_node = std::max(s.max_col_node, cs.max_node);
  }
  return s;
}

bool symmetric_from(const std::vector<Survey::Block>& blocks) {
  // Per pair group (id without its lowest bit): members of even id minus members of odd id.
  std::unordered_map<std::uint64_t, std::int64_t> balance;
  for (const auto& b : blocks) {
    switch (b.symmetry.kind) {
      case BlockSymmetry::Kind::None: return false;
      case BlockSymmetry::Kind::Full: break;
      case BlockSymmetry::Kind::Half:
        // Ids 6 and 7 share group 6. One block of each balances to 0; two of id 6 and one of id 7
        // leave 1, and the matrix does not count as symmetric.
        balance[b.symmetry.pair_id & ~std::uint64_t{1}] += (b.symmetry.pair_id & 1) ? -1 : 1;
        break;
    }
  }
  // With no blocks, or Full ones alone, the map is empty and the answer is true.
  return std::all_of(balance.begin(), balance.end(), [](const auto& g) { return g.second == 0; });
}

std::vector<DofKey> side_keys(const SubMatrixHandle& h, MatrixSide side, std::span<const std::string> names) {
  auto block = h.read();
  return side == MatrixSide::Rows ? block->block_row_keys(names) : block->block_col_keys(names);
}

// Positions 0 … n-1 ordered stably by the permuted number of each key's node, or none when the
// Coords of the first block has no permutation.
std::optional<std::vector<std::uint32_t>> permutation_order(const Survey& s, std::span<const DofKey> keys) {
  if (!s.coords) return std::nullopt;
  // A position has to fit the low 32 bits of the packed word built below.
  PYM_ASSERT(keys.size() < (std::uint64_t{1} << 32), "Matrix: DOF table too long for the permutation sort");
  std::vector<std::uint64_t> packed(keys.size());
  {
    // perm refers into the Coords, so the read lock covers the whole parallel loop and ends before
    // the sort.
    auto c = s.coords.read();
    const auto& perm = c->permutation();
    if (!perm) return std::nullopt;
    par::try_for_ranges(keys.size(), par::kTaskGrain, [&](std::size_t a, std::size_t e, const par::FirstError&) {
      for (std::size_t j = a; j < e; ++j) {
        const std::uint32_t node = dof_node(keys[j]);
        PYM_ASSERT(node < perm->size(), "Matrix: node " + std::to_string(node) + " outside the permutation");
        // The new number is in the high half and the position in the low half. Sorting the words
        // orders by number, then by position, so the result is stable although the sort is not,
        // and the words are distinct as sort_keys expects.
        packed[j] = (std::uint64_t{(*perm)[node]} << 32) | j;
      }
    });
  }
  sort_keys(packed);
  std::vector<std::uint32_t> order(keys.size());
  par::for_ranges(keys.size(), par::kTaskGrain, [&](std::size_t a, std::size_t e) {
    // The cast drops the permuted number and leaves the old position.
    for (std::size_t j = a; j < e; ++j) order[j] = static_cast<std::uint32_t>(packed[j]);
  });
  return order;
}

void reorder(DofTable& table, const std::vector<std::uint32_t>& order) {
  DofTable out(table.size());
  par::for_ranges(table.size(), par::kTaskGrain, [&](std::size_t a, std::size_t e) {
    // order[j] is the old position of what goes to j: the order 2 0 1 turns a b c into c a b.
    for (std::size_t j = a; j < e; ++j) out[j] = table[order[j]];
  });
  table = std::move(out);
}

DofTable number_side(const Matrix& matrix, const Survey& s, MatrixSide side, std::span<const std::string> names) {
  std::uint64_t total = 0;
  // Repeats between blocks are counted too, so this is an upper bound on the distinct keys and
  // serves to size the KeySet.
  for (const auto& b : s.blocks) total += side == MatrixSide::Rows ? b.n_rows : b.n_cols;
  KeySet seen(side == MatrixSide::Rows ? s.max_row_node : s.max_col_node, names.size(), total);
  DofTable table;
  for (const auto& h : matrix.blocks()) {
    // The list's new keys are moved to its front, then appended.
    DofTable keys = side_keys(h, side, names);
    // kept does not run ahead of the key being read, so the compaction overwrites only keys
    // already examined.
    std::size_t kept = 0;
    for (DofKey key : keys)
      if (seen.insert(key)) keys[kept++] = key;
    keys.resize(kept);
    append(table, std::move(keys));
  }
  return table;
}

std::string key_text(DofKey key, std::span<const std::string> names) {
  const std::uint32_t v = dof_var(key);
  return "node " + std::to_string(dof_node(key)) + " \u00b7 " + (v < names.size() ? names[v] : std::string("?"));
}

[[noreturn]] void fail_not_square(const char* what, std::size_t rows, std::size_t cols) {
  fail(std::string("Matrix: ") + what + " faces " + std::to_string(rows) + " row DOF(s) with " +
       std::to_string(cols) +
       " column DOF(s); a block declaring symmetry must be square, and the two members of a pair must be each "
       "other's transpose");
}

// Rows and columns numbered together: every registered pair (r, c) puts r and c at one position.
DofTables conjugate_walk(const Matrix& matrix, const Survey& s, std::span<const std::string> names) {
  std::uint64_t total = 0;
  // Summing rows is enough, since paired lists must have equal lengths.
  for (const auto& b : s.blocks) total += b.n_rows;
  const std::uint32_t max_node = std::max(s.max_row_node, s.max_col_node);
  KeySet seen_rows(max_node, names.size(), total);
  KeySet seen_cols(max_node, names.size(), total);
  DofTables t;
  // The lists' new pairs are moved to their fronts, then appended.
  auto add_pairs = [&](DofTable rows, DofTable cols) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      // Both insertions run before either result is tested, so the two sets stay in step. Two new
      // keys open a position and two known ones add nothing. After a pair (a, b), a pair (a, c)
      // finds a known and c new, and fails.
      const bool new_row = seen_rows.insert(rows[k]);
      const bool new_col = seen_cols.insert(cols[k]);
      if (new_row && new_col) {
        rows[kept] = rows[k];
        cols[kept++] = cols[k];
      } else if (new_row != new_col) {
        fail("Matrix: " + key_text(rows[k], names) + " and " + key_text(cols[k], names) +
             " are declared conjugate, but one of them is already paired with another DOF — two blocks disagree "
             "on what faces what");
      }
    }
    rows.resize(kept);
    cols.resize(kept);
    append(t.rows, std::move(rows));
    append(t.cols, std::move(cols));
  };

  // Half blocks by pair id, in block order; partners are taken from the front of each list.
  struct Group {
    std::vector<std::size_t> members;
    std::size_t next = 0;
  };
  std::unordered_map<std::uint64_t, Group> halves;
  for (std::size_t b = 0; b < s.blocks.size(); ++b) {
    if (s.blocks[b].symmetry.is_half()) halves[s.blocks[b].symmetry.pair_id].members.push_back(b);
  }
  std::vector<std::uint8_t> done(s.blocks.size(), 0);
  const auto& blocks = matrix.blocks();
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (done[b]) continue;
    const BlockSymmetry sym = s.blocks[b].symmetry;
    if (sym.is_full()) {
      auto rows = side_keys(blocks[b], MatrixSide::Rows, names);
      auto cols = side_keys(blocks[b], MatrixSide::Cols, names);
      if (rows.size() != cols.size()) fail_not_square("a Full block", rows.size(), cols.size());
      add_pairs(std::move(rows), std::move(cols));
      continue;
    }
    // dof_tables comes here only when symmetric_from holds, and that rules out a block of kind
    // None.
    PYM_ASSERT(sym.is_half(), "Matrix: a block without symmetry in the conjugate numbering");
    // Flipping the lowest bit names the other member of the pair: id 6 looks for 7, and 7 for 6.
    auto it = halves.find(sym.pair_id ^ 1);
    std::optional<std::size_t> partner;
    if (it != halves.end()) {
      Group& g = it->second;
      while (g.next < g.members.size() && done[g.members[g.next]]) ++g.next;
      if (g.next < g.members.size()) partner = g.members[g.next];
    }
    if (!partner) {
      fail(
          "Matrix: a Half block has no partner in this matrix, so the two DOF orders cannot be paired — the "
          "symmetry declaration and the blocks disagree");
    }
    const std::size_t p = *partner;
    auto b_rows = side_keys(blocks[b], MatrixSide::Rows, names);
    auto b_cols = side_keys(blocks[b], MatrixSide::Cols, names);
    auto p_rows = side_keys(blocks[p], MatrixSide::Rows, names);
    auto p_cols = side_keys(blocks[p], MatrixSide::Cols, names);
    if (b_rows.size() != p_cols.size()) fail_not_square("a Half pair", b_rows.size(), p_cols.size());
    if (p_rows.size() != b_cols.size()) fail_not_square("a Half pair", p_rows.size(), b_cols.size());
    // The partner is the block's transpose, so the rows of one face the columns of the other. Both
    // directions are registered because each block brings rows and columns of its own.
    add_pairs(std::move(b_rows), std::move(p_cols));
    add_pairs(std::move(p_rows), std::move(b_cols));
    done[p] = 1;
  }
  return t;
}

}  // namespace

// ---- container -------------------------------------------------------------------------

void Matrix::add_sub(SubMatrixHandle block) {
  blocks_.push_back(std::move(block));
  // The CSR was assembled from the old list of blocks; keeping it would let dof_layout return
  // tables that lack the new block's DOFs.
  csr_.reset();
  cache_.clear();
}

void Matrix::extend_unique(std::span<const SubMatrixHandle> blocks) {
  const std::size_t before = blocks_.size();
  append_unique(blocks_, blocks);
  // Nothing was added, so the assembled CSR still matches the blocks and is kept.
  if (blocks_.size() == before) return;
  csr_.reset();
  cache_.clear();
}

void Matrix::install(MatrixCsr csr) {
  csr_ = std::move(csr);
  cache_.clear();
}

// The result shares the block handles with its source but starts without a CSR.
Matrix Matrix::union_sub(const Matrix& matrix, const SubMatrixHandle& block) {
  Matrix m;
  m.extend_unique(matrix.blocks_);
  m.extend_unique(std::span<const SubMatrixHandle>(&block, 1));
  return m;
}

// Order and repeats of the indices are kept: 2, 0, 2 gives three entries with block 2 twice,
// because add_sub does not look for duplicates.
Matrix Matrix::select(const Matrix& matrix, std::span<const std::size_t> indices) {
  Matrix m;
  for (std::size_t i : indices) {
    if (i >= matrix.blocks_.size()) {
      fail(out_of_bounds(i, matrix.blocks_.size()));
    }
    m.add_sub(matrix.blocks_[i]);
  }
  return m;
}

Matrix Matrix::filter(const Matrix& matrix, PhysicsCategory tag) {
  Matrix m;
  for (const auto& h : matrix.blocks_) {
    bool tagged = false;
    {
      auto b = h.read();
      tagged = std::find(b->physics().begin(), b->physics().end(), tag) != b->physics().end();
    }
    if (tagged) m.add_sub(h);
  }
  return m;
}

Matrix Matrix::difference_of_blocks(const SubMatrixHandle& a, const SubMatrixHandle& b) {
  // The difference stays a list of two new blocks, with no entries combined here. Each read lock
  // ends with its statement, so a and b may be the same block.
  auto first = SubMatrixHandle::make(a.read()->clone());
  auto second = SubMatrixHandle::make(b.read()->negated());
  Matrix m;
  m.add_sub(std::move(first));
  m.add_sub(std::move(second));
  return m;
}

// Names come in order of first appearance, a block's dual variables before its primal ones. The
// order matters: a name's place in this list is the variable number inside the DOF keys.
std::vector<std::string> Matrix::field_names() const {
  std::vector<std::string> names;
  for (const auto& h : blocks_) {
    auto b = h.read();
    for (const auto& list : {&b->dual_vars(), &b->primal_vars()}) {
      for (const std::string& n : *list) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
      }
    }
  }
  return names;
}

std::uint64_t Matrix::entry_count() const {
  std::uint64_t n = 0;
  for (const auto& h : blocks_) n += h.read()->entry_count();
  return n;
}

std::uint64_t Matrix::memory_bytes() const {
  std::uint64_t bytes = 0;
  for (const auto& h : blocks_) bytes += h.read()->memory_bytes();
  if (csr_) {
    bytes += 8 * (std::uint64_t{csr_->col_indices->size()} + csr_->values.size() + csr_->row_offsets->size() +
                  csr_->row_dofs->size() + csr_->col_dofs->size());
  }
  return bytes;
}

bool Matrix::is_symmetric() const {
  std::vector<Survey::Block> sym;
  sym.reserve(blocks_.size());
  // Sizes are passed as 0 because symmetric_from reads the symmetry alone. dof_tables asks the
  // same function, so the two agree on the same blocks.
  for (const auto& h : blocks_) sym.push_back({h.read()->symmetry(), 0, 0});
  return symmetric_from(sym);
}

// The revisions are added up, so a stamp is meaningful only against another one taken from the
// same list of blocks.
std::uint64_t Matrix::values_stamp() const {
  std::uint64_t stamp = 0;
  for (const auto& h : blocks_) stamp += h.unlocked().revision();  // atomic counter, no lock needed
  return stamp;
}

// ---- numbering -------------------------------------------------------------------------

DofTables dof_tables(const Matrix& matrix, std::span<const std::string> names) {
  const Survey s = survey(matrix);
  DofTables t;
  if (symmetric_from(s.blocks)) {
    t = conjugate_walk(matrix, s, names);
    // One order, computed from the rows, is applied to both tables. Sorting the columns by their
    // own nodes would break the rule that position k holds a conjugate pair.
    if (auto order = permutation_order(s, t.rows)) {
      reorder(t.rows, *order);
      reorder(t.cols, *order);
    }
    return t;
  }
  t.rows = number_side(matrix, s, MatrixSide::Rows, names);
  t.cols = number_side(matrix, s, MatrixSide::Cols, names);
  if (auto order = permutation_order(s, t.rows)) reorder(t.rows, *order);
  if (auto order = permutation_order(s, t.cols)) reorder(t.cols, *order);
  return t;
}

DofTable dof_table_one_side(const Matrix& matrix, MatrixSide side, std::span<const std::string> names) {
  const Survey s = survey(matrix);
  // The side is numbered alone even when the matrix is symmetric, so its order can differ from the
  // one dof_tables gives through the conjugate walk.
  DofTable table = number_side(matrix, s, side, names);
  if (auto order = permutation_order(s, table)) reorder(table, *order);
  return table;
}

DofLayout dof_layout(const Matrix& matrix) {
  // An assembled CSR already holds both tables, so they are shared instead of walking the blocks
  // again.
  if (const MatrixCsr* csr = matrix.csr()) return {csr->row_dofs, csr->col_dofs};
  const auto names = matrix.field_names();
  DofTables t = dof_tables(matrix, names);
  return {std::make_shared<const DofTable>(std::move(t.rows)), std::make_shared<const DofTable>(std::move(t.cols))};
}

FieldLayout side_layout(const Matrix& matrix, MatrixSide side) {
  // A matrix without blocks can still carry an installed CSR, whose recorded layouts then answer;
  // without those the layout is empty.
  if (matrix.blocks().empty()) {
    const MatrixCsr* csr = matrix.csr();
    if (!csr || !csr->layouts) return {};
    return side == MatrixSide::Rows ? csr->layouts->rows : csr->layouts->cols;
  }
  FieldLayout zones;
  std::unordered_map<const void*, std::size_t> at;
  for (const auto& h : matrix.blocks()) {
    const auto b = h.read();
    const SubMeshHandle& support = side == MatrixSide::Rows ? b->row_support() : b->col_support();
    const auto& vars = side == MatrixSide::Rows ? b->dual_vars() : b->primal_vars();
    // The map stores the index the new zone is about to get rather than a reference, since
    // push_back may move the zones. Blocks on one support join one zone: variables u, v followed
    // by v, T give u, v, T.
    auto [it, fresh] = at.try_emplace(support.identity(), zones.size());
    if (fresh) {
      zones.push_back({support, vars});
      continue;
    }
    auto& zone_vars = zones[it->second].vars;
    for (const std::string& v : vars)
      if (std::find(zone_vars.begin(), zone_vars.end(), v) == zone_vars.end()) zone_vars.push_back(v);
  }
  return zones;
}

CoordsHandle matrix_coords(const Matrix& matrix) {
  SubMeshHandle support;
  if (!matrix.blocks().empty()) {
    // This is the support whose Coords survey takes as its reference, so both name the same
    // registry.
    support = matrix.blocks().front().read()->row_support();
  } else if (const MatrixCsr* csr = matrix.csr(); csr && csr->layouts) {
    // The rows come first; the columns are consulted only if the rows gave no support. With
    // neither, the result is an empty handle.
    for (const FieldLayout* side : {&csr->layouts->rows, &csr->layouts->cols})
      if (!support && !side->empty()) support = side->front().support;
  }
  if (!support) return {};
  return SubMesh::coords_of(support);
}

// ---- lookup ----------------------------------------------------------------------------

DofLookup DofLookup::build(std::span<const DofKey> table, std::size_t n_vars) {
  // kAbsent doubles as the mark for no position, so every real position has to stay below it.
  PYM_ASSERT(table.size() < kAbsent, "DofLookup: more DOFs than 32-bit positions can name");
  DofLookup l;
  // The variables the table holds, renumbered in increasing order: a node's dense row is that wide.
  const std::size_t width = std::max<std::size_t>(n_vars, 1);
  l.var_slot_.assign(width, kAbsent);
  std::uint32_t max_node = 0;
  bool in_names = true;
  for (DofKey k : table) {
    max_node = std::max(max_node, dof_node(k));
    if (dof_var(k) < width) {
      // Zero is only a mark for "held" at this stage; the pass below replaces it with the final
      // slot.
      l.var_slot_[dof_var(k)] = 0;
    } else {
      in_names = false;
    }
  }
  std::uint32_t held = 0;
  // With 4 variables of which the table holds 1 and 3, these get slots 0 and 1, the others stay
  // kAbsent and the stride is 2 instead of 4.
  for (std::uint32_t& slot : l.var_slot_)
    if (slot == 0) slot = held++;
  l.stride_ = std::max<std::uint32_t>(held, 1);
  std::uint64_t size = 0;
  // A variable number outside the names has no slot, so such a table has to use the hashed form
  // whatever its size.
  l.dense_ = in_names && dense_fits(max_node, l.stride_, table.size(), &size);
  if (l.dense_) {
    l.slots_.assign(size, kAbsent);
    for (std::size_t j = 0; j < table.size(); ++j) {
      const std::uint64_t i = std::uint64_t{dof_node(table[j])} * l.stride_ + l.var_slot_[dof_var(table[j])];
      // If a key is repeated in the table, its first position is kept; the hashed form below does
      // the same.
      if (l.slots_[i] == kAbsent) l.slots_[i] = static_cast<std::uint32_t>(j);
    }
    return l;
  }
  l.var_slot_.clear();
  // The table's length is known and the capacity is at least twice that, so no growth is needed
  // and empty slots remain to end a search.
  l.shift_ = shift_for(table.size());
  const std::size_t cap = std::size_t{1} << (64 - l.shift_);
  l.keys_.assign(cap, kNoKey);
  l.slots_.assign(cap, kAbsent);
  const std::size_t mask = cap - 1;
  for (std::size_t j = 0; j < table.size(); ++j) {
    std::size_t i = hash_slot(table[j], l.shift_);
    while (l.keys_[i] != kNoKey && l.keys_[i] != table[j]) i = (i + 1) & mask;
    if (l.keys_[i] == kNoKey) {
      l.keys_[i] = table[j];
      l.slots_[i] = static_cast<std::uint32_t>(j);
    }
  }
  return l;
}

std::uint32_t DofLookup::hashed_position(DofKey key) const {
  const std::size_t mask = keys_.size() - 1;
  // Follows the probe sequence of build, with the same shift, mask and step. Keys are not removed,
  // so reaching an empty slot proves that the key is absent.
  for (std::size_t i = hash_slot(key, shift_);; i = (i + 1) & mask) {
    if (keys_[i] == key) return slots_[i];
    if (keys_[i] == kNoKey) return kAbsent;
  }
}

void DofLookup::absent() { panic("scatter: a block DOF is absent from the global numbering"); }

}  // namespace pym
