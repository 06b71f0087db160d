#include "meshing/geom/locate.hpp"

#include <algorithm>
#include <cmath>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"

namespace pym {
namespace {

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
    least_squares_solve(std::span<const double>(jac, dim * rd), dim, rd, std::span<const double>(residual, dim),
                        std::span<double>(step, rd));
    double norm = 0.0;
    for (std::size_t c = 0; c < rd; ++c) {
      xi[c] += step[c];
      norm += step[c] * step[c];
    }
    if (std::sqrt(norm) <= 1e-12) break;
  }
  evaluate_residual();
  double rnorm = 0.0, diag = 0.0;
  const auto lo = host.cell_lo(k), hi = host.cell_hi(k);
  for (std::size_t i = 0; i < dim; ++i) {
    rnorm += residual[i] * residual[i];
    diag += (hi[i] - lo[i]) * (hi[i] - lo[i]);
  }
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

CellBucketGrid CellBucketGrid::build(const HostCells& host, bool with_margin) {
  CellBucketGrid g;
  g.dim = host.dim;
  const std::size_t cells = host.size();
  const std::size_t d = g.dim;
  PYM_ASSERT(d >= 1 && d <= kMaxDim, "CellBucketGrid: dimension out of range");
  const double root = std::round(std::pow(static_cast<double>(cells), 1.0 / static_cast<double>(d)));
  const std::size_t n = std::clamp<double>(root, 1.0, static_cast<double>(kMaxBuckets));
  for (std::size_t k = 0; k < d; ++k) {
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < cells; ++c) {
      lo = std::fmin(lo, host.lo[c * d + k]);
      hi = std::fmax(hi, host.hi[c * d + k]);
    }
    const double extent = hi - lo;
    g.origin[k] = lo;
    if (extent > 1e-12) {
      g.counts[k] = n;
      g.inverse_size[k] = static_cast<double>(n) / extent;
    } else {
      g.counts[k] = 1;
      g.inverse_size[k] = 0.0;
    }
  }
  for (std::size_t k = 1; k < d; ++k) g.strides[k] = g.strides[k - 1] * g.counts[k - 1];
  const std::size_t total = g.strides[d - 1] * g.counts[d - 1];
  // Each cell's span of bucket coordinates per axis.
  auto span_of = [&](std::size_t c, std::size_t k) -> std::pair<std::size_t, std::size_t> {
    if (g.inverse_size[k] == 0.0) return {0, 0};
    const double lo = host.lo[c * d + k], hi = host.hi[c * d + k];
    const double m = with_margin ? margin(lo, hi) : 0.0;
    return {g.coordinate(k, lo - m), g.coordinate(k, hi + m)};
  };
  // Two passes: count, then fill; cells enter their buckets in increasing cell number.
  std::vector<std::size_t> counts(total + 1, 0);
  auto for_each_bucket = [&](std::size_t c, auto&& visit) {
    std::pair<std::size_t, std::size_t> s[kMaxDim] = {{0, 0}, {0, 0}, {0, 0}};
    for (std::size_t k = 0; k < d; ++k) s[k] = span_of(c, k);
    for (std::size_t z = s[2].first; z <= (d > 2 ? s[2].second : 0); ++z)
      for (std::size_t y = s[1].first; y <= (d > 1 ? s[1].second : 0); ++y)
        for (std::size_t x = s[0].first; x <= s[0].second; ++x) visit(x + y * g.strides[1] + z * g.strides[2]);
  };
  for (std::size_t c = 0; c < cells; ++c) for_each_bucket(c, [&](std::size_t b) { ++counts[b + 1]; });
  for (std::size_t b = 0; b < total; ++b) counts[b + 1] += counts[b];
  g.offsets = counts;
  g.cells.resize(counts[total]);
  for (std::size_t c = 0; c < cells; ++c)
    for_each_bucket(c, [&](std::size_t b) { g.cells[counts[b]++] = static_cast<std::uint32_t>(c); });
  return g;
}

std::size_t CellBucketGrid::coordinate(std::size_t axis, double v) const {
  if (inverse_size[axis] == 0.0) return 0;
  const double t = std::floor((v - origin[axis]) * inverse_size[axis]);
  if (!(t >= 0.0)) return 0;
  if (t >= static_cast<double>(counts[axis])) return counts[axis] - 1;
  return static_cast<std::size_t>(t);
}

std::span<const std::uint32_t> CellBucketGrid::bucket_of(std::span<const double> x) const {
  std::size_t b = 0;
  for (std::size_t k = 0; k < dim; ++k) b += coordinate(k, x[k]) * strides[k];
  return std::span<const std::uint32_t>(cells).subspan(offsets[b], offsets[b + 1] - offsets[b]);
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
  const CellBucketGrid grid = CellBucketGrid::build(cells);
  par::try_for_ranges(count, par::kTaskGrain, [&](std::size_t first, std::size_t last, const par::FirstError&) {
    for (std::size_t p = first; p < last; ++p) {
      const auto x = points.subspan(p * dim, dim);
      for (const std::uint32_t k : grid.bucket_of(x)) {
        const auto lo = cells.cell_lo(k), hi = cells.cell_hi(k);
        bool outside = false;
        for (std::size_t i = 0; i < dim && !outside; ++i) {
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
