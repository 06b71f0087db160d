/*
 * Projects points onto a surface by searching for the facet with the least squared distance and
 * then describing the foot found there. project_points checks and copies the facets and builds one
 * FacetTree, which the parallel phase shares read-only. For each point the tree's walk calls
 * project_on_facet on the facets it cannot rule out, and finish turns the winner into shape
 * values, normal and signed distance. FacetEvaluator supplies positions and tangents to all these
 * steps. The evaluators and the tree refer to the facet copy without owning it, so it must outlive
 * them.
 */
#include "meshing/geom/project.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "meshing/geom/host_cells.hpp"

namespace pym {
namespace {

// Bounds both iterations, the one over a facet and the one along an edge.
constexpr int kMaxIterations = 40;

// Position and reference tangents of facet k at xi, in stack buffers.
struct FacetPoint {
  // The buffers are sized for the largest cell and start uninitialised; evaluate fills only the
  // leading entries that the facet's node count and dimensions call for.
  double shape[kMaxCellNodes];
  double deriv[kMaxCellNodes * kMaxDim];
  double y[kMaxDim];
  // Two tangents are enough because project_points admits only facets of dimension d − 1, at most
  // 2. Each tangent is contiguous, so finish can take the second one as `tangent + dim`.
  double tangent[kMaxDim * 2];  // tangent c at [c * dim]
};

// Evaluates one facet's mapping. It holds a view into the HostCells' positions, so it is cheap to
// construct per facet and point but must not outlive that copy.
class FacetEvaluator {
 public:
  FacetEvaluator(const HostCells& facets, std::size_t k)
      : kind_(element_kind(facets.types[k])), pos_(facets.cell_positions(k)), dim_(facets.dim),
        n_(kind_.node_count()), rd_(kind_.dimension()) {}

  const ElementKind& kind() const { return kind_; }
  std::size_t reference_dim() const { return rd_; }

  // Reads rd_ values from xi. The position is the sum of node positions weighted by the shape
  // values, and tangent c is the same sum weighted by the derivatives in reference direction c.
  void evaluate(const double* xi, FacetPoint& p) const {
    const std::span<const double> x(xi, rd_);
    kind_.shape_values_into(x, std::span<double>(p.shape, n_));
    kind_.shape_derivatives_into(x, std::span<double>(p.deriv, n_ * rd_));
    for (std::size_t i = 0; i < dim_; ++i) {
      double s = 0.0;
      for (std::size_t a = 0; a < n_; ++a) s += p.shape[a] * pos_[a * dim_ + i];
      p.y[i] = s;
      for (std::size_t c = 0; c < rd_; ++c) {
        double t = 0.0;
        for (std::size_t a = 0; a < n_; ++a) t += pos_[a * dim_ + i] * p.deriv[a * rd_ + c];
        p.tangent[c * dim_ + i] = t;
      }
    }
  }

  double squared_distance(std::span<const double> x, const double* xi) const {
    FacetPoint p;
    evaluate(xi, p);
    return squared_gap(x, p);
  }

  double squared_gap(std::span<const double> x, const FacetPoint& p) const {
    double d2 = 0.0;
    for (std::size_t i = 0; i < dim_; ++i) d2 += (x[i] - p.y[i]) * (x[i] - p.y[i]);
    return d2;
  }

  // The Jacobian at p: dim rows, one column per reference direction.
  void jacobian(const FacetPoint& p, double* jac) const {
    // The tangents are stored one after another while the solver expects row-major rows per
    // coordinate, so this transposes them.
    for (std::size_t i = 0; i < dim_; ++i)
      for (std::size_t c = 0; c < rd_; ++c) jac[i * rd_ + c] = p.tangent[c * dim_ + i];
  }

  std::size_t dim() const { return dim_; }

 private:
  // Declaration order matters: n_ and rd_ are initialised from kind_, which must therefore come
  // first.
  const ElementKind& kind_;
  std::span<const double> pos_;
  std::size_t dim_;
  std::size_t n_;
  std::size_t rd_;
};

// A candidate foot: reference coordinates, of which the first rd count, and the squared distance.
// The infinite default loses to any finite distance.
struct Foot {
  double xi[kMaxDim] = {};
  double d2 = std::numeric_limits<double>::infinity();
};

// The closest point of the straight reference path a + t (b − a), t in [0, 1], by clamped
// Gauss-Newton on t.
Foot closest_on_edge(const FacetEvaluator& f, std::span<const double> x, std::span<const double> a,
                     std::span<const double> b) {
  const std::size_t rd = f.reference_dim(), dim = f.dim();
  double dir[kMaxDim];
  for (std::size_t c = 0; c < rd; ++c) dir[c] = b[c] - a[c];
  double t = 0.5;
  Foot out;
  FacetPoint p;
  for (int it = 0; it < kMaxIterations; ++it) {
    for (std::size_t c = 0; c < rd; ++c) out.xi[c] = a[c] + t * dir[c];
    f.evaluate(out.xi, p);
    double g[kMaxDim], r[kMaxDim];
    for (std::size_t i = 0; i < dim; ++i) {
      double s = 0.0;
      // Chain rule: the derivative of the position along the path is the sum of the reference
      // tangents weighted by the path's direction.
      for (std::size_t c = 0; c < rd; ++c) s += p.tangent[c * dim + i] * dir[c];
      g[i] = s;
      r[i] = x[i] - p.y[i];
    }
    double step = 0.0;
    // With one column the solution is g·r / g·g, or zero when g vanishes, which leaves t where it
    // is and ends the loop.
    least_squares_solve(std::span<const double>(g, dim), dim, 1, std::span<const double>(r, dim),
                        std::span<double>(&step, 1));
    // From t = 0.5 a step of 0.8 is clamped to 1. If the next step again points outward, t stays
    // at 1 and `same` ends the loop although the step itself has not become small.
    const double next = std::clamp(t + step, 0.0, 1.0);
    const bool same = next == t;
    t = next;
    if (std::fabs(step) <= 1e-12 || same) break;
  }
  // The loop updates t after computing xi, so xi must be rebuilt from the final t before the
  // distance is measured.
  for (std::size_t c = 0; c < rd; ++c) out.xi[c] = a[c] + t * dir[c];
  out.d2 = f.squared_distance(x, out.xi);
  return out;
}

// The foot of x on facet k: clamped Gauss-Newton from the reference centroid; when its last step
// was clamped on a surface facet, the foot lies on the border and the closest point of the edges
// is taken when it is nearer.
Foot project_on_facet(const HostCells& facets, std::size_t k, std::span<const double> x) {
  const FacetEvaluator f(facets, k);
  const std::size_t rd = f.reference_dim(), dim = f.dim();
  Foot out;
  const auto centroid = f.kind().reference_centroid();
  std::copy(centroid.begin(), centroid.end(), out.xi);
  bool clamped = false;
  FacetPoint p;
  for (int it = 0; it < kMaxIterations; ++it) {
    f.evaluate(out.xi, p);
    double jac[kMaxDim * kMaxDim], r[kMaxDim], step[kMaxDim];
    f.jacobian(p, jac);
    for (std::size_t i = 0; i < dim; ++i) r[i] = x[i] - p.y[i];
    least_squares_solve(std::span<const double>(jac, dim * rd), dim, rd, std::span<const double>(r, dim),
                        std::span<double>(step, rd));
    // `free` keeps the unclamped iterate so that the effect of clamping can be detected
    // afterwards.
    double next[kMaxDim], free[kMaxDim], norm = 0.0;
    for (std::size_t c = 0; c < rd; ++c) {
      free[c] = next[c] = out.xi[c] + step[c];
      norm += step[c] * step[c];
    }
    f.kind().clamp_to_reference(std::span<double>(next, rd));
    // A bitwise comparison, so even a last-bit change counts as clamping. The flag is reassigned
    // on each pass: an iterate that left the facet early but came back inside does not trigger the
    // edge search.
    clamped = std::memcmp(next, free, rd * sizeof(double)) != 0;
    const bool same = std::memcmp(next, out.xi, rd * sizeof(double)) == 0;
    std::copy(next, next + rd, out.xi);
    // A repeated iterate repeats every later step: the result is the same.
    if (std::sqrt(norm) <= 1e-12 || same) break;
  }
  out.d2 = f.squared_distance(x, out.xi);
  // Clamping works in reference coordinates and need not give the nearest border point in space,
  // hence the edge search. A segment needs none, as its border is just its two ends.
  if (rd == 2 && clamped) {
    for (const Edge& e : f.kind().edges()) {
      const Foot edge = closest_on_edge(f, x, f.kind().reference_node(e[0]), f.kind().reference_node(e[1]));
      // The strict comparison keeps the clamped foot on a tie, and the earlier edge among equally
      // near ones.
      if (edge.d2 < out.d2) out = edge;
    }
  }
  return out;
}

// The closest facet of x: the least squared distance, the first facet among equals. A box tree
// over the facets is walked nearer child first; a subtree is skipped when its box is farther than
// the best facet, or as far and holding only later facets.
struct Nearest {
  std::size_t facet = 0;
  Foot foot;
};

// A binary box tree stored in one vector, with children named by index. Leaves refer to runs of
// order_, a permutation of the facet numbers. Queries change no member, so several workers can
// walk the same tree.
class FacetTree {
 public:
  explicit FacetTree(const HostCells& facets) : facets_(facets) {
    order_.resize(facets.size());
    for (std::size_t k = 0; k < order_.size(); ++k) order_[k] = static_cast<std::uint32_t>(k);
    // Only an estimate: 10 facets reserve 6 entries but split into 5 + 5 and then 2 + 3 twice,
    // which makes 7 nodes. build must therefore cope with the vector growing.
    nodes_.reserve(2 * (facets.size() / kLeaf + 1));
    // The first node built lands at index 0, where nearest starts. There must be at least one
    // facet, since a root with count 0 would be taken for an inner node; project_points rejects an
    // empty surface beforehand.
    build(0, order_.size(), 0);
  }

  Nearest nearest(std::span<const double> x) const {
    Nearest best;
    bool found = false;
    std::uint32_t stack[kMaxDepth];
    std::size_t top = 0;
    stack[top++] = 0;
    while (top > 0) {
      const Node& node = nodes_[stack[--top]];
      // Nothing is pruned until a first facet has been projected, so the walk first descends
      // straight to a leaf.
      if (found) {
        const double boxd = box_distance2(node.lo, node.hi, x);
        // With facet 7 best at squared distance 4, a box also at 4 is still walked if its least
        // facet number is 3, but skipped if it is 9. This keeps the result independent of the
        // walking order among equals.
        if (boxd > best.foot.d2 || (boxd == best.foot.d2 && node.first_facet > best.facet)) continue;
      }
      if (node.count > 0) {
        for (std::size_t i = node.begin; i < node.begin + node.count; ++i) {
          const std::size_t k = order_[i];
          if (found) {
            // The same test on the facet's own box, which is tighter than the leaf's and can save
            // an iterative projection.
            const double boxd = box_distance2(facets_.cell_lo(k).data(), facets_.cell_hi(k).data(), x);
            if (boxd > best.foot.d2 || (boxd == best.foot.d2 && k > best.facet)) continue;
          }
          const Foot foot = project_on_facet(facets_, k, x);
          if (!found || foot.d2 < best.foot.d2 || (foot.d2 == best.foot.d2 && k < best.facet)) {
            best.facet = k;
            best.foot = foot;
            found = true;
          }
        }
        continue;
      }
      // Push the farther child first so that the nearer one is walked first.
      const Node& l = nodes_[node.left];
      const Node& r = nodes_[node.right];
      const bool left_first = box_distance2(l.lo, l.hi, x) <= box_distance2(r.lo, r.hi, x);
      // An inner node is popped and two children pushed, so the stack gains one entry per level.
      // build makes leaves at depth 126 at the latest, so at most 127 entries are in use.
      PYM_ASSERT(top + 2 <= kMaxDepth, "project_points: box tree too deep");
      stack[top++] = left_first ? node.right : node.left;
      stack[top++] = left_first ? node.left : node.right;
    }
    PYM_ASSERT(found, "project_points: no facet visited");
    return best;
  }

 private:
  static constexpr std::size_t kLeaf = 4;
  static constexpr std::size_t kMaxDepth = 256;

  // A nonzero count marks a leaf; an inner node leaves it at 0 and uses left and right. Only the
  // first dim entries of lo and hi are set.
  struct Node {
    double lo[kMaxDim];
    double hi[kMaxDim];
    std::size_t first_facet = 0;  // the least facet number below
    std::uint32_t left = 0, right = 0;
    std::size_t begin = 0, count = 0;  // a leaf's run of order_
  };

  // Squared distance from x to the box, zero inside it. For the box [0, 2] × [0, 1] and x = (5, 5)
  // the gaps are 3 and 4, giving 25.
  double box_distance2(const double* lo, const double* hi, std::span<const double> x) const {
    double d2 = 0.0;
    for (std::size_t i = 0; i < facets_.dim; ++i) {
      double d = 0.0;
      if (x[i] < lo[i]) d = lo[i] - x[i];
      else if (x[i] > hi[i]) d = x[i] - hi[i];
      d2 += d * d;
    }
    return d2;
  }

  // Median split along the longest axis of the facets' box centres; depth stays logarithmic.
  std::uint32_t build(std::size_t begin, std::size_t end, std::size_t depth) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    // Takes the slot before the children are built, so a parent precedes them. The node is filled
    // in a local and stored at the end because the recursive calls can reallocate nodes_ and would
    // invalidate a reference into it.
    nodes_.emplace_back();
    const std::size_t dim = facets_.dim;
    Node node;
    for (std::size_t i = 0; i < dim; ++i) {
      node.lo[i] = std::numeric_limits<double>::infinity();
      node.hi[i] = -std::numeric_limits<double>::infinity();
    }
    node.first_facet = std::numeric_limits<std::size_t>::max();
    // Bounds of the box centres, kept apart from the node's box: the split axis follows how the
    // facets are spread, not how large they are.
    double clo[kMaxDim], chi[kMaxDim];
    for (std::size_t i = 0; i < dim; ++i) {
      clo[i] = std::numeric_limits<double>::infinity();
      chi[i] = -std::numeric_limits<double>::infinity();
    }
    for (std::size_t j = begin; j < end; ++j) {
      const std::size_t k = order_[j];
      node.first_facet = std::min(node.first_facet, k);
      const auto lo = facets_.cell_lo(k), hi = facets_.cell_hi(k);
      for (std::size_t i = 0; i < dim; ++i) {
        node.lo[i] = std::fmin(node.lo[i], lo[i]);
        node.hi[i] = std::fmax(node.hi[i], hi[i]);
        const double c = 0.5 * (lo[i] + hi[i]);
        clo[i] = std::fmin(clo[i], c);
        chi[i] = std::fmax(chi[i], c);
      }
    }
    // The depth limit makes a leaf of whatever remains, even more than kLeaf facets, and so bounds
    // the stack needed by nearest.
    if (end - begin <= kLeaf || depth + 2 >= kMaxDepth / 2) {
      node.begin = begin;
      node.count = end - begin;
      nodes_[index] = node;
      return index;
    }
    std::size_t axis = 0;
    for (std::size_t i = 1; i < dim; ++i)
      if (chi[i] - clo[i] > chi[axis] - clo[axis]) axis = i;
    // At least 5 facets remain here, so neither half is empty: 5 split into 2 and 3.
    const std::size_t mid = begin + (end - begin) / 2;
    auto centre = [&](std::uint32_t k) {
      // The sum of the bounds orders facets just as the centre would, so halving is left out. NaN
      // maps to infinity because it would break the strict ordering nth_element requires.
      const double c = facets_.lo[k * dim + axis] + facets_.hi[k * dim + axis];
      return std::isnan(c) ? std::numeric_limits<double>::infinity() : c;
    };
    std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(begin), order_.begin() + static_cast<std::ptrdiff_t>(mid),
                     order_.begin() + static_cast<std::ptrdiff_t>(end), [&](std::uint32_t a, std::uint32_t b) {
                       const double ca = centre(a), cb = centre(b);
                       // Ties fall back to the facet number, so facets with coinciding centres
                       // still have a definite order and the two halves do not depend on the
                       // library's handling of equals.
                       return ca < cb || (ca == cb && a < b);
                     });
    node.left = build(begin, mid, depth + 1);
    node.right = build(mid, end, depth + 1);
    nodes_[index] = node;
    return index;
  }

  const HostCells& facets_;
  std::vector<std::uint32_t> order_;
  std::vector<Node> nodes_;
};

// Evaluates the winning facet once more at the foot, as the search keeps only xi and the squared
// distance, and derives the outputs from that single evaluation so that they agree.
SurfaceProjection finish(const HostCells& facets, const Nearest& near, std::span<const double> x) {
  const FacetEvaluator f(facets, near.facet);
  const std::size_t dim = facets.dim, rd = f.reference_dim();
  FacetPoint p;
  f.evaluate(near.foot.xi, p);
  double n[kMaxDim] = {};
  const double* t1 = p.tangent;
  if (dim == 2) {
    // The tangent turned clockwise: a segment running along (1, 0) has normal (0, −1). Reversing
    // the node order flips the normal and the sign of the distance.
    n[0] = t1[1];
    n[1] = -t1[0];
  } else {
    // The cross product of the two tangents: (1, 0, 0) and (0, 1, 0) give (0, 0, 1), so the
    // facet's node order decides the side.
    const double* t2 = p.tangent + dim;
    n[0] = t1[1] * t2[2] - t1[2] * t2[1];
    n[1] = t1[2] * t2[0] - t1[0] * t2[2];
    n[2] = t1[0] * t2[1] - t1[1] * t2[0];
  }
  double len = 0.0;
  for (std::size_t i = 0; i < dim; ++i) len += n[i] * n[i];
  len = std::sqrt(len);
  // Written as a negation so that a NaN length fails too, before anything is divided by it.
  if (!(len >= 1e-300)) fail("project_points: degenerate facet (zero normal)");
  SurfaceProjection out;
  out.xi.assign(near.foot.xi, near.foot.xi + rd);
  out.shape_values.assign(p.shape, p.shape + f.kind().node_count());
  const auto ids = facets.cell_nodes(near.facet);
  out.nodes.assign(ids.begin(), ids.end());
  out.point.assign(p.y, p.y + dim);
  out.normal.resize(dim);
  double s = 0.0;
  for (std::size_t i = 0; i < dim; ++i) {
    out.normal[i] = n[i] / len;
    // The offset's component along the normal, not its length. For the segment (0, 0) to (1, 0)
    // and x = (2, 0) the foot is (1, 0) and this gives 0, although x is 1 away.
    s += (x[i] - p.y[i]) * out.normal[i];
  }
  out.submesh = facets.submesh[near.facet];
  out.cell = facets.cell[near.facet];
  out.distance = s;
  return out;
}

}  // namespace

std::vector<SurfaceProjection> project_points(const Mesh& surface, std::span<const double> points, std::size_t dim) {
  const std::size_t d = surface.coords().read()->dim();
  const HostCells facets = collect_host_cells(surface, [d](std::size_t s, ElementType type) {
    const std::size_t r = element_kind(type).dimension();
    // Adding 1 to r instead of subtracting from d avoids unsigned wrap-around when d is 0. In 3-D
    // only facets of dimension 2 pass, in 2-D only those of dimension 1.
    if (r + 1 != d) {
      fail("project_points: submesh " + std::to_string(s) + " is " + std::string(element_type_name(type)) +
           " (topological dim " + std::to_string(r) + ") but the surface of a " + std::to_string(d) +
           "-D space must have dim " + std::to_string(d - 1));
    }
    return true;
  });
  if (facets.size() == 0) fail("project_points: the surface mesh carries no facet");
  // Cells of dimension 0 pass the filter when d is 1, so this case needs its own refusal.
  if (d == 1) fail("project_points: a surface in a 1-D space has no normal");
  if (dim != d) {
    fail("project_points: point has dim " + std::to_string(dim) + " but the surface lives in " + std::to_string(d) +
         "-D");
  }
  // dim equals d here and is at least 2, so neither the remainder nor the division below can
  // divide by zero.
  PYM_ASSERT(points.size() % dim == 0, "project_points: points are not whole");
  const std::size_t count = points.size() / dim;
  std::vector<SurfaceProjection> out(count);
  // The tree stores facet numbers in 32 bits, so the count is checked before it is built.
  if (facets.size() > std::numeric_limits<std::uint32_t>::max()) fail("project_points: too many facets");
  const FacetTree tree(facets);
  par::try_for_ranges(count, par::kTaskGrain, [&](std::size_t first, std::size_t last, const par::FirstError& e) {
    // The stop flag is polled before each point, so a range is abandoned once it is raised instead
    // of being worked to its end.
    for (std::size_t p = first; p < last && !e.stopped(); ++p) {
      const auto x = points.subspan(p * dim, dim);
      out[p] = finish(facets, tree.nearest(x), x);
    }
  });
  return out;
}

}  // namespace pym
