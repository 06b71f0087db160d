/*
 * Builds and compares the descriptions of matrix blocks, and hashes a coupling into a 64-bit key.
 * A spec takes one of three forms; a coupling starts as a single block for its row side and then
 * gains a key and a column side. same_block_spec weighs the form, the key and the remaining fields
 * together, so equal keys alone do not make two specs equal.
 */
#include "models/block_layout.hpp"

#include <utility>

namespace pym {
namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// Xor before multiply is the FNV-1a order; the unsigned product wraps modulo 2^64 by the
// language's rules.
void fnv_byte(std::uint64_t& h, std::uint8_t b) {
  h ^= b;
  h *= kFnvPrime;
}

// Bytes go in lowest first through shifts, so the hash does not depend on the machine's byte
// order: id 258 feeds 2, 1, 0, 0.
void fnv_ids(std::uint64_t& h, std::span<const std::uint32_t> ids) {
  for (std::uint32_t id : ids)
    for (int k = 0; k < 4; ++k) fnv_byte(h, static_cast<std::uint8_t>(id >> (8 * k)));
}

void fnv_names(std::uint64_t& h, std::span<const std::string> names) {
  for (const std::string& s : names)
    for (char c : s) fnv_byte(h, static_cast<std::uint8_t>(c));
}

// Compares handles by identity and in order; the same spaces listed in another order do not match.
bool same_spaces(const std::vector<SubSpaceHandle>& a, const std::vector<SubSpaceHandle>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!a[i].same(b[i])) return false;
  return true;
}

}  // namespace

BlockSpec BlockSpec::single(std::vector<SubSpaceHandle> fespaces, std::vector<std::string> dual_vars,
                            std::vector<std::string> primal_vars, SubMeshHandle support, BlockSymmetry symmetry) {
  BlockSpec s;
  s.form = Form::Single;
  s.fespaces = std::move(fespaces);
  s.dual_vars = std::move(dual_vars);
  s.primal_vars = std::move(primal_vars);
  s.support = std::move(support);
  s.symmetry = symmetry;
  return s;
}

BlockSpec BlockSpec::coupling(std::uint64_t key, std::vector<SubSpaceHandle> row_fespaces,
                              std::vector<SubSpaceHandle> col_fespaces, std::vector<std::string> dual_vars,
                              std::vector<std::string> primal_vars, SubMeshHandle row_support,
                              SubMeshHandle col_support, BlockSymmetry symmetry) {
  BlockSpec s = single(std::move(row_fespaces), std::move(dual_vars), std::move(primal_vars), std::move(row_support),
                       symmetry);
  s.form = Form::Coupling;
  s.key = key;
  s.col_fespaces = std::move(col_fespaces);
  s.col_support = std::move(col_support);
  return s;
}

BlockSpec BlockSpec::constraint() {
  BlockSpec s;
  s.form = Form::Constraint;
  return s;
}

bool same_block_spec(const BlockSpec& a, const BlockSpec& b) {
  return a.form == b.form && a.key == b.key && same_spaces(a.fespaces, b.fespaces) &&
         same_spaces(a.col_fespaces, b.col_fespaces) && a.dual_vars == b.dual_vars &&
         a.primal_vars == b.primal_vars && a.support.same(b.support) && a.col_support.same(b.col_support) &&
         a.ordering == b.ordering && a.symmetry == b.symmetry;
}

// Order counts: exchanging the two sides or the two name lists changes the bytes' sequence.
std::uint64_t coupling_block_key(std::span<const std::uint32_t> first_side, std::span<const std::uint32_t> second_side,
                                 std::span<const std::string> dual_vars, std::span<const std::string> primal_vars,
                                 bool mirror) {
  std::uint64_t h = kFnvOffset;
  fnv_ids(h, first_side);
  fnv_ids(h, second_side);
  fnv_names(h, dual_vars);
  fnv_names(h, primal_vars);
  // Bit 0 is given up to mark the mirror, so a block and its mirror hashed from the same arguments
  // differ in that bit alone: a hash of 6 or 7 gives 7 with mirror and 6 without.
  return mirror ? (h | 1u) : (h & ~std::uint64_t{1});
}

}  // namespace pym
