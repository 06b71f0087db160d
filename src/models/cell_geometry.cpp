/*
 * Computes the Jacobian data, shape gradients, integration weights and hoop terms of one cell, on
 * demand and point by point. Gradients and weights both go through metric(), which gathers the
 * node positions, runs the fold test once if one is active, and keeps J, G and det G of the last
 * point. The metric and the gradients remember their points separately, and a point with the same
 * reference derivatives reuses them. These caches are mutable members changed by const methods, so
 * even reading calls alter the context.
 */
#include "models/cell_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "containers/finite_element_space/geometry.hpp"

namespace pym {

// Compares the derivative tables exactly, value by value. The search stops at g itself at the
// latest, so a point with no earlier twin is its own class: if only points 1 and 3 of four agree,
// the result is 0, 1, 2, 1.
std::vector<std::uint32_t> derivative_classes(const GaussTables& tables) {
  std::vector<std::uint32_t> out(tables.dn.size());
  for (std::size_t g = 0; g < out.size(); ++g) {
    std::size_t first = 0;
    while (first < g && tables.dn[first] != tables.dn[g]) ++first;
    out[g] = static_cast<std::uint32_t>(first);
  }
  return out;
}

FoldCheck fold_check(ElementType type, std::size_t space_dim, std::size_t cell_count) {
  const std::size_t r = element_kind(type).dimension();
  // The determinant of J has a sign only when J is square, so a triangle is tested in 2-D but not
  // as a surface in 3-D. Segments in 1-D are left out by r >= 2, and may run in either direction.
  return FoldCheck{.type = type, .cell_count = cell_count, .active = r >= 2 && r == space_dim};
}

CellGeometry::CellGeometry(const GaussTables& tables, const Coords& coords,
                           std::span<const std::uint32_t> connectivity, std::size_t cell,
                           std::span<const std::uint32_t> classes, const FoldCheck* fold)
    : tables_(&tables),
      positions_(coords.active_positions()),
      connectivity_(connectivity),
      classes_(classes),
      fold_(fold != nullptr && fold->active ? fold : nullptr),
      named_(fold),
      cell_(cell),
      npc_(tables.nodes_per_cell),
      dim_(tables.space_dim) {
  PYM_ASSERT(dim_ == coords.dim(), "CellGeometry: the tables and the Coords disagree on the dimension");
  PYM_ASSERT(npc_ * dim_ <= MAX_CELL_DOFS, "CellGeometry: the cell exceeds MAX_CELL_DOFS");
  PYM_ASSERT((cell_ + 1) * npc_ <= connectivity_.size() || npc_ == 0, "CellGeometry: cell index out of range");
  PYM_ASSERT(classes_.empty() || classes_.size() == tables.dn.size(), "CellGeometry: classes of other tables");
  // With more reference than space dimensions G = JᵀJ would be singular, and with_dims has no case
  // for it.
  if (dim_ > 3 || tables.ref_dim > dim_)
    fail("CellGeometry: a cell of reference dimension " + std::to_string(tables.ref_dim) + " in " +
         std::to_string(dim_) + "-D has a Jacobian past the 3 × 3 a kernel holds");
}

std::span<const double> CellGeometry::node_position(std::size_t i) const {
  PYM_ASSERT(i < npc_, "CellGeometry::node_position: local node out of range");
  // The connectivity is flat: in a submesh of three-node cells, local node 1 of cell 2 is entry 7,
  // and if that holds node 10 its 2-D coordinates start at position 20.
  const std::size_t at = std::size_t{connectivity_[cell_ * npc_ + i]} * dim_;
  PYM_ASSERT(at + dim_ <= positions_.size(), "CellGeometry::node_position: node outside the configuration");
  return positions_.subspan(at, dim_);
}

std::span<const double> CellGeometry::shape_values(std::size_t g, std::span<double> scratch) const {
  PYM_ASSERT(g < tables_->n.size(), "CellGeometry::shape_values: Gauss point out of range");
  if (tables_->field_n.empty()) return tables_->n[g];
  const std::vector<double>& h = tables_->field_n[g];
  PYM_ASSERT(h.size() <= MAX_CELL_DOFS && scratch.size() >= h.size(),
             "CellGeometry::shape_values: HERMITE3 values exceed the scratch");
  const double half = half_length();
  // Odd entries are the slope functions, tabulated on the reference segment. On a cell of length 4
  // the factor is 2, so a tabulated slope value of 0.25 becomes 0.5.
  for (std::size_t k = 0; k < h.size(); ++k) scratch[k] = (k % 2 == 1) ? h[k] * half : h[k];
  return scratch.first(h.size());
}

double CellGeometry::half_length() const {
  PYM_ASSERT(npc_ >= 2, "CellGeometry::half_length: a cell of fewer than two nodes");
  const auto x0 = node_position(0);
  const auto x1 = node_position(1);
  // Keeping the sign lets a segment numbered backwards, from 3 to 1, give −1 and so flip its slope
  // functions.
  if (dim_ == 1) return (x1[0] - x0[0]) * 0.5;
  double s = 0.0;
  for (std::size_t k = 0; k < dim_; ++k) {
    const double d = x1[k] - x0[k];
    s += d * d;
  }
  return 0.5 * std::sqrt(s);
}

void CellGeometry::load_node_coords() const {
  if (loaded_) return;
  for (std::size_t k = 0; k < npc_; ++k) {
    const auto x = node_position(k);
    for (std::size_t a = 0; a < dim_; ++a) nodes_[k * dim_ + a] = x[a];
  }
  loaded_ = true;
}

double CellGeometry::radius_at(std::size_t g) const {
  PYM_ASSERT(g < tables_->n.size(), "CellGeometry::radius_at: Gauss point out of range");
  load_node_coords();
  const std::vector<double>& n = tables_->n[g];
  double r = 0.0;
  for (std::size_t k = 0; k < npc_; ++k) r += n[k] * nodes_[k * dim_];
  return r;
}

HoopSample CellGeometry::hoop_sample(std::size_t g) const {
  // The search for a point on the axis covers the whole cell and runs at the first call; later
  // calls reuse its verdict, whichever point they ask for.
  if (hoop_mean_ == 0) {
    load_node_coords();
    double largest = 0.0;
    for (std::size_t k = 0; k < npc_; ++k) largest = std::max(largest, std::abs(nodes_[k * dim_]));
    const std::size_t n_g = tables_->n_gauss;
    bool on_axis = false;
    // The tolerance scales with the cell: with a largest node radius of 2, a point within 2e-10 of
    // the axis counts as on it. The comparison includes equality, so a cell lying wholly on the
    // axis qualifies too.
    for (std::size_t p = 0; p < n_g && !on_axis; ++p) on_axis = std::abs(radius_at(p)) <= kAxisTolerance * largest;
    hoop_mean_ = 1;
    if (on_axis) {
      PYM_ASSERT(npc_ <= MAX_CELL_DOFS, "CellGeometry::hoop_sample: too many nodes");
      double total = 0.0;
      for (std::size_t p = 0; p < n_g; ++p) total += tables_->w[p];
      std::fill_n(hoop_n_, npc_, 0.0);
      // Dividing by the total makes the weights sum to one, so the mean functions still sum to one
      // when those of each point do.
      for (std::size_t p = 0; p < n_g; ++p)
        for (std::size_t k = 0; k < npc_; ++k) hoop_n_[k] += tables_->w[p] / total * tables_->n[p][k];
      hoop_r_ = 0.0;
      // The radius must come from the same mean functions as u_r, or the ratio would no longer be
      // exactly c for u_r = c·r.
      for (std::size_t k = 0; k < npc_; ++k) hoop_r_ += hoop_n_[k] * nodes_[k * dim_];
      hoop_mean_ = 2;
    }
  }
  // The span points into this context, so it must not outlive it.
  if (hoop_mean_ == 2) return {std::span<const double>(hoop_n_, npc_), hoop_r_};
  return {tables_->n[g], radius_at(g)};
}

namespace {

// J[a·R + k] = Σ_p X[p·D + a]·dN[p·R + k], summed in node order (as jacobian_into does). N, when
// not 0, is the node count fixed when compiling (npc equals it).
template <std::size_t D, std::size_t R, std::size_t N = 0>
void jacobian_fixed(const double* x, const double* dn, std::size_t npc, double* j) {
  // Turns the loop bound into a constant the compiler can unroll. A caller passing any other npc
  // would get a sum over N nodes without warning.
  if constexpr (N != 0) npc = N;
  for (std::size_t a = 0; a < D; ++a) {
    for (std::size_t k = 0; k < R; ++k) {
      double s = 0.0;
      for (std::size_t p = 0; p < npc; ++p) s += x[p * D + a] * dn[p * R + k];
      j[a * R + k] = s;
    }
  }
}

// out[i·D + a] = Σ_t B[a][t]·dN[i·R + t], B = J·G⁻¹.
template <std::size_t D, std::size_t R, std::size_t N = 0>
void gradients_fixed(const double* j, const double* ginv, const double* dn, std::size_t npc, double* out) {
  if constexpr (N != 0) npc = N;
  // B does not depend on the node, so it is formed once. For a square J it equals the inverse
  // transpose of J; for a surface or a line it gives the gradient within the tangent space.
  double b[D][R];
  for (std::size_t a = 0; a < D; ++a) {
    for (std::size_t t = 0; t < R; ++t) {
      double s = 0.0;
      for (std::size_t l = 0; l < R; ++l) s += j[a * R + l] * ginv[l * R + t];
      b[a][t] = s;
    }
  }
  for (std::size_t i = 0; i < npc; ++i) {
    for (std::size_t a = 0; a < D; ++a) {
      double s = 0.0;
      for (std::size_t t = 0; t < R; ++t) s += b[a][t] * dn[i * R + t];
      out[i * D + a] = s;
    }
  }
}

// G = JᵀJ, G[i·R + k] = Σ_a J[a·R + i]·J[a·R + k] in order (as gram_matrix does).
template <std::size_t D, std::size_t R>
void gram_fixed(const double* j, double* g) {
  for (std::size_t i = 0; i < R; ++i) {
    for (std::size_t k = 0; k < R; ++k) {
      double s = 0.0;
      for (std::size_t a = 0; a < D; ++a) s += j[a * R + i] * j[a * R + k];
      g[i * R + k] = s;
    }
  }
}

// f.template operator()<D, R>() for the dimensions of a cell (D, R ≤ 3).
template <class F>
void with_dims(std::size_t d, std::size_t r, F&& f) {
  // Since r is at most 3, d·4 + r is different for each pair: a surface in 3-D gives 14.
  switch (d * 4 + r) {
    case 5: return f.template operator()<1, 1>();
    case 9: return f.template operator()<2, 1>();
    case 10: return f.template operator()<2, 2>();
    case 13: return f.template operator()<3, 1>();
    case 14: return f.template operator()<3, 2>();
    case 15: return f.template operator()<3, 3>();
  }
  panic("CellGeometry: a cell of reference dimension " + std::to_string(r) + " in " + std::to_string(d) + "-D");
}

std::string text_of_cell(std::size_t cell, std::span<const std::uint32_t> ids, const FoldCheck* fold) {
  std::string text = "cell " + std::to_string(cell) + " (nodes ";
  bool first = true;
  for (std::uint32_t id : ids) {
    text += (first ? "" : ", ") + std::to_string(id);
    first = false;
  }
  text += ")";
  if (fold != nullptr) {
    text += " of a " + std::string(element_type_name(fold->type)) + " submesh of " +
            std::to_string(fold->cell_count) + " cell(s)";
  }
  return text;
}

}  // namespace

std::string CellGeometry::cell_text() const { return text_of_cell(cell_, node_ids(), fold_); }

void CellGeometry::fail_folded(const std::string& how) const {
  // A NaN or infinite coordinate spoils the determinant as well, so it is reported first as the
  // real cause; the folded message follows when the coordinates are finite.
  check_finite_nodes();
  fail("folded cell: the Jacobian determinant of " + text_of_cell(cell_, node_ids(), named_) + " " + how);
}

void CellGeometry::check_finite_nodes() const {
  for (std::size_t k = 0; k < npc_; ++k) {
    const auto x = node_position(k);
    if (std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); })) continue;
    std::string at;
    for (double v : x) at += (at.empty() ? "" : ", ") + format_number(v);
    fail(cell_text() + ": node " + std::to_string(node_ids()[k]) + " has a non-finite coordinate (" + at + ")");
  }
}

void CellGeometry::check_fold() const {
  fold_checked_ = true;
  const std::size_t r = tables_->ref_dim, n_g = tables_->dn.size();
  PYM_ASSERT(r == dim_ && (r == 2 || r == 3), "CellGeometry: a fold check of other cells");
  load_node_coords();
  const bool keep = n_g <= kKeptPoints;
  const auto run = [&]<std::size_t R>() {
    double local[R * R];
    double sign = 0.0;  // the sign at the Gauss points
    for (std::size_t g = 0; g < n_g; ++g) {
      // Slots are R × R values apart, which matches the D × R step metric() reads with, because an
      // active check implies D = R.
      double* j = keep ? kept_j_ + g * R * R : local;
      if (g > 0 && same_derivatives(g - 1, g)) {
        // Every slot has to be filled, as metric() reads the one of the point it is asked for. The
        // determinant is not tested again, since the same J has just passed.
        if (keep) std::copy_n(j - R * R, R * R, j);
        continue;
      }
      if (npc_ == R + 1) {
        jacobian_fixed<R, R, R + 1>(nodes_, tables_->dn[g].data(), npc_, j);
      } else {
        jacobian_fixed<R, R>(nodes_, tables_->dn[g].data(), npc_, j);
      }
      const double det = det_fixed<R>(j);
      // |det J| cannot exceed the product of the column lengths, so their ratio lies between 0 and
      // 1 and does not depend on the cell's size. Working with squares avoids the roots.
      double lengths2 = 1.0;  // the product of the squared column lengths
      for (std::size_t t = 0; t < R; ++t) {
        double s = 0.0;
        for (std::size_t a = 0; a < R; ++a) s += j[a * R + t] * j[a * R + t];
        lengths2 *= s;
      }
      // Written as a negated comparison so that a NaN determinant is refused too. Columns (1, 0)
      // and (1, 1e-11) give det² = 1e-22 against a bound near 1e-20, and the cell is refused.
      if (!(det * det > kFoldTolerance * kFoldTolerance * lengths2))
        fail_folded("vanishes at Gauss point " + std::to_string(g));
      // Zero can mean "not set yet" because a determinant that got this far is not zero.
      // Determinants of −2 and −3 pass, −2 and 3 do not.
      if (sign == 0.0) sign = det;
      if ((det > 0.0) != (sign > 0.0)) fail_folded("takes both signs");
    }
    j_kept_ = keep;
  };
  if (r == 2) {
    run.template operator()<2>();
  } else {
    run.template operator()<3>();
  }
}

void CellGeometry::metric(std::size_t g) const {
  if (metric_g_ == g) return;
  PYM_ASSERT(g < tables_->dn.size(), "CellGeometry: Gauss point out of range");
  // Must come before the Jacobian is formed: this test is what fills kept_j_ and sets j_kept_.
  if (fold_ != nullptr && !fold_checked_) check_fold();
  // Reference derivatives equal to those of the last point (linear simplices) give the same J.
  if (metric_g_ < tables_->dn.size() && same_derivatives(metric_g_, g)) {
    metric_g_ = g;
    return;
  }
  const std::size_t r = tables_->ref_dim;
  PYM_ASSERT(r >= 1 && r <= 3, "det_small: only n ∈ {1,2,3} supported");
  load_node_coords();
  const double* dn = tables_->dn[g].data();
  with_dims(dim_, r, [&]<std::size_t D, std::size_t R>() {
    if (j_kept_) {
      std::copy_n(kept_j_ + g * D * R, D * R, j_);
    } else if (npc_ == R + 1) {
      jacobian_fixed<D, R, R + 1>(nodes_, dn, npc_, j_);
    } else {
      jacobian_fixed<D, R>(nodes_, dn, npc_, j_);
    }
    gram_fixed<D, R>(j_, gram_);
    det_ = det_fixed<R>(gram_);
  });
  // For a square J the root is |det J|: J = diag(2, 3) gives det G = 36 and a root of 6. Otherwise
  // it is the length or area scale of the map. Clamping absorbs a slightly negative det G left by
  // round-off on a flat cell.
  root_ = std::sqrt(std::max(det_, 0.0));  // NaN stays NaN
  metric_g_ = g;
}

void CellGeometry::compute_gradients(std::size_t g, std::span<double> out) const {
  PYM_ASSERT(out.size() >= npc_ * dim_, "CellGeometry::shape_gradients: output too short");
  // Needed even when the gradients turn out to be cached, since it runs the fold test and moves
  // the metric to g, which integration_weight relies on.
  metric(g);
  const std::size_t count = npc_ * dim_;
  // Reference derivatives equal to those of the last point give the same gradients.
  if (gradients_g_ < tables_->dn.size() && same_derivatives(gradients_g_, g)) {
    std::copy(gradients_, gradients_ + count, out.data());
    return;
  }
  const std::size_t r = tables_->ref_dim;
  const double* dn = tables_->dn[g].data();
  with_dims(dim_, r, [&]<std::size_t D, std::size_t R>() {
    double ginv[R * R];
    // Names the faulty node before the inversion can fail with a less telling message. If the
    // coordinates are finite, as after an overflow, the inversion goes ahead.
    if (!std::isfinite(det_)) check_finite_nodes();
    if (fold_ == nullptr) {
      inverse_fixed<R>(gram_, det_, ginv);
    } else {
      // A cell too flat to invert its metric, though not folded, is named as a flat one.
      try {
        inverse_fixed<R>(gram_, det_, ginv);
      } catch (const Error&) {
        fail_folded("vanishes at Gauss point " + std::to_string(g));
      }
    }
    if (npc_ == R + 1) {
      gradients_fixed<D, R, R + 1>(j_, ginv, dn, npc_, out.data());
    } else {
      gradients_fixed<D, R>(j_, ginv, dn, npc_, out.data());
    }
  });
  if (count <= MAX_CELL_DOFS) {
    // Saved after the computation has succeeded, so a failing cell does not leave its point marked
    // as cached.
    std::copy(out.data(), out.data() + count, gradients_);
    gradients_g_ = g;
  }
}

double CellGeometry::weight_at(std::size_t g) const {
  metric(g);
  double w = root_ * tables_->w[g];
  // The radius is that of the point itself, even in a cell where hoop_sample uses the mean. A root
  // of 6, a rule weight of 0.5 and a radius of 2 give 3 · 4π, about 37.7.
  if (tables_->axisymmetric) w *= kTwoPi * radius_at(g);
  return w;
}

}  // namespace pym
