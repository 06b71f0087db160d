/*
 * Composes, selects and copies lists of shared zones, and answers nearest-node queries over them.
 * Composition works on handles, so results share their zones with the sources unless a new zone is
 * explicitly built. A nearest-node query first collects the distinct-node index of each zone, then
 * takes the coordinates' read lock, fetches or rebuilds one k-d tree per index, and carries a
 * single best candidate through all the trees. Zone locks are held only long enough to copy out a
 * value or handle, and node references are acquired after the locks are released.
 */
#include "containers/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <unordered_set>

#include "base/parallel.hpp"
#include "containers/query_point.hpp"

namespace pym {

namespace detail {

// A k-d tree over the nodes of one node index, built from the positions of one registry
// revision. Entries with a NaN coordinate cannot be ordered and are kept aside, always scanned.
struct PointTree {
  // Builder and search must agree on this limit: a range of 8 entries or fewer is never split, so
  // it has no meaningful axis entry and is scanned linearly.
  static constexpr std::size_t kLeaf = 8;
  static constexpr std::size_t kParallelRange = std::size_t{1} << 16;

  // Compared with the registry's current revision to decide whether a cached tree still describes
  // the positions.
  std::uint64_t revision = 0;
  std::size_t dim = 0;
  std::vector<double> points;     // dim values per entry, in tree order
  std::vector<std::uint32_t> ids;  // node id per entry
  std::vector<std::uint8_t> axis;  // split axis of the range whose middle entry is i
  std::vector<double> nan_points;
  std::vector<std::uint32_t> nan_ids;
};

}  // namespace detail

namespace {

using detail::PointTree;

// ---- nearest node ------------------------------------------------------------------------

struct Best {
  bool found = false;
  double d = 0.0;
  std::uint32_t id = 0;

  // Lexicographic on (distance is NaN, distance, id): a total order, so the winner does not
  // depend on the visiting order.
  void consider(double dist, std::uint32_t node) {
    // The first candidate is taken whatever its distance, so a mesh whose nodes all have NaN
    // coordinates still yields a node.
    if (!found) {
      *this = {true, dist, node};
      return;
    }
    const bool nan_new = std::isnan(dist);
    const bool nan_best = std::isnan(d);
    bool better;
    if (nan_new != nan_best) {
      // Exactly one of the two is NaN here, so the newcomer wins only if the held one is the NaN.
      better = nan_best;
    } else if (nan_new) {
      better = node < id;
    } else {
      // With (2.0, id 7) held, a candidate (2.0, id 4) replaces it, while (2.0, id 9) does not.
      better = dist < d || (dist == d && node < id);
    }
    if (better) {
      d = dist;
      id = node;
    }
  }
};

// Left squared because only the ordering matters. A sum that overflows becomes infinity, and two
// such nodes are then separated by id.
double squared_distance(const double* x, std::span<const double> p) {
  double d = 0.0;
  for (std::size_t k = 0; k < p.size(); ++k) {
    const double t = x[k] - p[k];
    d += t * t;
  }
  return d;
}

// Builds an implicit tree by permuting `order`: the root of a range is its middle entry and the
// two sides are its children, so no child links are stored. The positions themselves stay in place
// and are only read.
class TreeBuilder {
 public:
  TreeBuilder(const std::vector<double>& pts, std::size_t dim, std::vector<std::uint32_t>& order,
              std::vector<std::uint8_t>& axis)
      : pts_(pts), dim_(dim), order_(order), axis_(axis) {}

  // For 20 entries the root is 10 and the sides are [0, 10) and [11, 20). Both hold more than 8
  // entries, so they split again at 5 and 15, which leaves four leaves of 4 or 5 entries.
  void build(std::size_t lo, std::size_t hi) {
    if (hi - lo <= PointTree::kLeaf) return;
    const std::size_t a = widest_axis(lo, hi);
    const std::size_t mid = lo + (hi - lo) / 2;
    auto first = order_.begin();
    // The comparison is a valid ordering only without NaN, which is why such entries are removed
    // beforehand. Entries equal to the split value may land on either side, and the search has to
    // allow for that.
    std::nth_element(first + static_cast<std::ptrdiff_t>(lo), first + static_cast<std::ptrdiff_t>(mid),
                     first + static_cast<std::ptrdiff_t>(hi),
                     [&](std::uint32_t u, std::uint32_t v) { return pts_[u * dim_ + a] < pts_[v * dim_ + a]; });
    axis_[mid] = static_cast<std::uint8_t>(a);
    if (hi - lo >= PointTree::kParallelRange) {
      // The halves touch disjoint ranges of `order_` and `axis_`, with mid left out of both, so
      // they need no synchronisation.
      par::invoke([&] { build(lo, mid); }, [&] { build(mid + 1, hi); });
    } else {
      build(lo, mid);
      build(mid + 1, hi);
    }
  }

 private:
  std::size_t widest_axis(std::size_t lo, std::size_t hi) const {
    if (dim_ == 1) return 0;
    std::size_t best = 0;
    // Starting below zero lets a spread of 0 count when all points coincide. If no spread compares
    // greater, axis 0 remains, which is still a valid split.
    double best_spread = -1.0;
    for (std::size_t k = 0; k < dim_; ++k) {
      double mn = pts_[std::size_t{order_[lo]} * dim_ + k];
      double mx = mn;
      for (std::size_t i = lo + 1; i < hi; ++i) {
        const double v = pts_[std::size_t{order_[i]} * dim_ + k];
        mn = std::min(mn, v);
        mx = std::max(mx, v);
      }
      const double spread = mx - mn;  // NaN when every value is the same infinity: never chosen
      if (spread > best_spread) {
        best_spread = spread;
        best = k;
      }
    }
    return best;
  }

  const std::vector<double>& pts_;
  std::size_t dim_;
  std::vector<std::uint32_t>& order_;
  std::vector<std::uint8_t>& axis_;
};

// Builds the tree of a node index; every node must be live.
std::shared_ptr<const PointTree> build_tree(const NodeIndex& index, const Coords& coords) {
  auto tree = std::make_shared<PointTree>();
  tree->revision = coords.revision();
  const std::size_t dim = coords.dim();
  tree->dim = dim;
  const auto& ids = index.distinct();
  std::vector<double> pts;
  std::vector<std::uint32_t> kept;
  pts.reserve(ids.size() * dim);
  kept.reserve(ids.size());
  const auto all = coords.active_positions();
  for (std::uint32_t id : ids) {
    // One dead node fails the whole build, so no partial tree is returned.
    if (!coords.is_alive(id)) fail(node_not_found(id));
    const double* x = all.data() + std::size_t{id} * dim;
    bool has_nan = false;
    for (std::size_t k = 0; k < dim; ++k) has_nan = has_nan || std::isnan(x[k]);
    if (has_nan) {
      tree->nan_points.insert(tree->nan_points.end(), x, x + dim);
      tree->nan_ids.push_back(id);
    } else {
      pts.insert(pts.end(), x, x + dim);
      kept.push_back(id);
    }
  }
  const std::size_t n = kept.size();
  std::vector<std::uint32_t> order(n);
  // The permutation runs over positions in `kept`, not over node ids; the copy loop below
  // translates back to ids.
  std::iota(order.begin(), order.end(), 0u);
  tree->axis.assign(n, 0);
  TreeBuilder(pts, dim, order, tree->axis).build(0, n);
  // Points are rewritten in tree order so that a leaf is one contiguous run of coordinates and
  // entry i matches `ids[i]` and `axis[i]`.
  tree->points.resize(n * dim);
  tree->ids.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t from = order[i];
    std::copy_n(pts.begin() + static_cast<std::ptrdiff_t>(from * dim), dim,
                tree->points.begin() + static_cast<std::ptrdiff_t>(i * dim));
    tree->ids[i] = kept[from];
  }
  return tree;
}

void search(const PointTree& t, std::span<const double> p, std::size_t lo, std::size_t hi, Best& best) {
  const std::size_t dim = t.dim;
  if (hi - lo <= PointTree::kLeaf) {
    for (std::size_t i = lo; i < hi; ++i) best.consider(squared_distance(&t.points[i * dim], p), t.ids[i]);
    return;
  }
  // Must be the same midpoint formula as in the builder, since the tree's shape is stored nowhere
  // else.
  const std::size_t mid = lo + (hi - lo) / 2;
  const std::size_t a = t.axis[mid];
  best.consider(squared_distance(&t.points[mid * dim], p), t.ids[mid]);
  // Entries before mid are <= the split on axis a, entries after it are >=. Every squared
  // distance to the far side is at least diff², rounding included, so the far side can hold
  // a winner or a tie only when diff² <= best (or either is NaN).
  const double diff = p[a] - t.points[mid * dim + a];
  const bool left_near = diff < 0;
  if (left_near) {
    search(t, p, lo, mid, best);
  } else {
    search(t, p, mid + 1, hi, best);
  }
  // With p[a] = 3 and a split at 5, diff² is 4: the far side is skipped if the best is 3.9 but
  // visited if it is exactly 4, where a smaller id could tie. The negated test also visits it when
  // the best is NaN.
  if (!(diff * diff > best.d)) {
    if (left_near) {
      search(t, p, mid + 1, hi, best);
    } else {
      search(t, p, lo, mid, best);
    }
  }
}

// `best` may already hold a result from another tree, which then prunes this one from the start.
// An empty tree contributes only its NaN entries.
void nearest_in(const PointTree& t, std::span<const double> p, Best& best) {
  search(t, p, 0, t.ids.size(), best);
  for (std::size_t i = 0; i < t.nan_ids.size(); ++i) {
    best.consider(squared_distance(&t.nan_points[i * t.dim], p), t.nan_ids[i]);
  }
}

}  // namespace

// ---- construction and composition --------------------------------------------------------

Mesh Mesh::from_sub(SubMesh&& sub) {
  Mesh m;
  m.subs_.push_back(SubMeshHandle::make(std::move(sub)));
  return m;
}

Mesh Mesh::from_subs(std::span<const SubMeshHandle> subs) {
  Mesh m;
  m.subs_.reserve(subs.size());
  for (const auto& s : subs) m.add_sub(s);
  return m;
}

const SubMeshHandle& Mesh::sub(std::size_t i) const {
  if (i >= subs_.size()) fail(out_of_bounds(i, subs_.size()));
  return subs_[i];
}

void Mesh::check_same_coords(const SubMeshHandle& sub) const {
  if (subs_.empty()) return;
  // The same handle necessarily has the same Coords, so the comparison can be skipped.
  if (subs_.front().same(sub)) return;
  check_coords_match(SubMesh::coords_of(subs_.front()), SubMesh::coords_of(sub));
}

void Mesh::add_sub(SubMeshHandle sub) {
  check_same_coords(sub);
  subs_.push_back(std::move(sub));
}

void Mesh::extend_unique(std::span<const SubMeshHandle> subs) {
  if (subs.empty()) return;
  // Only the first handle is checked, so the caller must pass handles that already share one
  // Coords, as the zones of another mesh do.
  check_same_coords(subs.front());
  append_unique(subs_, subs);
}

// The union overloads below end here; a single handle is passed as a span of length one.
Mesh Mesh::union_of_lists(std::span<const SubMeshHandle> a, std::span<const SubMeshHandle> b) {
  return pym::union_of_lists(a, b, &Mesh::extend_unique);
}

Mesh Mesh::union_of(const Mesh& a, const Mesh& b) { return union_of_lists(a.subs_, b.subs_); }

Mesh Mesh::union_with_sub(const Mesh& mesh, const SubMeshHandle& s) { return union_of_lists(mesh.subs_, {&s, 1}); }

Mesh Mesh::sub_union(const SubMeshHandle& s, const Mesh& mesh) { return union_of_lists({&s, 1}, mesh.subs_); }

Mesh SubMesh::union_of(const SubMeshHandle& s, const SubMeshHandle& t) { return Mesh::union_of_lists({&s, 1}, {&t, 1}); }

Mesh Mesh::union_with_node(const Mesh& mesh, const Node& node) {
  // Guards the access to `subs_[0]` below.
  check_unitary(kNames, mesh.size());
  PYM_ASSERT(!node.empty(), "Mesh | Node: empty node");
  CoordsHandle coords;
  std::vector<std::uint32_t> ids;
  {
    auto zone = mesh.subs_[0].read();
    if (zone->element_type() != ElementType::POI1) fail("Mesh | Node: expected a unitary POI1 mesh");
    coords = zone->coords();
    // One extra slot leaves room for the node's id appended after the lock is released.
    ids.reserve(zone->connectivity().size() + 1);
    ids.assign(zone->connectivity().begin(), zone->connectivity().end());
  }
  check_coords_match(coords, node.coords());
  ids.push_back(node.id());
  return from_sub(SubMesh::from_connectivity(std::move(coords), ElementType::POI1, std::move(ids)));
}

Mesh Mesh::union_of_nodes(const Node& a, const Node& b) {
  const Node* both[] = {&a, &b};
  return from_sub(SubMesh::poi1_from_nodes(both));
}

Mesh Mesh::subs_at(std::span<const std::size_t> indices) const {
  Mesh m;
  m.subs_.reserve(indices.size());
  for (std::size_t i : indices) {
    if (i >= subs_.size()) fail(out_of_bounds(i, subs_.size()));
    m.subs_.push_back(subs_[i]);
  }
  return m;
}

Mesh Mesh::sub_range(std::size_t start, std::size_t end) const {
  Mesh m;
  // `end` is not checked up front: on 3 zones, the range 1 to 5 fails when it reaches index 3.
  for (std::size_t i = start; i < end; ++i) {
    if (i >= subs_.size()) fail(out_of_bounds(i, subs_.size()));
    m.subs_.push_back(subs_[i]);
  }
  return m;
}

// ---- queries -----------------------------------------------------------------------------

std::size_t Mesh::cell_count() const {
  // A zone listed twice is counted twice.
  std::size_t total = 0;
  for (const auto& s : subs_) total += s.read()->cell_count();
  return total;
}

CoordsHandle Mesh::coords() const {
  if (subs_.empty()) fail("coords: mesh has no submeshes");
  return SubMesh::coords_of(subs_.front());
}

Node Mesh::node(std::size_t s, std::size_t c, std::size_t j) const {
  if (s >= subs_.size()) fail(out_of_bounds(s, subs_.size()));
  CoordsHandle coords;
  std::uint32_t id = 0;
  {
    auto zone = subs_[s].read();
    const std::size_t n = zone->nodes_per_cell();
    const std::size_t cells = zone->cell_count();
    if (c >= cells) fail("node: cell index " + std::to_string(c) + " ≥ cell_count " + std::to_string(cells));
    if (j >= n) fail("node: node index " + std::to_string(j) + " ≥ nodes_per_cell " + std::to_string(n));
    // Connectivity is flat, cell after cell: with 4 nodes per cell, node 1 of cell 2 is entry 2 *
    // 4 + 1 = 9.
    id = zone->connectivity()[c * n + j];
    coords = zone->coords();
  }
  return Node::acquire(std::move(coords), id);
}

std::string Mesh::point_size_message(std::size_t n, std::size_t dim) {
  return "nearest_node: point has " + std::to_string(n) + " coordinates, mesh is " + std::to_string(dim) + "-D";
}

Node Mesh::nearest_node(std::span<const double> point) const {
  // With a finite point, a NaN distance can only come from a node's own coordinates.
  if (auto message = non_finite_point_message("nearest_node", point)) fail(*message);
  CoordsHandle coords = this->coords();
  // Each zone's distinct nodes, zones read-locked one at a time; a zone listed twice once.
  std::vector<std::shared_ptr<const NodeIndex>> indexes;
  indexes.reserve(subs_.size());
  for (const auto& s : subs_) {
    auto index = s.read()->node_index();
    const bool listed = std::any_of(indexes.begin(), indexes.end(), [&](const auto& i) { return i == index; });
    // Indexes without nodes are dropped, so a non-empty list guarantees that `best` gets filled.
    if (!listed && index->size() > 0) indexes.push_back(std::move(index));
  }
  Best best;
  {
    auto c = coords.read();
    if (point.size() != c->dim()) fail(point_size_message(point.size(), c->dim()));
    if (indexes.empty()) fail("nearest_node: mesh references no nodes");
    // Revision and positions are read under the same lock, so a tree accepted or built below
    // matches the current coordinates.
    const std::uint64_t revision = c->revision();
    for (const auto& index : indexes) {
      auto tree = index->point_tree().get_or_refill([&](const PointTree& t) { return t.revision == revision; },
                                                    [&] { return build_tree(*index, *c); });
      nearest_in(*tree, point, best);
    }
  }
  // The coordinates' read lock has ended by now; acquiring adds a reference in that same registry.
  return Node::acquire(std::move(coords), best.id);
}

// ---- bulk updates ------------------------------------------------------------------------

Mesh Mesh::set_face_color(Rgb rgb) const {
  // The zones are shared, so other meshes listing them see the new colour too.
  for (const auto& s : subs_) s.write()->set_face_color(rgb);
  return *this;
}

Mesh Mesh::duplicate() const {
  Mesh m;
  m.subs_.reserve(subs_.size());
  for (const auto& s : subs_) {
    // Each list position gets its own copy: a zone listed twice becomes two independent zones.
    SubMesh copy = s.read()->duplicate();
    m.subs_.push_back(SubMeshHandle::make(std::move(copy)));
  }
  return m;
}

Mesh Mesh::to_poi1() const {
  Mesh m;
  m.subs_.reserve(subs_.size());
  for (const auto& s : subs_) {
    SubMeshHandle support = s.read()->to_poi1();
    m.subs_.push_back(std::move(support));
  }
  return m;
}

}  // namespace pym
