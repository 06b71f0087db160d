/*
 * Computes the Jacobian of a cell, its measure and the physical shape derivatives from node
 * positions and reference derivatives. The free functions work on spans supplied by the caller,
 * while the sub-space methods at the end check the Gauss index, copy the cell's node positions
 * into a scratch buffer and then call them. Locks are held only during that copy, so the
 * arithmetic runs on private data. Measure and derivatives both start from the metric JᵀJ, which
 * is square even when J is not.
 */
#include "containers/finite_element_space/geometry.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "containers/finite_element_space/sub_space.hpp"
#include "atoms/coords.hpp"
#include "base/error.hpp"

namespace pym {

SmallMat small_matmul_tn(std::span<const double> a, std::span<const double> b, std::size_t m, std::size_t n,
                         std::size_t r) {
  PYM_ASSERT(m * n <= 9, "small_matmul_tn: result exceeds 3 × 3");
  SmallMat c{};
  // Aᵀ·B is the same sum over rows as the Jacobian, with A in the place of the positions and B in
  // that of the derivatives.
  jacobian_into(a, b, m, n, r, c);
  return c;
}

void jacobian_into(std::span<const double> x, std::span<const double> dn, std::size_t space_dim, std::size_t ref_dim,
                   std::size_t nodes_per_cell, std::span<double> j) {
  PYM_ASSERT(x.size() >= nodes_per_cell * space_dim && dn.size() >= nodes_per_cell * ref_dim &&
                 j.size() >= space_dim * ref_dim,
             "jacobian_into: buffer too short");
  for (std::size_t a = 0; a < space_dim; ++a) {
    for (std::size_t k = 0; k < ref_dim; ++k) {
      double s = 0.0;
      // A segment in 2-D with nodes (0, 0) and (4, 0) and derivatives -0.5 and 0.5 gives J = {2,
      // 0}: 0·(-0.5) + 4·0.5 in x, and 0 in y.
      for (std::size_t p = 0; p < nodes_per_cell; ++p) s += x[p * space_dim + a] * dn[p * ref_dim + k];
      j[a * ref_dim + k] = s;
    }
  }
}

SmallMat gram_matrix(std::span<const double> j, std::size_t space_dim, std::size_t ref_dim) {
  PYM_ASSERT(ref_dim <= 3 && j.size() >= space_dim * ref_dim, "gram_matrix: bad dimensions");
  SmallMat g{};
  for (std::size_t i = 0; i < ref_dim; ++i) {
    for (std::size_t k = 0; k < ref_dim; ++k) {
      double s = 0.0;
      for (std::size_t a = 0; a < space_dim; ++a) s += j[a * ref_dim + i] * j[a * ref_dim + k];
      g[i * ref_dim + k] = s;
    }
  }
  return g;
}


double det_small(std::span<const double> m, std::size_t n) {
  PYM_ASSERT(n >= 1 && n <= 3 && m.size() >= n * n, "det_small: only n ∈ {1,2,3} supported");
  if (n == 1) return det_fixed<1>(m.data());
  if (n == 2) return det_fixed<2>(m.data());
  return det_fixed<3>(m.data());
}

SmallMat inverse_small(std::span<const double> m, std::size_t n) {
  // Computed first because its assertion on n also covers the branches below, whose last one takes
  // everything other than 1 and 2 as size 3.
  const double d = det_small(m, n);
  SmallMat inv{};
  if (n == 1) inverse_fixed<1>(m.data(), d, inv.data());
  else if (n == 2) inverse_fixed<2>(m.data(), d, inv.data());
  else inverse_fixed<3>(m.data(), d, inv.data());
  return inv;
}

double jacobian_measure(std::span<const double> j, std::size_t space_dim, std::size_t ref_dim) {
  const SmallMat g = gram_matrix(j, space_dim, ref_dim);
  // For a segment with J = {3, 4}, G is 25 and the measure 5. For a square J this equals |det J|,
  // so the orientation of the cell is lost.
  const double d = det_small(g, ref_dim);
  // NaN > 0.0 is false, so without this line a non-finite coordinate would come out as a measure
  // of 0.
  if (std::isnan(d)) return d;
  return d > 0.0 ? std::sqrt(d) : 0.0;  // rounding below 0 gives 0
}

void physical_derivatives(std::span<const double> j, std::span<const double> dn, std::size_t space_dim,
                          std::size_t ref_dim, std::size_t nodes_per_cell, std::span<double> out) {
  PYM_ASSERT(dn.size() >= nodes_per_cell * ref_dim && out.size() >= nodes_per_cell * space_dim,
             "physical_derivatives: buffer too short");
  const SmallMat g = gram_matrix(j, space_dim, ref_dim);
  // The singularity test applies to G, whose entries are products of J's. G = diag(1, 1e-12) is
  // already refused, since its determinant does not exceed the bound 1e-12. Coincident nodes give
  // G = 0 and fail here, although jacobian_measure returns 0 for them.
  const SmallMat ginv = inverse_small(g, ref_dim);
  for (std::size_t a = 0; a < space_dim; ++a) {
    // Row a of P = J·G⁻¹.
    std::array<double, 3> p{};
    // With J = {2, 0}, G⁻¹ is 0.25 and P is 0.5 in x and 0 in y, so a reference derivative of -0.5
    // becomes -0.25 in x. Row a is computed once and reused for all nodes.
    for (std::size_t t = 0; t < ref_dim; ++t) {
      double s = 0.0;
      for (std::size_t l = 0; l < ref_dim; ++l) s += j[a * ref_dim + l] * ginv[l * ref_dim + t];
      p[t] = s;
    }
    // out must not overlap j or dn, because both are read again after the first component has been
    // written.
    for (std::size_t i = 0; i < nodes_per_cell; ++i) {
      double s = 0.0;
      for (std::size_t t = 0; t < ref_dim; ++t) s += p[t] * dn[i * ref_dim + t];
      out[i * space_dim + a] = s;
    }
  }
}

void gather_positions(const Coords& coords, std::span<const std::uint32_t> ids, std::span<double> out) {
  const std::size_t dim = coords.dim();
  PYM_ASSERT(out.size() >= ids.size() * dim, "gather_positions: buffer too short");
  for (std::size_t p = 0; p < ids.size(); ++p) {
    // dim comes from the registry, not from the caller, so out has to be sized for the dimension
    // of these Coords.
    const auto x = coords.position(ids[p]);
    for (std::size_t a = 0; a < dim; ++a) out[p * dim + a] = x[a];
  }
}

// ---- cell operations of a sub-space ---------------------------------------------------------

namespace {

// A buffer on the stack for the usual sizes, on the heap only for a space above 3-D. Left
// uninitialised: every user writes it whole before reading it.
template <std::size_t N>
class Scratch {
 public:
  explicit Scratch(std::size_t n) : n_(n) {
    if (n > N) heap_.resize(n);
  }
  // The view covers exactly n values, not N, so the size assertions of the routines it is passed
  // to test what was asked for. It is valid only while this object lives.
  std::span<double> span() { return n_ > N ? std::span<double>(heap_) : std::span<double>(fixed_, n_); }

 private:
  std::size_t n_;
  double fixed_[N];
  std::vector<double> heap_;
};

}  // namespace

void SubFiniteElementSpace::cell_positions(std::size_t cell, std::span<double> out) const {
  // The submesh and its Coords read once each, in rank order, without copying the Coords handle.
  const std::size_t npc = nodes_per_cell_;
  // Kept until the function returns, because conn is a view of the connectivity and is still used
  // in the last statement.
  auto s = r_.submesh.read();
  const auto conn = s->connectivity();
  // The connectivity is flat, with npc ids per cell: 8 ids at 4 per cell make 2 cells, and cell 1
  // uses ids 4 to 7. The check below keeps subspan within range.
  const std::size_t count = conn.size() / npc;
  if (cell >= count)
    fail("SubFiniteElementSpace: cell index " + std::to_string(cell) + " ≥ cell_count " + std::to_string(count));
  gather_positions(*s->coords().read(), conn.subspan(cell * npc, npc), out);
}

std::vector<double> SubFiniteElementSpace::jacobian(std::size_t cell, std::size_t g) const {
  // Checked before dn_at_g uses g and before any lock is taken.
  check_gauss(g);
  const std::size_t sd = r_.space_dim, rd = ref_dim_, npc = nodes_per_cell_;
  Scratch<kMaxCellPositions> x(npc * sd);
  cell_positions(cell, x.span());
  std::vector<double> j(sd * rd);
  jacobian_into(x.span(), dn_at_g(g), sd, rd, npc, j);
  return j;
}

double SubFiniteElementSpace::det_jacobian(std::size_t cell, std::size_t g) const {
  check_gauss(g);
  const std::size_t sd = r_.space_dim, rd = ref_dim_, npc = nodes_per_cell_;
  Scratch<kMaxCellPositions> x(npc * sd);
  cell_positions(cell, x.span());
  // Nine values cover a 3 × 3 Jacobian. A space of dimension 4 with 3 reference directions needs
  // 12 and goes to the heap.
  Scratch<9> j(sd * rd);
  jacobian_into(x.span(), dn_at_g(g), sd, rd, npc, j.span());
  return jacobian_measure(j.span(), sd, rd);
}

std::vector<double> SubFiniteElementSpace::dn_dx(std::size_t cell, std::size_t g) const {
  check_gauss(g);
  const std::size_t sd = r_.space_dim, rd = ref_dim_, npc = nodes_per_cell_;
  Scratch<kMaxCellPositions> x(npc * sd);
  cell_positions(cell, x.span());
  Scratch<9> j(sd * rd);
  // The same derivatives must serve both calls below, since J and the derivatives it transforms
  // belong to one Gauss point.
  const auto dn = dn_at_g(g);
  jacobian_into(x.span(), dn, sd, rd, npc, j.span());
  std::vector<double> out(npc * sd, 0.0);
  // Unlike det_jacobian, which returns 0 for a degenerate cell, this fails because the metric has
  // to be inverted.
  physical_derivatives(j.span(), dn, sd, rd, npc, out);
  return out;
}

}  // namespace pym
