/*
 * Validates the (primal, dual) pairs of an exchange term against the model it couples into, then
 * integrates the matrices and vectors of such a term over a cell. The order of the pairs is shared
 * by the coefficient check and the integration: entry j of the positions belongs to component j.
 * The integration loops do not test the range of the coefficients, so check_exchange_coefficients
 * has to run on them beforehand.
 */
#include "models/transfer.hpp"

#include <optional>

#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/parameter_check.hpp"
#include "models/queries.hpp"

namespace pym {
namespace {

// The names T and c give ["T", "c"]; an empty list gives [].
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

}  // namespace

std::vector<std::string> transfer_primals(std::span<const TransferPair> pairs) {
  std::vector<std::string> out;
  for (const TransferPair& p : pairs) out.push_back(p.first);
  return out;
}

std::vector<std::string> transfer_duals(std::span<const TransferPair> pairs) {
  std::vector<std::string> out;
  for (const TransferPair& p : pairs) out.push_back(p.second);
  return out;
}

// Each pair takes its nature from the first sub-model that pairs the primal with exactly that
// dual, and all pairs must agree on it.
PhysicsCategory resolve_transfer_pairs(std::string_view name, const Model& target,
                                       std::span<const TransferPair> pairs) {
  const std::string head(name);
  if (pairs.empty()) fail(head + ": nothing to transfer — give at least one (primal, dual) pair");
  std::optional<PhysicsCategory> common;
  for (const TransferPair& p : pairs) {
    std::optional<PhysicsCategory> nature;
    for (const SubModelHandle& h : target.subs()) {
      const auto sub = h.read();
      const std::optional<std::string> dual = model::dual_of(*sub, p.first);
      // A sub-model that has the primal but pairs it with another dual is passed over, since a
      // later one may still match.
      if (!dual || *dual != p.second) continue;
      const auto tags = sub->record().physics();
      PYM_ASSERT(!tags.empty(), "resolve_transfer_pairs: a sub-model without a nature");
      // Only the first nature of the matching sub-model counts.
      nature = tags[0];
      break;
    }
    if (!nature) {
      fail(head + ": the model it couples into assembles no `" + p.first + "` paired with `" + p.second +
           "` — its unknowns are " + quoted_list(model::primal_vars(target)) + ", paired with the rows " +
           quoted_list(model::dual_vars(target)));
    }
    if (common && *common != *nature) {
      fail(head + ": `(" + p.first + ", " + p.second + ")` belongs to a " +
           std::string(physics_category_word(*nature)) + " physics and the pairs before it to a " +
           std::string(physics_category_word(*common)) + " one — a term carries a single nature, build one per "
           "physics");
    }
    common = nature;
  }
  // Never empty here: there is at least one pair, and each pass either sets it or fails.
  return *common;
}

// Stops at the first bad value, point by point and then pair by pair, and reports it as h_
// followed by the primal, such as h_T. Zero is accepted.
void check_exchange_coefficients(std::string_view owner, std::span<const TransferPair> pairs, const CellGeometry& cell,
                                 const SubElementField& material, std::span<const std::uint32_t> positions) {
  PYM_ASSERT(positions.size() >= pairs.size(), "exchange coefficients: fewer positions than pairs");
  for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
    const std::span<const double> m = material.point_slice(cell.cell(), g);
    for (std::size_t j = 0; j < pairs.size(); ++j)
      if (!parameter_within(m[positions[j]], ParameterRange::NonNegative))
        fail_parameter(ParameterOwner{{}, owner}, "h_" + pairs[j].first, m[positions[j]], ParameterRange::NonNegative);
  }
}

// The coefficient and the weight both come from the row cell, so `material` must be indexed by the
// row's cells, and Gauss point g must mean the same point on both sides. A coefficient of 5, a
// factor of −1 and a weight of 0.5 give −2.5 for that component.
void accumulate_ntn_block(const CellGeometry& row, const CellGeometry& col, const SubElementField& material,
                          std::span<const std::uint32_t> positions, std::size_t components, double factor,
                          std::span<double> out) {
  PYM_ASSERT(positions.size() >= components, "accumulate_ntn_block: fewer positions than components");
  accumulate_nn(
      row, col, components,
      [&](std::size_t g, std::size_t j) {
        return material.point_slice(row.cell(), g)[positions[j]] * factor * row.integration_weight(g);
      },
      out);
}

// Adds shape value × product of the factors × weight to out[a·p + j]. Factors 3 and 2 with weight
// 0.5 give 3, so a node whose shape value is 0.25 receives 0.75.
void accumulate_n_vector(const CellGeometry& cell, std::span<const PointFactor> factors, std::size_t components,
                         std::span<double> out) {
  const std::size_t n = cell.nodes_per_cell(), p = components;
  PYM_ASSERT(out.size() >= n * p, "accumulate_n_vector: output shorter than nodes × components");
  double scratch[MAX_CELL_DOFS];
  for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
    const auto shape = cell.shape_values(g, scratch);
    const double w = cell.integration_weight(g);
    for (std::size_t j = 0; j < p; ++j) {
      // Without factors the product stays 1 and the shape functions alone are integrated.
      double x = 1.0;
      for (std::size_t f = 0; f < factors.size(); ++f) {
        const PointFactor& pf = factors[f];
        PYM_ASSERT(pf.zone != nullptr && pf.positions.size() > j, "accumulate_n_vector: a factor is not resolved");
        const double v = pf.zone->point_slice(cell.cell(), g)[pf.positions[j]];
        x = f == 0 ? v : x * v;
      }
      x *= w;
      // A zero contributes nothing, so the node loop is skipped; a NaN does not compare equal to
      // zero and still reaches the output.
      if (x == 0.0) continue;
      for (std::size_t a = 0; a < n; ++a) out[a * p + j] += shape[a] * x;
    }
  }
}

}  // namespace pym
