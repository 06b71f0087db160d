// CellGeometry: the per-cell context every element kernel receives.
//
// A driver makes one context per cell and per space of the block. The context borrows the
// space's Gauss tables, the Coords and the submesh connectivity, all held under read locks by
// the driver for the whole loop; it owns only a fixed buffer for the cell's node positions,
// gathered once, when a Jacobian is first needed. A context is used by one worker thread.
//
// Gradients are those of the geometric (element kind) shape functions, node-major, `dim` values
// per node. Everything goes through the metric G = JᵀJ, so cells of lower dimension than the
// space work like square ones. Nothing here allocates.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "atoms/coords.hpp"

namespace pym {

// Cells at or below this length (or squared length, or Jacobian determinant) are degenerate.
inline constexpr double kZeroLength = 2.220446049250313e-16;

// A Gauss point whose radius is at most this fraction of the largest node radius of its cell lies
// on the axis of revolution: round-off of r = 0 (an axis node at cos(π/2)) included.
inline constexpr double kAxisTolerance = 1e-10;

// What the hoop terms u_r/r read at a point: u_r = Σ N_k u_k through `shape_values`, over `radius`.
struct HoopSample {
  std::span<const double> shape_values;
  double radius = 0.0;
};

// For each Gauss point of `tables`, the first point with the same reference derivatives (all
// points of a linear simplex share them).
std::vector<std::uint32_t> derivative_classes(const GaussTables& tables);

// The test that refuses folded cells of one submesh, for cells as wide as their space (areas in
// 2-D, volumes in 3-D). It looks where the integration looks: the Jacobian determinant must keep
// one sign over the Gauss points and must not vanish at one. Either hand is accepted, and so is a
// determinant of the other sign at a corner only (a distorted hexahedron, a quadrangle collapsed
// into a triangle). "Vanishes" is relative: |det J| at most kFoldTolerance times the product of
// J's column lengths at that point.
inline constexpr double kFoldTolerance = 1e-10;
struct FoldCheck {
  ElementType type = ElementType::POI1;
  std::size_t cell_count = 0;  // of the submesh, for the message
  bool active = false;         // the cells are as wide as the space
};
FoldCheck fold_check(ElementType type, std::size_t space_dim, std::size_t cell_count);

namespace detail {
// N, when not 0, is the node count fixed when compiling (n equals it): linear simplices.
template <std::size_t D, std::size_t N = 0>
void add_gradient_products(const double* grad, std::size_t n, double w, double* out) {
  if constexpr (N != 0) n = N;
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = 0; q < n; ++q) {
      double s = 0.0;
      for (std::size_t l = 0; l < D; ++l) s += grad[p * D + l] * grad[q * D + l];
      out[p * n + q] += w * s;
    }
  }
}
}  // namespace detail

// out[p·n + q] += w·(∇N_p·∇N_q) for every pair of the n nodes, the products summed over the d
// components in order (gradients node-major, d per node).
inline void add_gradient_products(const double* grad, std::size_t n, std::size_t d, double w, double* out) {
  if (n == d + 1) {
    switch (d) {
      case 2: return detail::add_gradient_products<2, 3>(grad, n, w, out);
      case 3: return detail::add_gradient_products<3, 4>(grad, n, w, out);
    }
  }
  switch (d) {
    case 1: return detail::add_gradient_products<1>(grad, n, w, out);
    case 2: return detail::add_gradient_products<2>(grad, n, w, out);
    case 3: return detail::add_gradient_products<3>(grad, n, w, out);
  }
  // The cell geometry refuses any other dimension before gradients exist.
  PYM_ASSERT(false, "add_gradient_products: dimension must be 1, 2 or 3");
}

class CellGeometry {
 public:
  // 2π of the ring integral dΩ = 2πr |J| dξ.
  static constexpr double kTwoPi = 6.283185307179586;

  // `classes`, when given, is derivative_classes(tables): it spares comparing derivative tables.
  // `fold`, when given and active, is checked the first time a Jacobian is needed: a folded cell
  // fails there with "folded cell: the Jacobian determinant of cell <c> (nodes …) of a <TYPE>
  // submesh of <n> cell(s) takes both signs" (or "… vanishes at Gauss point <g>"). With it, a
  // cell whose gradients fail (a metric too flat to invert) fails with that second message too.
  // A cell with a non-finite node coordinate fails, where its Jacobian would, with "cell <c>
  // (nodes …)[ of a <TYPE> submesh of <n> cell(s)]: node <id> has a non-finite coordinate (…)".
  CellGeometry(const GaussTables& tables, const Coords& coords, std::span<const std::uint32_t> connectivity,
               std::size_t cell, std::span<const std::uint32_t> classes = {}, const FoldCheck* fold = nullptr);

  const GaussTables& tables() const { return *tables_; }
  std::size_t cell() const { return cell_; }
  std::size_t nodes_per_cell() const { return npc_; }
  std::size_t n_gauss() const { return tables_->n_gauss; }
  std::size_t dim() const { return dim_; }
  bool axisymmetric() const { return tables_->axisymmetric; }
  // The node ids of the cell, in the kind's own order.
  std::span<const std::uint32_t> node_ids() const { return connectivity_.subspan(cell_ * npc_, npc_); }

  // The coordinates of local node i in the active configuration, read in place.
  std::span<const double> node_position(std::size_t i) const;
  // N at g: a view into the tables, or on HERMITE3 the field values with the slope functions
  // scaled by half_length(), copied into `scratch` (at least 96 values).
  std::span<const double> shape_values(std::size_t g, std::span<double> scratch) const;
  // Half the distance between the first two nodes; signed (x₁ − x₀)/2 in 1-D.
  double half_length() const;
  // Gathers the node positions once.
  void load_node_coords() const;
  // Σ N_k(g) x_k[0]: the radius in the axisymmetric frame.
  double radius_at(std::size_t g) const;
  // The hoop terms at g: N(g) and radius_at(g), unless a Gauss point of the cell lies on the axis
  // (kAxisTolerance); such a cell reads, at every point, the mean of N and of the radius over its
  // points by the rule's weights (a TRI3's centroid). u_r/r stays finite there, equals c for
  // u_r = c·r, and is the same at every point of a TRI3 whose u_r vanishes on the axis, as the
  // continuum's does; a radial displacement of the axis nodes is resisted as inside a TRI3
  // REDUCED cell, not let free by the zero weight of the point on the axis.
  HoopSample hoop_sample(std::size_t g) const;
  // ∂N_k/∂x_l at out[k·dim + l]; a degenerate cell fails with "inverse_small: singular matrix"
  // (the folded-cell message under a fold check) and leaves `out` unchanged.
  void shape_gradients(std::size_t g, std::span<double> out) const {
    const std::size_t count = npc_ * dim_;
    if (!classes_.empty() && g < classes_.size() && gradients_g_ < classes_.size() &&
        classes_[gradients_g_] == classes_[g] && out.size() >= count &&
        (metric_g_ == g || (metric_g_ < classes_.size() && classes_[metric_g_] == classes_[g]))) {
      // The reference derivatives of the last point: its metric and gradients.
      metric_g_ = g;
      if (count == 12) {  // a tetrahedron's: a copy of fixed length
        std::copy_n(gradients_, 12, out.data());
      } else {
        std::copy(gradients_, gradients_ + count, out.data());
      }
      return;
    }
    compute_gradients(g, out);
  }
  // √max(det G, 0)·w(g), times 2πr in the axisymmetric frame; 0 for a degenerate cell (unless
  // the fold check refuses it), NaN for a NaN det G.
  double integration_weight(std::size_t g) const {
    if (metric_g_ == g && !tables_->axisymmetric) return root_ * tables_->w[g];
    return weight_at(g);
  }
  // Whether the node positions have been gathered.
  bool node_coords_loaded() const { return loaded_; }
  // "cell <c> (nodes …)", with the submesh under a fold check.
  std::string cell_text() const;
  // Refuses the cell as the fold check does, for a kernel that measures the determinant itself (a
  // shell in its own plane): "folded cell: the Jacobian determinant of cell <c> (nodes …)[ of a
  // <TYPE> submesh of <n> cell(s)] <how>", the submesh named when a FoldCheck was given, active or not.
  [[noreturn]] void fail_folded(const std::string& how) const;

 private:
  // J, G = JᵀJ and det G at g, kept for the last g asked.
  void metric(std::size_t g) const;
  // The fold test of the constructor's FoldCheck, once.
  void check_fold() const;
  // Fails naming the first node of the cell with a non-finite coordinate, if any.
  void check_finite_nodes() const;
  void compute_gradients(std::size_t g, std::span<double> out) const;
  double weight_at(std::size_t g) const;
  bool same_derivatives(std::size_t a, std::size_t b) const {
    return classes_.empty() ? tables_->dn[a] == tables_->dn[b] : classes_[a] == classes_[b];
  }

  const GaussTables* tables_;
  std::span<const double> positions_;  // the active configuration
  std::span<const std::uint32_t> connectivity_;
  std::span<const std::uint32_t> classes_;
  const FoldCheck* fold_;
  const FoldCheck* named_;  // the FoldCheck given, active or not: the submesh fail_folded names
  std::size_t cell_;
  std::size_t npc_;
  std::size_t dim_;
  mutable bool loaded_ = false;
  mutable bool fold_checked_ = false;
  mutable std::size_t metric_g_ = static_cast<std::size_t>(-1);
  mutable double j_[9];
  // J at every Gauss point, kept by the fold test for the metric (when they fit).
  static constexpr std::size_t kKeptPoints = 27;
  mutable bool j_kept_ = false;
  mutable double kept_j_[kKeptPoints * 9];
  mutable double gram_[9];
  mutable double det_ = 0.0;
  mutable double root_ = 0.0;  // √max(det G, 0)
  mutable double nodes_[MAX_CELL_DOFS];
  mutable std::size_t gradients_g_ = static_cast<std::size_t>(-1);  // the point gradients_ was computed at
  mutable double gradients_[MAX_CELL_DOFS];
  // hoop_sample's cell mean: 0 not looked for yet, 1 none (no point on the axis), 2 hoop_n_/hoop_r_.
  mutable int hoop_mean_ = 0;
  mutable double hoop_n_[MAX_CELL_DOFS];
  mutable double hoop_r_ = 0.0;
};

}  // namespace pym
