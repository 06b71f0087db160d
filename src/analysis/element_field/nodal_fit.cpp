/*
 * Turns the Gauss values of one cell into nodal values by a least-squares fit whose matrices are
 * built once per zone. The lookup finds the zone of a submesh, reads its sub-space, factors M with
 * row exchanges and hands the factors, the row order and B to a NodalFit. After that, apply only
 * multiplies and substitutes, cell after cell. Callers test outcome() before apply, since the
 * other two outcomes hold no operator and trip its assertion.
 */
#include "analysis/element_field/nodal_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace pym::element_field {

NodalFit NodalFit::no_fit(SubElementFieldHandle zone) {
  NodalFit f(Outcome::NoFit);
  f.zone_ = std::move(zone);
  return f;
}

void NodalFit::apply(std::span<const double> gauss_values, std::span<double> nodal) const {
  PYM_ASSERT(outcome_ == Outcome::Fit, "NodalFit::apply: no operator");
  PYM_ASSERT(gauss_values.size() >= gauss_ && nodal.size() >= nodes_, "NodalFit::apply: buffer too small");
  const std::size_t n = nodes_;
  // The fixed size is enough because nodal_fit_for_zone asserts n <= kMaxNodesPerCell before it
  // builds a Fit.
  std::array<double, kMaxNodesPerCell> y{};
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t g = 0; g < gauss_; ++g) s += b_[i * gauss_ + g] * gauss_values[g];
    y[i] = s;
  }
  // L z = P y, then U u = z.
  std::array<double, kMaxNodesPerCell> z{};
  for (std::size_t i = 0; i < n; ++i) {
    // order_[i] is the original row of M that now sits at position i: with order_ = {1, 0}, z[0]
    // starts from y[1]. L has an implied unit diagonal, so this sweep divides by nothing.
    double s = y[order_[i]];
    for (std::size_t j = 0; j < i; ++j) s -= lu_[i * n + j] * z[j];
    z[i] = s;
  }
  // The test comes before the decrement, so the unsigned index runs from n - 1 to 0 without
  // wrapping. Entries nodal[j] with j > i are already final when row i reads them.
  for (std::size_t i = n; i-- > 0;) {
    double s = z[i];
    for (std::size_t j = i + 1; j < n; ++j) s -= lu_[i * n + j] * nodal[j];
    nodal[i] = s / lu_[i * n + i];
  }
}

std::optional<SubElementFieldHandle> zone_on_submesh(std::span<const SubElementFieldHandle> zones,
                                                     const SubMeshHandle& submesh) {
  for (const auto& h : zones) {
    if (SubElementField::submesh_of(h).same(submesh)) return h;
  }
  return std::nullopt;
}

NodalFit nodal_fit_operator(const NodeField&, const SubMeshHandle&) { return NodalFit::not_element_field(); }

NodalFit nodal_fit_operator(const ElementField& field, const SubMeshHandle& submesh) {
  auto zone = zone_on_submesh(field.subs(), submesh);
  if (!zone) {
    fail("no ElementField zone lives on " + submesh.text() + " — the field's FE space does not cover this (sub)mesh");
  }
  // Taken in its own statement: inside the call, argument order is unspecified and the zone could
  // already be moved from.
  const SubSpaceHandle support = SubElementField::support_of(*zone);
  return nodal_fit_for_zone(std::move(*zone), support);
}

NodalFit nodal_fit_for_zone(SubElementFieldHandle zone, const SubSpaceHandle& support) {
  const auto s = support.read();
  const std::size_t n = s->nodes_per_cell();
  const std::size_t ng = s->gauss_count();
  PYM_ASSERT(n <= static_cast<std::size_t>(kMaxNodesPerCell), "nodal_fit_operator: too many nodes per cell");
  // M is a sum of ng rank-one terms, so fewer points than nodes cannot give full rank: 1 point for
  // 3 nodes gives rank 1.
  if (ng < n) return NodalFit::no_fit(std::move(zone));

  const auto shape = s->n_table();  // ng rows of n values
  const auto w = s->gauss_weights();
  std::vector<double> b(n * ng, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t g = 0; g < ng; ++g) b[i * ng + g] = w[g] * shape[g * n + i];
  }
  std::vector<double> m(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (std::size_t g = 0; g < ng; ++g) sum += b[i * ng + g] * shape[g * n + j];
      m[i * n + j] = sum;
    }
  }

  // LU with partial pivoting; a pivot that is zero relative to M leaves no fit (a rank-deficient
  // Gauss layout would otherwise give huge values).
  double largest = 0.0;
  for (double v : m) largest = std::max(largest, std::fabs(v));
  // Scaling by the largest entry makes the test independent of the size of the weights: 4.0 gives
  // a threshold of 4e-12.
  const double tiny = 1e-12 * largest;
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    for (std::size_t i = k + 1; i < n; ++i) {
      if (std::fabs(m[i * n + k]) > std::fabs(m[p * n + k])) p = i;
    }
    if (p != k) {
      // Whole rows are exchanged, including the multipliers already stored left of column k, so
      // that L keeps matching the row order.
      for (std::size_t j = 0; j < n; ++j) std::swap(m[k * n + j], m[p * n + j]);
      std::swap(order[k], order[p]);
    }
    const double pivot = m[k * n + k];
    // Written as a negated comparison so that a NaN pivot is rejected too, as is a zero pivot when
    // M is entirely zero.
    if (!(std::fabs(pivot) > tiny)) return NodalFit::no_fit(std::move(zone));
    for (std::size_t i = k + 1; i < n; ++i) {
      const double l = m[i * n + k] / pivot;
      m[i * n + k] = l;
      for (std::size_t j = k + 1; j < n; ++j) m[i * n + j] -= l * m[k * n + j];
    }
  }

  NodalFit fit(NodalFit::Outcome::Fit);
  fit.zone_ = std::move(zone);
  fit.nodes_ = n;
  fit.gauss_ = ng;
  fit.lu_ = std::move(m);
  fit.order_ = std::move(order);
  fit.b_ = std::move(b);
  return fit;
}

}  // namespace pym::element_field
