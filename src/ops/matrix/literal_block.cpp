/*
 * Builds a constraint block and its transpose from two node lists and one value. A first pass
 * hashes the node lists, names and value into a key pair that ties the two blocks together; a
 * second pass pairs the nodes by position and fills both coordinate lists at once. Equal inputs
 * give equal keys, as nothing else enters the hash.
 */
#include "ops/matrix/literal_block.hpp"

#include <algorithm>
#include <bit>
#include <span>

#include "base/handle.hpp"

namespace pym {

namespace {

// 64-bit FNV-1a, byte by byte.
constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// Takes the running hash and returns it advanced, so chained calls hash several pieces as one
// stream and their order matters.
std::uint64_t fnv1a(std::span<const unsigned char> bytes, std::uint64_t h) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

std::uint64_t hash_ids(std::span<const std::uint32_t> ids, std::uint64_t h) {
  for (std::uint32_t id : ids) {
    // Feeds the low byte first by shifting, which makes the hash independent of the machine's byte
    // order.
    for (int shift = 0; shift < 32; shift += 8) {
      h ^= static_cast<unsigned char>(id >> shift);
      h *= kFnvPrime;
    }
  }
  return h;
}

std::uint64_t hash_text(const std::string& s, std::uint64_t h) {
  return fnv1a(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size()), h);
}

}  // namespace

std::pair<SubMatrix, SubMatrix> literal_block(const SubMeshHandle& a, const SubMeshHandle& b, const std::string& p_col,
                                              const std::string& q_row, const std::string& q_col,
                                              const std::string& p_row, double v) {
  std::uint64_t h = kFnvBasis;
  {
    LockSet locks;
    read_lock_supports(locks, a, b);
    h = hash_ids(a.unlocked().connectivity(), h);
    h = hash_ids(b.unlocked().connectivity(), h);
    for (const std::string* s : {&p_col, &q_row, &q_col, &p_row}) h = hash_text(*s, h);
  }
  // Hashes the bit pattern, not the numeric value, so 0.0 and -0.0 give different keys.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  for (int shift = 0; shift < 64; shift += 8) {
    h ^= static_cast<unsigned char>(bits >> shift);
    h *= kFnvPrime;
  }
  // Clearing and setting the lowest bit makes the keys differ whatever h is: both h = 6 and h = 7
  // give 6 for P and 7 for Q.
  const std::uint64_t k_p = h & ~std::uint64_t{1}, k_q = h | 1;

  // One variable per side: a local index is the node's position in its support, so the entries
  // of pair i are (position of A's node i, position of B's node i) and the transpose.
  Coo cp, cq;
  {
    LockSet locks;
    read_lock_supports(locks, a, b);
    const SubMesh& sa = a.unlocked();
    const SubMesh& sb = b.unlocked();
    const auto na = sa.connectivity(), nb = sb.connectivity();
    // Nodes past the shorter list get no entry but still count in the dimensions. With 5 nodes in
    // A and 3 in B, P is 5 × 3, Q is 3 × 5, and each holds 3 entries.
    const std::size_t n = std::min(na.size(), nb.size());
    cp.n_rows = cq.n_cols = na.size();
    cp.n_cols = cq.n_rows = nb.size();
    cp.rows.resize(n);
    cp.cols.resize(n);
    const auto ia = sa.node_index(), ib = sb.node_index();
    for (std::size_t i = 0; i < n; ++i) {
      cp.rows[i] = *ia->find(na[i]);
      cp.cols[i] = *ib->find(nb[i]);
    }
    cp.values.assign(n, v);
    // Swapping the index lists makes Q the exact transpose of P, entry by entry. The copies must
    // be taken before cp is moved into its block.
    cq.rows = cp.cols;
    cq.cols = cp.rows;
    cq.values = cp.values;
  }
  SubMatrix p = SubMatrix::from_coo(a, b, {p_row}, {p_col}, DofOrdering::NodesThenVars, BlockSymmetry::half(k_p),
                                    std::move(cp));
  SubMatrix q = SubMatrix::from_coo(b, a, {q_row}, {q_col}, DofOrdering::NodesThenVars, BlockSymmetry::half(k_q),
                                    std::move(cq));
  return {std::move(p), std::move(q)};
}

}  // namespace pym
