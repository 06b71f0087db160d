/*
 * Finds, for each query point, the first candidate host cell that accepts it. locate_points copies
 * the cells and registers them in a bucket grid, then handles the points in parallel: a point's
 * bucket supplies the candidates, a widened box test drops the distant ones, and try_cell inverts
 * the cell's mapping for the rest. The grid and the box test use the same margin formula, so the
 * two must change together. The copy and the grid are complete before the parallel phase, which
 * only reads them and writes one result slot per point.
 */
#include "meshing/geom/locate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"

namespace pym {
namespace {

// Cap per axis: a 3-D grid has at most 128³ = 2,097,152 buckets, however many cells the host has.
constexpr std::size_t kMaxBuckets = 128;
constexpr int kMaxIterations = 40;

// Per-axis margin of a cell's box in the grid and in the box test.
double margin(double lo, double hi) { return 0.1 * std::fabs(hi - lo) + 1e-12; }

// The Gauss-Newton inverse mapping of x in cell k; the location when the cell accepts x.
std::optional<PointLocation> try_cell(const HostCells& host, std::size_t k, std::span<const double> x, double tol) {
  const std::size_t dim = host.dim;
  const ElementKind& kind = element_kind(host.types[k]);
  const std::size_t n = kind.node_count();
  const std::size_t rd = kind.dimension();
  const auto pos = host.cell_positions(k);
  double xi[kMaxDim] = {};
  const auto centroid = kind.reference_centroid();
  std::copy(centroid.begin(), centroid.end(), xi);
  double shape[kMaxCellNodes];
  double deriv[kMaxCellNodes * kMaxDim];
  double residual[kMaxDim];
  double jac[kMaxDim * kMaxDim];
  double step[kMaxDim];
  const std::span<double> xi_span(xi, rd);
  // Besides the residual this leaves the shape values at the current xi in `shape`, from where the
  // returned location copies them.
  auto evaluate_residual = [&] {
    kind.shape_values_into(xi_span, std::span<double>(shape, n));
    for (std::size_t i = 0; i < dim; ++i) {
      double s = 0.0;
      for (std::size_t a = 0; a < n; ++a) s += shape[a] * pos[a * dim + i];
      residual[i] = x[i] - s;
    }
  };
  for (int it = 0; it < kMaxIterations; ++it) {
    evaluate_residual();
    kind.shape_derivatives_into(xi_span, std::span<double>(deriv, n * rd));
    for (std::size_t i = 0; i < dim; ++i)
      for (std::size_t c = 0; c < rd; ++c) {
        double s = 0.0;
        for (std::size_t a = 0; a < n; ++a) s += pos[a * dim + i] * deriv[a * rd + c];
        jac[i * rd + c] = s;
      }
    // With rd < dim the system is overdetermined and the step only brings the mapped point as near
    // to x as it can; the residual test after the loop decides. A vanishing pivot yields a zero
    // step, which ends the loop.
    least_squares_solve(std::span<const double>(jac, dim * rd), dim, rd, std::span<const double>(residual, dim),
                        std::span<double>(step, rd));
    double norm = 0.0;
    for (std::size_t c = 0; c < rd; ++c) {
      xi[c] += step[c];
      norm += step[c] * step[c];
    }
    if (std::sqrt(norm) <= 1e-12) break;
  }
  // The loop moves xi after evaluating, so the residual and shape values are one step behind until
  // recomputed here.
  evaluate_residual();
  double rnorm = 0.0, diag = 0.0;
  const auto lo = host.cell_lo(k), hi = host.cell_hi(k);
  for (std::size_t i = 0; i < dim; ++i) {
    rnorm += residual[i] * residual[i];
    diag += (hi[i] - lo[i]) * (hi[i] - lo[i]);
  }
  // The allowed gap scales with the box diagonal but never drops below 1e-9: a 3 by 4 box has
  // diagonal 5 and allows 5e-9, a diagonal of 0.5 still allows 1e-9. The negated comparison also
  // rejects a NaN residual.
  if (!(std::sqrt(rnorm) <= 1e-9 * std::max(1.0, std::sqrt(diag)))) return std::nullopt;
  if (!kind.reference_contains(xi_span, tol)) return std::nullopt;
  PointLocation out;
  out.xi.assign(xi, xi + rd);
  out.shape_values.assign(shape, shape + n);
  const auto ids = host.cell_nodes(k);
  out.nodes.assign(ids.begin(), ids.end());
  out.submesh = host.submesh[k];
  out.cell = host.cell[k];
  return out;
}

}  // namespace

BucketGrid<> cell_bucket_grid(const HostCells& host, bool with_margin) {
  const std::size_t cells = host.size();
  const std::size_t d = host.dim;
  PYM_ASSERT(d >= 1 && d <= kMaxDim, "cell_bucket_grid: dimension out of range");
  // Aims at about one bucket per cell: 1000 cells in 3-D give 10 per axis, while 3,000,000 cells
  // in 2-D give 1732, which is then cut to 128.
  const double root = std::round(std::pow(static_cast<double>(cells), 1.0 / static_cast<double>(d)));
  const std::size_t n = std::clamp<double>(root, 1.0, static_cast<double>(kMaxBuckets));
  std::vector<GridAxis> axes(d);
  for (std::size_t k = 0; k < d; ++k) {
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < cells; ++c) {
      lo = std::fmin(lo, host.lo[c * d + k]);
      hi = std::fmax(hi, host.hi[c * d + k]);
    }
    const double extent = hi - lo;
    // A flat axis: one cell, every coordinate in it.
    if (extent > 1e-12)
      axes[k] = {lo, static_cast<double>(n) / extent, n, true};
    else
      axes[k] = {lo, 0.0, 1, true};
  }
  BucketGrid<> g(std::move(axes));
  g.fill_boxes(
      cells,
      [&](std::size_t c, BucketGrid<>::Cell& first, BucketGrid<>::Cell& last) {
        for (std::size_t k = 0; k < d; ++k) {
          const double lo = host.lo[c * d + k], hi = host.hi[c * d + k];
          // Node coordinates alone do not bound a curved cell, which can bulge past them; the
          // margin makes room for that.
          const double m = with_margin ? margin(lo, hi) : 0.0;
          first[k] = g.cell(k, lo - m);
          last[k] = g.cell(k, hi + m);
        }
      },
      [](std::size_t c) { return static_cast<std::uint32_t>(c); });
  return g;
}

std::vector<std::optional<PointLocation>> locate_points(const Mesh& host, std::span<const double> points,
                                                        std::size_t dim, double tol) {
  const HostCells cells =
      collect_host_cells(host, [](std::size_t, ElementType type) { return type != ElementType::POI1; });
  PYM_ASSERT(dim >= 1 && points.size() % dim == 0, "locate_points: points are not whole");
  const std::size_t count = points.size() / dim;
  std::vector<std::optional<PointLocation>> out(count);
  if (cells.size() == 0) return out;
  PYM_ASSERT(dim == cells.dim, "locate_points: a point's length is not the host's dimension");
  if (cells.size() > std::numeric_limits<std::uint32_t>::max()) fail("locate_points: the host has too many cells");
  const BucketGrid<> grid = cell_bucket_grid(cells);
  par::try_for_ranges(count, par::kTaskGrain, [&](std::size_t first, std::size_t last, const par::FirstError&) {
    for (std::size_t p = first; p < last; ++p) {
      const auto x = points.subspan(p * dim, dim);
      // The first candidate accepted wins, so the lowest-cell-number rule depends on the bucket
      // listing its ids in ascending order.
      for (const std::uint32_t k : grid.bucket(grid.key_of(x.data()))) {
        const auto lo = cells.cell_lo(k), hi = cells.cell_hi(k);
        bool outside = false;
        for (std::size_t i = 0; i < dim && !outside; ++i) {
          // A cell spanning 2 to 4 on an axis has margin 0.2 and stays a candidate for x from
          // about 1.8 to 4.2. A NaN coordinate passes, both comparisons being false, and
          // try_cell's residual test then rejects it.
          const double m = margin(lo[i], hi[i]);
          outside = x[i] < lo[i] - m || x[i] > hi[i] + m;
        }
        if (outside) continue;
        if (auto found = try_cell(cells, k, x, tol)) {
          out[p] = std::move(found);
          break;
        }
      }
    }
  });
  return out;
}

}  // namespace pym
