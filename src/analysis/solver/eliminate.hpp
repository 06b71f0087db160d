// Solving a constrained model without its multipliers: each equality relation eliminates one
// slave DOF through its masters (u = T·y + u₀), the reduced matrix Tᵀ·K·T is factorized once and
// kept in the matrix's cache slot, and each slave's reaction is reported in its dual row.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "containers/matrix/matrix.hpp"
#include "containers/node_field.hpp"
#include "models/model.hpp"
#include "analysis/solver/lu.hpp"

namespace pym {

// Compressed rows of an n_rows × n_cols matrix, columns increasing within a row.
struct SparseRows {
  std::uint64_t n_rows = 0;
  std::uint64_t n_cols = 0;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint64_t> cols;
  std::vector<double> values;

  // y = A·x.
  std::vector<double> mul(std::span<const double> x) const;
  SparseRows transposed() const;
  // A·B.
  static SparseRows product(const SparseRows& a, const SparseRows& b);
};

struct EliminatedRelation {
  std::string dual;           // the slave term's dual variable
  std::string imposed_value;  // where g is read, at the multiplier node
  std::uint64_t slave = 0;    // physics index
  double pivot = 0.0;
  std::uint32_t slave_node = 0;
  std::uint32_t multiplier = 0;
};

struct Condensation {
  std::vector<SubModelHandle> subs;  // the model it was built for (identity)
  SparseRows t;                      // n × r
  SparseRows tt;                     // r × n
  SparseRows k;                      // n × n physics block
  SparseRows reduced;                // r × r, Tᵀ·K·T as factorized
  DofTable row_keys;
  DofTable col_keys;
  std::vector<EliminatedRelation> relations;
  SolveMethod kind = SolveMethod::Lu;
  std::shared_ptr<const SparseFactors> factors;
  std::shared_ptr<const std::vector<std::string>> names;

  // Whether the condensation was built for exactly these sub-models, in this order.
  bool built_for(const Model& model) const;
};

// What one sub-model says about its variables and, for a constraint, its relations; read under
// the sub-model's read lock.
struct SubModelConstraints {
  std::string name;
  std::vector<std::string> primals;
  std::vector<std::string> duals;
  bool is_constraint = false;
  std::vector<ConstraintRelation> relations;
};
std::vector<SubModelConstraints> collect_constraints(const Model& model);
bool has_constraint(const Model& model);
bool same_subs(const std::vector<SubModelHandle>& subs, const Model& model);

// Fails with the messages of the elimination: unilateral relations, a physics block that is not
// square or not conjugate-aligned, terms outside the physics, chaining, zero pivots; then the
// numbering and factorization errors.
std::shared_ptr<const Condensation> build_condensation(const Model& model, const Matrix& matrix,
                                                       const SolveOptions& options, const CancelCheck& cancel = {});

// The cached condensation of this model (its sub-models, by identity), or null.
std::shared_ptr<const Condensation> cached_condensation(const Matrix& matrix, const Model& model);

// Solves by elimination; a model without constraints is handed to solve. The result is one zone:
// the physics DOFs, then each slave's reaction under its dual variable.
NodeField solve_eliminate(const Matrix& matrix, const Model& model, const NodeField& rhs,
                          const SolveOptions& options, const CancelCheck& cancel);

}  // namespace pym
