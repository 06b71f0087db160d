#include "meshing/plaster/offsets.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/saturate.hpp"

namespace pym::mesh_ops::internal::plaster {

template <class T>
void sort_unique(std::vector<T>& v) {
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i)
      for (std::size_t j = i; j > 0 && v[j] < v[j - 1]; --j) std::swap(v[j], v[j - 1]);
  } else {
    std::sort(v.begin(), v.end());
  }
  v.erase(std::unique(v.begin(), v.end()), v.end());
}
template void sort_unique(std::vector<std::uint32_t>&);
template void sort_unique(std::vector<std::uint64_t>&);

BucketGrid<3> cubic_grid(const P3& lo, const P3& hi, double h, std::uint64_t cap, BucketStorage storage) {
  std::array<GridAxis, 3> axes;
  for (int a = 0; a < 3; ++a) {
    const auto reach = saturating_cast<std::uint64_t>(std::ceil((hi[a] - lo[a]) / h));
    axes[a] = {lo[a], h, std::min(reach, cap - 1) + 1};
  }
  return BucketGrid<3>(axes, storage);
}

FacetGrid FacetGrid::build(const PlasterFront& front) {
  NodeBox box;
  for (const auto& f : front.facets)
    for (std::size_t i = 0; i < f.size(); ++i) box.add(node_position(front.positions, f.nodes[i]));
  box.settle();
  const P3 &lo = box.lo, &hi = box.hi;
  const std::uint64_t m = std::max<std::uint64_t>(front.facets.size(), 1);
  const P3 e{hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
  const double c = std::cbrt(std::max(e[0], 1e-300) * std::max(e[1], 1e-300) * std::max(e[2], 1e-300) /
                             static_cast<double>(m));
  double h = std::fmax(c, mean_edge_length(front));
  h = std::fmax(h, 1e-300);
  FacetGrid g{cubic_grid(lo, hi, h, m + 2, BucketStorage::dense), 3.0 * h};
  g.cells.fill_boxes(
      front.facets.size(),
      [&](std::size_t fi, BucketGrid<3>::Cell& first, BucketGrid<3>::Cell& last) {
        const auto& f = front.facets[fi];
        first.fill(std::numeric_limits<std::uint64_t>::max());
        last.fill(0);
        for (std::size_t i = 0; i < f.size(); ++i) {
          const P3& p = front.positions[f.nodes[i]];
          for (int a = 0; a < 3; ++a) {
            const std::uint64_t cell = g.cells.cell(a, p[a]);
            first[a] = std::min(first[a], cell);
            last[a] = std::max(last[a], cell);
          }
        }
      },
      [](std::size_t fi) { return static_cast<std::uint32_t>(fi); });
  return g;
}

std::vector<std::uint64_t> FacetGrid::candidates(const P3& p, double r) const {
  std::vector<std::uint64_t> out;
  cells.visit_near(p.data(), r, [&](std::uint64_t key) {
    const auto b = cells.bucket(key);
    out.insert(out.end(), b.begin(), b.end());
    return false;
  });
  sort_unique(out);
  return out;
}

Incidence facet_incidence(const PlasterFront& front) {
  Incidence inc;
  for (std::uint64_t fi = 0; fi < front.facets.size(); ++fi) {
    const auto& f = front.facets[fi];
    for (std::size_t i = 0; i < f.size(); ++i) {
      auto& list = inc[f.nodes[i]];
      if (list.empty() || list.back() != fi) list.push_back(fi);
    }
  }
  return inc;
}

std::vector<P3> offset_directions(std::span<const std::uint32_t> nodes, const Incidence& incidence,
                                  std::span<const FacetGeometry> table) {
  std::vector<P3> out(nodes.size(), P3{});
  for (std::size_t row = 0; row < nodes.size(); ++row) {
    const auto it = incidence.find(nodes[row]);
    if (it == incidence.end()) continue;
    Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    for (const auto fi : it->second) {
      if (fi >= table.size()) panic("offset_directions: facet " + std::to_string(fi) + " beyond the facet table");
      const auto& g = table[fi];
      const Eigen::Vector3d n(g.normal[0], g.normal[1], g.normal[2]);
      A += g.area * (n * n.transpose());
      b += g.area * n;
    }
    if (b.dot(b) == 0.0) continue;
    const double eps = 1e-12 * std::max(A.trace(), std::numeric_limits<double>::min());
    A += eps * Eigen::Matrix3d::Identity();
    const Eigen::LDLT<Eigen::Matrix3d> ldlt(A);
    const auto& D = ldlt.vectorD();
    Eigen::Vector3d d;
    if (ldlt.info() != Eigen::Success || D[0] * D[1] * D[2] == 0.0) {
      d = -b / b.norm();
    } else {
      d = ldlt.solve(-b);
    }
    const double len = d.norm();
    if (len > 6.0) d *= 6.0 / len;
    out[row] = {d[0], d[1], d[2]};
  }
  return out;
}

void smooth_directions(std::span<const std::uint32_t> nodes, const PlasterFront& front, const Incidence& incidence,
                       std::span<const FacetGeometry> table, std::span<const std::uint8_t> fixed,
                       std::vector<P3>& directions, int sweeps) {
  if (directions.size() < nodes.size() || fixed.size() < nodes.size())
    panic("smooth_directions: fewer directions or flags than nodes");
  const auto row_of = [&](std::uint32_t v) {
    const auto it = std::lower_bound(nodes.begin(), nodes.end(), v);
    return it != nodes.end() && *it == v ? static_cast<std::size_t>(it - nodes.begin()) : nodes.size();
  };
  // Per row: its facet neighbours' rows and the weight W of their mean, which spans what the
  // node's facets leave free: along each axis of A with eigenvalue lambda, (1 - lambda / (f tr A))^2,
  // 0 from f tr A on. An axis that a facet fixes keeps the least-squares direction exactly.
  constexpr double kFree = 0.05;
  std::vector<std::vector<std::size_t>> near(nodes.size());
  std::vector<Eigen::Matrix3d> weight(nodes.size(), Eigen::Matrix3d::Zero());
  std::vector<std::uint8_t> moves(nodes.size(), 0);
  par::try_for_each(nodes.size(), 256, [&](std::size_t row) {
    const auto it = incidence.find(nodes[row]);
    if (it == incidence.end() || fixed[row]) return;
    Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
    auto& nb = near[row];
    for (const auto fi : it->second) {
      if (fi >= table.size() || fi >= front.facets.size())
        panic("smooth_directions: facet " + std::to_string(fi) + " beyond the facet table");
      const auto& g = table[fi];
      const Eigen::Vector3d n(g.normal[0], g.normal[1], g.normal[2]);
      A += g.area * (n * n.transpose());
      const auto& f = front.facets[fi];
      for (std::size_t i = 0; i < f.size(); ++i)
        if (f.nodes[i] != nodes[row])
          if (const std::size_t r = row_of(f.nodes[i]); r < nodes.size()) nb.push_back(r);
    }
    std::sort(nb.begin(), nb.end());
    nb.erase(std::unique(nb.begin(), nb.end()), nb.end());
    const double free = kFree * A.trace();
    const P3& d = directions[row];
    // A node without area, or whose least-squares fit gave no direction, stays.
    if (nb.empty() || !(free > 0.0) || !(dot(d, d) > 0.0)) return;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(A);
    if (eigen.info() != Eigen::Success) return;
    for (int k = 0; k < 3; ++k) {
      const double w = std::max(0.0, 1.0 - eigen.eigenvalues()[k] / free);
      const Eigen::Vector3d e = eigen.eigenvectors().col(k);
      weight[row] += w * w * (e * e.transpose());
    }
    moves[row] = !weight[row].isZero(0.0);
  });
  const std::vector<P3> base(directions.begin(), directions.begin() + static_cast<std::ptrdiff_t>(nodes.size()));
  std::vector<P3> next = base;
  for (int s = 0; s < sweeps; ++s) {
    par::try_for_each(nodes.size(), 1024, [&](std::size_t row) {
      if (!moves[row]) return;
      Eigen::Vector3d m = Eigen::Vector3d::Zero();
      for (const auto r : near[row]) m += Eigen::Vector3d(directions[r][0], directions[r][1], directions[r][2]);
      m /= static_cast<double>(near[row].size());
      const Eigen::Vector3d b(base[row][0], base[row][1], base[row][2]);
      Eigen::Vector3d d = b + weight[row] * (m - b);
      const double len = d.norm();
      if (len > 6.0) d *= 6.0 / len;
      next[row] = {d[0], d[1], d[2]};
    });
    std::copy(next.begin(), next.end(), directions.begin());
  }
}

std::vector<std::uint8_t> facing_nodes(std::span<const std::uint32_t> nodes, const PlasterFront& front,
                                       const Incidence& incidence, std::span<const FacetGeometry> table,
                                       const FacetGrid& grid, double reach) {
  std::vector<std::uint8_t> out(nodes.size(), 0);
  par::try_for_each(nodes.size(), 64, [&](std::size_t row) {
    const auto it = incidence.find(nodes[row]);
    if (it == incidence.end()) return;
    P3 n{};
    for (const auto fi : it->second) {
      if (fi >= table.size()) panic("facing_nodes: facet beyond the facet table");
      for (int a = 0; a < 3; ++a) n[a] += table[fi].area * table[fi].normal[a];
    }
    const double l = norm(n);
    if (!(l > 0.0)) return;
    const P3& p = node_position(front.positions, nodes[row]);
    for (const auto fi : grid.candidates(p, reach)) {
      if (std::find(it->second.begin(), it->second.end(), fi) != it->second.end()) continue;
      if (!(dot(table[fi].normal, n) < -0.5 * l)) continue;
      if (point_facet_distance(front, p, front.facets[fi]) < reach) {
        out[row] = 1;
        return;
      }
    }
  });
  return out;
}

namespace {

// The distance from q to a piece of a facet, the piece's point nearest q and that point's
// barycentric weights on the facet's nodes.
struct Nearest {
  double distance = INFINITY;
  P3 point{};
  std::array<double, 4> weights{};
};

Nearest point_segment(const P3& q, const P3& a, const P3& b, std::size_t ia, std::size_t ib) {
  Nearest out;
  const P3 ab = sub(b, a);
  const double l2 = dot(ab, ab);
  const double t = l2 == 0.0 ? 0.0 : std::clamp(dot(sub(q, a), ab) / l2, 0.0, 1.0);
  out.point = {a[0] + t * ab[0], a[1] + t * ab[1], a[2] + t * ab[2]};
  out.distance = l2 == 0.0 ? norm(sub(q, a)) : norm(sub(q, out.point));
  out.weights[ia] += 1.0 - t;
  out.weights[ib] += t;
  return out;
}

Nearest point_triangle(const P3& q, const std::array<P3, 3>& x, const std::array<std::size_t, 3>& at) {
  const P3 &a = x[0], &b = x[1], &c = x[2];
  const P3 n = cross(sub(b, a), sub(c, a));
  const double n2 = dot(n, n);
  if (n2 == 0.0) {
    Nearest out{norm(sub(q, a)), a, {}};
    out.weights[at[0]] = 1.0;
    return out;
  }
  const double l = std::sqrt(n2);
  const P3 u{n[0] / l, n[1] / l, n[2] / l};
  const double s = dot(sub(q, a), u);
  const P3 qp{q[0] - s * u[0], q[1] - s * u[1], q[2] - s * u[2]};
  const double wa = dot(cross(sub(c, b), sub(qp, b)), u), wb = dot(cross(sub(a, c), sub(qp, c)), u),
               wc = dot(cross(sub(b, a), sub(qp, a)), u);
  if (wa >= 0.0 && wb >= 0.0 && wc >= 0.0) {
    Nearest out{std::fabs(s), qp, {}};
    out.weights[at[0]] = wa / l;
    out.weights[at[1]] = wb / l;
    out.weights[at[2]] = wc / l;
    return out;
  }
  Nearest best = point_segment(q, a, b, at[0], at[1]);
  for (const Nearest& e : {point_segment(q, b, c, at[1], at[2]), point_segment(q, c, a, at[2], at[0])})
    if (e.distance < best.distance) best = e;
  return best;
}

// The nearest of the facet's triangles (fanned from node 0); a NaN distance loses to any other.
Nearest nearest_on_facet(const PlasterFront& front, const P3& q, const PlasterFacet& facet) {
  const auto at = [&](std::size_t i) -> const P3& { return node_position(front.positions, facet.nodes[i]); };
  Nearest best;
  for (std::size_t i = 1; i + 1 < facet.size(); ++i) {
    const Nearest t = point_triangle(q, {at(0), at(i), at(i + 1)}, {0, i, i + 1});
    if (!(t.distance >= best.distance)) best = t;
  }
  return best;
}

}  // namespace

double point_facet_distance(const PlasterFront& front, const P3& q, const PlasterFacet& facet) {
  return nearest_on_facet(front, q, facet).distance;
}

double facet_limit(const PlasterFront& front, const P3& p, const P3& d, const PlasterFacet& facet,
                   std::span<const P3> facet_directions) {
  if (facet_directions.size() < facet.size()) panic("facet_limit: a direction per node of the facet");
  const Nearest near = nearest_on_facet(front, p, facet);
  if (std::isnan(near.distance)) return INFINITY;
  // A facet through p leaves no room.
  if (!(dot(d, d) > 0.0) || !(near.distance > 0.0)) return 0.45 * near.distance;
  const P3 w = sub(near.point, p);
  const double lw = norm(w);
  if (!(lw > 0.0)) return 0.0;
  // Per unit of step, the node closes the gap along the line of sight by d·w, and the facet's
  // nearest point, moving as its nodes do, by -D·w.
  P3 v = d;
  for (std::size_t i = 0; i < facet.size(); ++i)
    for (int a = 0; a < 3; ++a) v[a] -= near.weights[i] * facet_directions[i][a];
  // Closing at the rate of a node facing a fixed wall or faster, it keeps 0.55 of the distance to
  // a facet that faces it (normals more than 120 degrees apart), a void for the core mesher, and
  // 0.4 to one that does not: a row beside a convex edge, squeezed against it, which held back
  // would leave the edge standing proud of the next layer. Slower (a wall curving away, a
  // coplanar neighbour), proportionally more.
  const double closing = dot(v, w) / lw;
  if (!(closing > 0.0)) return INFINITY;
  const double share = dot(facet_normal_area(front.positions, facet).normal, d) > 0.5 * norm(d) ? 0.45 : 0.6;
  return share * near.distance / std::fmin(closing, 1.0);
}

namespace {

// A lower bound of the distance along axis a from x to any point the grid puts in cell i: the
// cell's span widened well beyond the rounding of the cell index, open beyond the border cells
// (which also hold the points clamped into them).
double cell_gap(const GridAxis& axis, std::uint64_t i, double x) {
  const double h = axis.scale;
  const double slack = 1e-9 * (std::abs(axis.origin) + static_cast<double>(axis.count) * h);
  const double lo = i == 0 ? -INFINITY : axis.origin + static_cast<double>(i) * h - slack;
  const double hi = i + 1 >= axis.count ? INFINITY : axis.origin + static_cast<double>(i + 1) * h + slack;
  return std::max(0.0, std::max(lo - x, x - hi));
}

}  // namespace

std::vector<double> proximity_limits(std::span<const std::uint32_t> nodes, const PlasterFront& front,
                                     const Incidence& incidence, const FacetGrid& grid,
                                     std::span<const P3> directions) {
  if (directions.size() < nodes.size()) panic("proximity_limits: fewer directions than nodes");
  // The direction of a facet's node (zero for one off the list).
  const auto direction_of = [&](std::uint32_t v) {
    const auto it = std::lower_bound(nodes.begin(), nodes.end(), v);
    return it != nodes.end() && *it == v ? directions[static_cast<std::size_t>(it - nodes.begin())] : P3{};
  };
  // Facet boxes let a candidate too far to beat the best limit so far be passed over unmeasured;
  // the minimum does not depend on the order, so buckets are read as they come.
  std::vector<std::array<P3, 2>> boxes(front.facets.size());
  std::vector<std::array<P3, 4>> facet_dirs(front.facets.size());  // its nodes' directions
  par::try_for_each(front.facets.size(), 1024, [&](std::size_t fi) {
    const auto& f = front.facets[fi];
    P3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t i = 0; i < f.size(); ++i) {
      const P3& p = node_position(front.positions, f.nodes[i]);
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::fmin(lo[a], p[a]);
        hi[a] = std::fmax(hi[a], p[a]);
      }
    }
    boxes[fi] = {lo, hi};
    for (std::size_t i = 0; i < f.size(); ++i) facet_dirs[fi][i] = direction_of(f.nodes[i]);
  });
  std::vector<double> out(nodes.size(), INFINITY);
  static const std::vector<std::uint64_t> none;
  const BucketGrid<3>& cells = grid.cells;
  const double reach = grid.query_radius;
  par::try_for_each(nodes.size(), 64, [&](std::size_t row) {
    const P3& p = node_position(front.positions, nodes[row]);
    const auto it = incidence.find(nodes[row]);
    const auto& own = it == incidence.end() ? none : it->second;
    const P3& d = directions[row];
    // A facet at distance g has a limit of at least 0.45 g: once the best limit is m, facets
    // farther than m / 0.45 cannot beat it.
    const double beyond = 1.0 / 0.45;
    std::array<std::uint64_t, 3> lo, hi, c;
    for (int a = 0; a < 3; ++a) {
      lo[a] = cells.cell(a, p[a] - reach);
      hi[a] = cells.cell(a, p[a] + reach);
      c[a] = cells.cell(a, p[a]);
    }
    double m = INFINITY;
    const auto visit = [&](std::span<const std::uint32_t> bucket) {
      for (const auto fi : bucket) {
        if (fi >= front.facets.size()) panic("proximity_limits: facet beyond the front");
        double gap2 = 0.0;
        for (int a = 0; a < 3; ++a) {
          const double g = std::max(0.0, std::max(boxes[fi][0][a] - p[a], p[a] - boxes[fi][1][a]));
          gap2 += g * g;
        }
        const double far = m * beyond;
        if (gap2 >= far * far) continue;
        if (std::find(own.begin(), own.end(), fi) != own.end()) continue;
        const auto& facet = front.facets[fi];
        const double l = facet_limit(front, p, d, facet, facet_dirs[fi]);
        if (l < m) m = l;
      }
    };
    // The node's own cell first: a low limit early lets the box test pass over most others.
    visit(cells.bucket(cells.key(c.data())));
    // Once the facets that could still lower the limit lie well inside the searched cube, their
    // nearest points are in cells nearer than that: farther cells are passed over whole.
    // The cube spans at most 8 cells per axis (6 cell sizes, plus rounding).
    constexpr std::uint64_t kSpan = 8;
    std::array<std::array<double, kSpan>, 3> gaps{};
    bool prune = true;
    for (int a = 0; a < 3; ++a) {
      prune = prune && hi[a] - lo[a] < kSpan;
      for (auto i = lo[a]; prune && i <= hi[a]; ++i) {
        const double g = cell_gap(cells.axis(a), i, p[a]);
        gaps[a][i - lo[a]] = g * g;
      }
    }
    for (auto k = lo[2]; k <= hi[2]; ++k)
      for (auto j = lo[1]; j <= hi[1]; ++j)
        for (auto i = lo[0]; i <= hi[0]; ++i) {
          const double far = m * beyond;
          if (prune && far < 0.999 * reach &&
              gaps[0][i - lo[0]] + gaps[1][j - lo[1]] + gaps[2][k - lo[2]] > far * far * (1 + 1e-9))
            continue;
          const std::uint64_t at[3] = {i, j, k};
          visit(cells.bucket(cells.key(at)));
        }
    out[row] = m;
  });
  return out;
}

std::vector<P3> offset_positions(std::span<const std::uint32_t> nodes, std::span<const P3> positions,
                                 std::span<const P3> directions, std::span<const double> steps,
                                 std::span<const double> factors) {
  if (directions.size() < nodes.size() || steps.size() < nodes.size() || factors.size() < nodes.size())
    panic("offset_positions: per-row vectors shorter than the node list");
  std::vector<P3> out(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const P3& p = node_position(positions, nodes[i]);
    const double s = steps[i] * factors[i];
    out[i] = {p[0] + directions[i][0] * s, p[1] + directions[i][1] * s, p[2] + directions[i][2] * s};
  }
  return out;
}

}  // namespace pym::mesh_ops::internal::plaster
