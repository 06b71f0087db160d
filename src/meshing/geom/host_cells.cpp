/*
 * Flattens the accepted cells of a mesh into parallel arrays, and solves small least-squares
 * problems. Collection appends, cell by cell, the node ids, their coordinates, a bounding box and
 * the submesh and cell indices that lead back to the source. The solver is independent of it: it
 * forms the normal equations in fixed-size arrays and eliminates with row pivoting.
 */
#include "meshing/geom/host_cells.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "base/error.hpp"

namespace pym {

HostCells collect_host_cells(const Mesh& mesh, const SubmeshFilter& filter) {
  HostCells out;
  for (std::size_t s = 0; s < mesh.size(); ++s) {
    auto sub = mesh.sub(s).read();
    if (!filter(s, sub->element_type())) continue;
    auto coords = sub->coords().read();
    const std::size_t dim = coords->dim();
    // A dim of 0 means no submesh was accepted yet. One common dimension is required because
    // positions are addressed below as node index times dim.
    PYM_ASSERT(out.dim == 0 || out.dim == dim, "collect_host_cells: submeshes of several dimensions");
    out.dim = dim;
    const std::size_t per = sub->nodes_per_cell();
    const std::size_t cells = sub->cell_count();
    const auto conn = sub->connectivity();
    for (std::size_t c = 0; c < cells; ++c) {
      const std::size_t first = out.nodes.size();
      for (std::size_t a = 0; a < per; ++a) {
        const std::uint32_t id = conn[c * per + a];
        const auto p = coords->position(id);
        out.nodes.push_back(id);
        out.positions.insert(out.positions.end(), p.begin(), p.end());
      }
      for (std::size_t k = 0; k < dim; ++k) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        for (std::size_t a = 0; a < per; ++a) {
          const double v = out.positions[(first + a) * dim + k];
          // std::fmin and std::fmax pass over a NaN, so the box spans the remaining coordinates;
          // if all are NaN it stays inverted, from +infinity to −infinity.
          lo = std::fmin(lo, v);
          hi = std::fmax(hi, v);
        }
        out.lo.push_back(lo);
        out.hi.push_back(hi);
      }
      out.offsets.push_back(out.nodes.size());
      out.submesh.push_back(s);
      out.cell.push_back(c);
      out.types.push_back(sub->element_type());
    }
  }
  return out;
}

void least_squares_solve(std::span<const double> a, std::size_t rows, std::size_t cols, std::span<const double> b,
                         std::span<double> x) {
  PYM_ASSERT(cols <= kMaxDim && x.size() == cols && a.size() == rows * cols && b.size() == rows,
             "least_squares_solve: sizes do not match");
  double m[kMaxDim][kMaxDim] = {};
  double v[kMaxDim] = {};
  for (std::size_t i = 0; i < cols; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      double s = 0.0;
      for (std::size_t r = 0; r < rows; ++r) s += a[r * cols + i] * a[r * cols + j];
      m[i][j] = s;
    }
    double s = 0.0;
    for (std::size_t r = 0; r < rows; ++r) s += a[r * cols + i] * b[r];
    v[i] = s;
  }
  // Zeroed before any early return, so no rows or a vanishing pivot gives the zero vector, not a
  // partial solution.
  for (std::size_t i = 0; i < cols; ++i) x[i] = 0.0;
  if (rows == 0) return;
  for (std::size_t c = 0; c < cols; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < cols; ++r)
      if (std::fabs(m[r][c]) > std::fabs(m[p][c])) p = r;
    // Written as a negated comparison so that a NaN pivot also stops here.
    if (!(std::fabs(m[p][c]) >= 1e-300)) return;  // x stays zero
    if (p != c) {
      for (std::size_t j = 0; j < cols; ++j) std::swap(m[p][j], m[c][j]);
      std::swap(v[p], v[c]);
    }
    for (std::size_t r = c + 1; r < cols; ++r) {
      const double f = m[r][c] / m[c][c];
      for (std::size_t j = c; j < cols; ++j) m[r][j] -= f * m[c][j];
      v[r] -= f * v[c];
    }
  }
  // Back substitution from the last unknown. Rows (1, 0), (1, 1), (1, 2) with b = 1, 3, 5 give m =
  // (3, 3; 3, 5) and v = (9, 13); elimination leaves 2·x[1] = 4, so x[1] = 2 and x[0] = (9 − 6) /
  // 3 = 1.
  for (std::size_t i = cols; i-- > 0;) {
    double s = v[i];
    for (std::size_t j = i + 1; j < cols; ++j) s -= m[i][j] * x[j];
    x[i] = s / m[i][i];
  }
}

}  // namespace pym
