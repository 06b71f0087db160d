// Unilateral relations (">=", "<=") solved by the active-set method: each relation is active (its
// row imposes it as an equality) or released (its row reads "multiplier = 0"); statuses are
// updated from each solution until none changes.
//
// Two strategies: Refactorize factorizes every status system; Schur corrects the base (every
// relation released, factorized once) over the active relations with a small dense system, or
// factorizes the status system where that is estimated cheaper (from the base's factorization
// work and the columns the correction would have to solve), falling back to Refactorize when
// both fail numerically. At Brief and Detailed, each factorization and each status solve prints
// a line.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <deque>
#include <unordered_map>
#include <vector>

#include "base/cancel.hpp"
#include "base/option_enums.hpp"
#include "base/option_words.hpp"
#include "containers/matrix/matrix.hpp"
#include "containers/node_field.hpp"
#include "models/model.hpp"
#include "models/physics.hpp"
#include "ops/matrix/queries.hpp"
#include "analysis/solver/lu.hpp"

namespace pym {

enum class ActiveSetStrategy : std::uint8_t { Schur, Refactorize };
// Matched byte for byte (find_word_exact): each word in lower case or with a capital first letter.
inline constexpr auto kActiveSetWords = option_words<ActiveSetStrategy>(
    "active-set method",
    {{"schur", ActiveSetStrategy::Schur}, {"Schur", ActiveSetStrategy::Schur},
     {"refactorize", ActiveSetStrategy::Refactorize}, {"Refactorize", ActiveSetStrategy::Refactorize}},
    {"schur", "refactorize"});

struct UnilateralOptions {
  std::uint64_t max_iter = 100;
  double tol = 1e-10;
  Verbosity verbosity = Verbosity::Silent;
  SolveMethod method = SolveMethod::Lu;
  ActiveSetStrategy strategy = ActiveSetStrategy::Schur;
  bool cache = true;
};

struct UnilateralRelation {
  std::vector<std::pair<std::uint64_t, double>> terms;  // (column, coefficient)
  std::uint64_t row = 0;
  std::uint64_t multiplier_column = 0;
  RelationSense sense = RelationSense::GreaterEqual;
};

using StatusFlags = std::vector<std::uint8_t>;  // 1 active, 0 released

struct SchurBaseState {
  enum class Kind : std::uint8_t { NotBuilt, Singular, Ready };
  Kind kind = Kind::NotBuilt;
  std::shared_ptr<const SparseFactors> base;
  std::optional<StatusFlags> warm;
  // base⁻¹·e_r by row r; at most `memo_limit` vectors, the oldest dropped first.
  std::unordered_map<std::uint64_t, std::shared_ptr<const std::vector<double>>> memo;
  std::deque<std::uint64_t> memo_order;
  std::size_t memo_limit = 0;
  // Estimated work of factorizing a status system and of one substitution with the base.
  double factorize_cost = 0.0;
  double substitute_cost = 0.0;
  // The last status factorized instead of corrected, with its factors.
  std::optional<std::pair<StatusFlags, std::shared_ptr<const SparseFactors>>> direct;
};

struct ActiveSetState {
  std::vector<SubModelHandle> subs;  // the model it was built for (identity)
  std::vector<DofLabel> row_dofs;
  std::vector<UnilateralRelation> relations;

  std::mutex refactor_mutex;
  std::optional<std::pair<StatusFlags, std::shared_ptr<const SparseFactors>>> refactor;

  std::mutex schur_mutex;
  SchurBaseState schur;
};

// Fails with the square, constraint-row, dual-variable, multiplier and term messages.
std::shared_ptr<ActiveSetState> build_active_set_state(const Model& model, const Matrix& matrix);

// The cached state of this model (its sub-models, by identity), or null.
std::shared_ptr<ActiveSetState> cached_active_set(const Matrix& matrix, const Model& model);

// LU of the status system: the rows of released relations replaced by a unit at their multiplier.
// A singular column is named by `dofs` (the matrix's).
std::shared_ptr<const SparseFactors> factorize_status_system(const CscMatrix& a,
                                                             const std::vector<UnilateralRelation>& relations,
                                                             const StatusFlags& flags, const DofNames& dofs = {},
                                                             Verbosity verbosity = Verbosity::Silent);

// Applies the status flips of one sweep; true when any flag changed.
bool update_status(const std::vector<UnilateralRelation>& relations, StatusFlags& flags, std::span<const double> x,
                   std::span<const double> b, double tol);

NodeField active_set_refactorize(ActiveSetState& state, const CscMatrix& a, std::span<const double> b,
                                 const Matrix& matrix, const UnilateralOptions& options, const CancelCheck& cancel);

// Null is the fallback signal.
std::optional<NodeField> active_set_schur(ActiveSetState& state, const CscMatrix& a, std::span<const double> b,
                                          const Matrix& matrix, const UnilateralOptions& options,
                                          const CancelCheck& cancel);

// Refuses a tol that is not finite or is negative ("solve_unilateral: tol = <v> must be finite" or
// "… must be zero or positive") before anything else.
NodeField solve_unilateral(const Matrix& matrix, const Model& model, const NodeField& rhs,
                           const UnilateralOptions& options, const CancelCheck& cancel);

}  // namespace pym
