#include "meshing/tetrahedralization/lining_fill.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error.hpp"

namespace pym::mesh_ops::internal::tet {

namespace {

// An envelope facet wound into the material, then the layer nodes grown from its corners, in the
// same order.
using Prism = std::array<std::uint32_t, 6>;

// The prism `p` as three tetrahedra, each quadrangle cut on the diagonal from its smallest id, so
// that the prisms on either side of it agree. None when a cell is flat or inverted: the prism is
// folded.
std::optional<std::array<Quad, 3>> split_prism(Prism p, std::span<const Point3> points) {
  const auto least = static_cast<std::size_t>(std::min_element(p.begin(), p.end()) - p.begin());
  // With the ends swapped, so that the least id is on the first, the cells come out inverted.
  const bool swapped = least >= 3;
  if (swapped) std::rotate(p.begin(), p.begin() + 3, p.end());
  const std::size_t r = least % 3;
  const std::array<std::uint32_t, 6> v{p[r], p[(r + 1) % 3], p[(r + 2) % 3], p[3 + r], p[3 + (r + 1) % 3],
                                       p[3 + (r + 2) % 3]};
  std::array<Quad, 3> cells = std::min(v[1], v[5]) < std::min(v[2], v[4])
                                  ? std::array<Quad, 3>{Quad{v[0], v[1], v[2], v[5]}, Quad{v[0], v[1], v[5], v[4]},
                                                        Quad{v[0], v[4], v[5], v[3]}}
                                  : std::array<Quad, 3>{Quad{v[0], v[1], v[2], v[4]}, Quad{v[0], v[4], v[2], v[5]},
                                                        Quad{v[0], v[4], v[5], v[3]}};
  for (Quad& q : cells) {
    if (swapped) std::swap(q[0], q[1]);
    if (!(orient3d(points[q[0]], points[q[1]], points[q[2]], points[q[3]]) > 0.0)) return std::nullopt;
  }
  return cells;
}

// The sorted ids both sorted lists hold.
std::vector<std::uint32_t> common(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  std::vector<std::uint32_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The signed distance of `x` above the face's plane; the plane's unit normal goes to `into`.
double height_over(std::span<const Point3> points, const Tri& t, const Point3& x, Point3& into) {
  const Point3 &a = points[t[0]], &b = points[t[1]], &c = points[t[2]];
  const Point3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const Point3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  for (int k = 0; k < 3; ++k) into[k] = n[k] / len;
  return (x[0] - a[0]) * into[0] + (x[1] - a[1]) * into[1] + (x[2] - a[2]) * into[2];
}

// A point on the positive side of every face, by exact orientations, found from `x` by moving
// it past the face it lies furthest behind, a little beyond that face's plane, a few dozen times
// at most; none when that finds no such point.
std::optional<Point3> seeing_point(std::span<const Point3> points, std::span<const Tri> faces, Point3 x) {
  // A move goes past the plane by a tenth of the start's smallest distance to a face.
  Point3 into{};
  double reach = INFINITY;
  for (const Tri& t : faces) reach = std::min(reach, std::fabs(height_over(points, t, x, into)));
  reach *= 0.1;
  for (int move = 0; move < 48; ++move) {
    if (std::all_of(faces.begin(), faces.end(),
                    [&](const Tri& t) { return orient3d(points[t[0]], points[t[1]], points[t[2]], x) > 0.0; }))
      return x;
    double worst = INFINITY;
    Point3 towards{};
    for (const Tri& t : faces)
      if (const double h = height_over(points, t, x, into); h < worst) {
        worst = h;
        towards = into;
      }
    if (!std::isfinite(worst) || !std::isfinite(reach)) return std::nullopt;
    for (int k = 0; k < 3; ++k) x[k] += towards[k] * (reach - worst);
  }
  return std::nullopt;
}

// The lining's cells where the void kept the cuts its fill made: `cut` is the void as cut, whose
// first `core.points.size()` points are the void's own and whose log says where each later one
// was added. Each prism is split into three tetrahedra; one whose face holds cut nodes (the inner
// triangle's pieces, or nodes on an inner edge, the face then fanned from its third corner) is
// coned from its centroid over its faces so cut. None when a piece has no single inner triangle
// or a cell is not positive.
class CutVoidLining {
 public:
  CutVoidLining(std::vector<Point3>& points, const Envelope& core, const Envelope& cut,
                std::span<const std::uint32_t> to_points)
      : points_(points), core_(core), cut_(cut), to_points_(to_points) {}

  std::optional<std::vector<Quad>> run(std::span<const Prism> prisms) {
    const std::vector<std::vector<std::uint32_t>> holders = surface_holders();
    std::vector<std::uint8_t> used(cut_.points.size(), 0);
    if (!gather_pieces(holders, used) || !gather_chains(holders, used)) return std::nullopt;
    order_chains();
    const std::optional<std::vector<std::uint8_t>> whole = whole_prisms(prisms);
    if (!whole) return std::nullopt;
    for (std::uint32_t i = 0; i < prisms.size(); ++i) {
      const Prism& prism = prisms[i];
      const auto split = (*whole)[i] ? std::nullopt : split_prism(prism, points_);
      if (!split) {
        if (!cone_prism(prism)) return std::nullopt;
        continue;
      }
      for (const Quad& t : *split)
        if (!line_tetrahedron(t)) return std::nullopt;
    }
    return std::move(cells_);
  }

 private:
  // The void's facets whose closure holds each surface point, ascending.
  std::vector<std::vector<std::uint32_t>> surface_holders() const {
    const std::size_t n = core_.points.size();
    std::vector<std::vector<std::uint32_t>> holders(cut_.points.size());
    for (std::uint32_t f = 0; f < core_.facets.size(); ++f)
      for (const std::uint32_t v : core_.facets[f]) holders[v].push_back(f);
    for (std::size_t k = 0; k < cut_.added.size() && n + k < holders.size(); ++k) {
      const SurfaceSplit& a = cut_.added[k];
      std::vector<std::uint32_t> h = common(holders[a.nodes[0]], holders[a.nodes[1]]);
      if (a.kind == SurfaceSplit::Facet) h = common(h, holders[a.nodes[2]]);
      holders[n + k] = std::move(h);
    }
    return holders;
  }

  // The face of a void facet in lining ids.
  FaceKey lining_key(const Tri& f) const { return face_key(to_points_[f[0]], to_points_[f[1]], to_points_[f[2]]); }

  // The pieces of each inner triangle, in lining ids; marks the points they use. False when a
  // piece lies in no single inner triangle.
  bool gather_pieces(const std::vector<std::vector<std::uint32_t>>& holders, std::vector<std::uint8_t>& used) {
    for (const Tri& f : cut_.facets) {
      const std::vector<std::uint32_t> owner = common(common(holders[f[0]], holders[f[1]]), holders[f[2]]);
      if (owner.size() != 1) return false;
      pieces_[lining_key(core_.facets[owner[0]])].push_back({to_points_[f[0]], to_points_[f[1]], to_points_[f[2]]});
      for (const std::uint32_t v : f) used[v] = 1;
    }
    return true;
  }

  // The cut nodes on each inner edge. False when a used cut node is held by neither one nor two
  // inner triangles, or two that share no edge.
  bool gather_chains(const std::vector<std::vector<std::uint32_t>>& holders, std::span<const std::uint8_t> used) {
    for (std::uint32_t v = static_cast<std::uint32_t>(core_.points.size()); v < cut_.points.size(); ++v) {
      const std::vector<std::uint32_t>& h = holders[v];
      if (!used[v] || h.size() == 1) continue;
      if (h.size() != 2) return false;
      std::vector<std::uint32_t> ends;
      for (const std::uint32_t u : core_.facets[h[0]])
        if (std::find(core_.facets[h[1]].begin(), core_.facets[h[1]].end(), u) != core_.facets[h[1]].end())
          ends.push_back(to_points_[u]);
      if (ends.size() != 2) return false;
      chains_[EdgeKey{std::min(ends[0], ends[1]), std::max(ends[0], ends[1])}].push_back(to_points_[v]);
    }
    return true;
  }

  // The projection of v - a on b - a, unscaled.
  double along(std::uint32_t v, const Point3& a, const Point3& b) const {
    return (points_[v][0] - a[0]) * (b[0] - a[0]) + (points_[v][1] - a[1]) * (b[1] - a[1]) +
           (points_[v][2] - a[2]) * (b[2] - a[2]);
  }

  // Each chain from its edge's smaller id to its larger.
  void order_chains() {
    for (auto& [e, chain] : chains_) {
      const Point3 &a = points_[e[0]], &b = points_[e[1]];
      std::sort(chain.begin(), chain.end(),
                [&](std::uint32_t u, std::uint32_t v) { return along(u, a, b) < along(v, a, b); });
    }
  }

  // A face (wound with the cell on its positive side) with cut nodes on the inner edge a-b fanned
  // from its corner w, in the face's winding; false when the edge holds none.
  bool fan(std::uint32_t w, std::uint32_t a, std::uint32_t b, std::vector<Tri>& out) const {
    const auto c = chains_.find(EdgeKey{std::min(a, b), std::max(a, b)});
    if (c == chains_.end()) return false;
    std::vector<std::uint32_t> run{a};
    if (a < b)
      run.insert(run.end(), c->second.begin(), c->second.end());
    else
      run.insert(run.end(), c->second.rbegin(), c->second.rend());
    run.push_back(b);
    for (std::size_t j = 0; j + 1 < run.size(); ++j) out.push_back({w, run[j], run[j + 1]});
    return true;
  }

  // The envelope edge of the prism's side k.
  static EdgeKey side_edge(const Prism& prism, std::size_t k) {
    const std::uint32_t a = prism[k], b = prism[(k + 1) % 3];
    return EdgeKey{std::min(a, b), std::max(a, b)};
  }

  // A prism's faces: the envelope facet, the inner triangle's pieces, and each side cut on the
  // diagonal from its smallest id, or on the other one where bit k of `flips` or `flipped_` holds
  // side k's edge. False when the inner triangle has no pieces.
  bool prism_faces(const Prism& prism, unsigned flips, std::vector<Tri>& out) const {
    out = {Tri{prism[0], prism[1], prism[2]}};
    const auto p = pieces_.find(face_key(prism[3], prism[4], prism[5]));
    if (p == pieces_.end()) return false;
    out.insert(out.end(), p->second.begin(), p->second.end());
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint32_t A = prism[(k + 1) % 3], B = prism[k], C = prism[3 + k], D = prism[3 + (k + 1) % 3];
      const std::uint32_t least = std::min({A, B, C, D});
      const bool flip = ((flips >> k) & 1u) != 0 || flipped_.contains(side_edge(prism, k));
      if ((least == A || least == C) != flip) {
        out.push_back({A, B, C});
        if (!fan(A, C, D, out)) out.push_back({A, C, D});
      } else {
        out.push_back({A, B, D});
        if (!fan(B, C, D, out)) out.push_back({B, C, D});
      }
    }
    return true;
  }

  // A point that sees every face, from the prism's middle.
  std::optional<Point3> apex_of(const Prism& prism, std::span<const Tri> all) const {
    Point3 middle{0, 0, 0};
    for (const std::uint32_t v : prism)
      for (int k = 0; k < 3; ++k) middle[k] += points_[v][k] / 6.0;
    return seeing_point(points_, all, middle);
  }

  // Which prisms are coned whole: the folded ones. One that no point sees whole gets the other
  // diagonal on some of its sides, and the prisms across those sides are coned whole as well.
  // None when a prism sees no apex whatever its diagonals.
  std::optional<std::vector<std::uint8_t>> whole_prisms(std::span<const Prism> prisms) {
    std::unordered_map<EdgeKey, std::vector<std::uint32_t>, KeyHash> side_prisms;
    for (std::uint32_t i = 0; i < prisms.size(); ++i)
      for (std::size_t k = 0; k < 3; ++k) side_prisms[side_edge(prisms[i], k)].push_back(i);
    std::vector<std::uint8_t> whole(prisms.size(), 0);
    for (std::uint32_t i = 0; i < prisms.size(); ++i) {
      if (split_prism(prisms[i], points_)) continue;
      whole[i] = 1;
      // Sides another prism flipped stay so.
      unsigned fixed = 0;
      for (std::size_t k = 0; k < 3; ++k)
        if (flipped_.contains(side_edge(prisms[i], k))) fixed |= 1u << k;
      unsigned flips = 0;
      for (; flips < 8; ++flips) {
        if ((flips & fixed) != 0) continue;
        if (!prism_faces(prisms[i], flips, faces_)) return std::nullopt;
        if (apex_of(prisms[i], faces_)) break;
      }
      if (flips == 8) return std::nullopt;
      for (std::size_t k = 0; k < 3; ++k) {
        if (((flips >> k) & 1u) == 0) continue;
        const EdgeKey e = side_edge(prisms[i], k);
        flipped_.insert(e);
        for (const std::uint32_t j : side_prisms[e]) whole[j] = 1;
      }
    }
    return whole;
  }

  // The prism coned whole from a point that sees all its faces, added after the points.
  bool cone_prism(const Prism& prism) {
    if (!prism_faces(prism, 0, faces_)) return false;
    const std::optional<Point3> apex = apex_of(prism, faces_);
    if (!apex) return false;
    const auto q = static_cast<std::uint32_t>(points_.size());
    points_.push_back(*apex);
    for (const Tri& f : faces_) cells_.push_back({f[0], f[1], f[2], q});
    return true;
  }

  // The tetrahedron's faces into faces_, each cut where the void was, with the corner each faces
  // into `facing`; true when some face was cut.
  bool cut_faces(const Quad& t, std::vector<std::uint32_t>& facing) {
    faces_.clear();
    bool coned = false;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto& l = FACE_VERTICES[i];
      const Tri f{t[static_cast<std::size_t>(l[0])], t[static_cast<std::size_t>(l[1])],
                  t[static_cast<std::size_t>(l[2])]};
      const std::size_t before = faces_.size();
      const auto p = pieces_.find(face_key(f));
      if (p != pieces_.end() && !(p->second.size() == 1 && face_key(p->second[0]) == face_key(f))) {
        faces_.insert(faces_.end(), p->second.begin(), p->second.end());
      } else {
        for (std::size_t k = 0; k < 3 && faces_.size() == before; ++k)
          (void)fan(f[(k + 2) % 3], f[k], f[(k + 1) % 3], faces_);
      }
      if (faces_.size() == before) {
        faces_.push_back(f);
      } else {
        coned = true;
      }
      facing.resize(faces_.size(), t[i]);
    }
    return coned;
  }

  // One tetrahedron of a split prism: kept as it is, or, when a face of it was cut, coned from
  // its centroid (added after the points) over its faces so cut. False when a cone cell is not
  // positive.
  bool line_tetrahedron(const Quad& t) {
    std::vector<std::uint32_t> facing;
    if (!cut_faces(t, facing)) {
      cells_.push_back(t);
      return true;
    }
    Point3 middle{0, 0, 0};
    for (const std::uint32_t v : t)
      for (int k = 0; k < 3; ++k) middle[k] += points_[v][k] / 4.0;
    const auto q = static_cast<std::uint32_t>(points_.size());
    points_.push_back(middle);
    for (std::size_t j = 0; j < faces_.size(); ++j) {
      // Wound so that the corner it faces is on its inner side, then coned.
      Tri f = faces_[j];
      const double side = orient3d(points_[f[0]], points_[f[1]], points_[f[2]], points_[facing[j]]);
      if (side == 0.0 || std::isnan(side)) return false;
      if (side < 0.0) std::swap(f[0], f[1]);
      const Quad cell{f[0], f[1], f[2], q};
      if (!(orient3d(points_[f[0]], points_[f[1]], points_[f[2]], middle) > 0.0)) return false;
      cells_.push_back(cell);
    }
    return true;
  }

  std::vector<Point3>& points_;
  const Envelope& core_;
  const Envelope& cut_;
  std::span<const std::uint32_t> to_points_;
  std::unordered_map<FaceKey, std::vector<Tri>, KeyHash> pieces_;
  std::unordered_map<EdgeKey, std::vector<std::uint32_t>, KeyHash> chains_;
  std::unordered_set<EdgeKey, KeyHash> flipped_;
  std::vector<Quad> cells_;
  std::vector<Tri> faces_;
};

std::optional<std::vector<Quad>> line_cut_void(std::vector<Point3>& points, std::span<const Prism> prisms,
                                               const Envelope& core, const Envelope& cut,
                                               std::span<const std::uint32_t> to_points) {
  return CutVoidLining(points, core, cut, to_points).run(prisms);
}

// What every depth of layer reads of the envelope: the point of each node id, and the facet of
// each face.
struct EnvelopeIndex {
  std::unordered_map<std::uint32_t, std::uint32_t> point_of_id;
  std::unordered_map<FaceKey, Tri, KeyHash> outer_facet;
};

EnvelopeIndex index_envelope(const Envelope& env) {
  EnvelopeIndex index;
  for (std::uint32_t i = 0; i < env.node_ids.size(); ++i) index.point_of_id.emplace(env.node_ids[i], i);
  for (const Tri& f : env.facets) index.outer_facet.emplace(face_key(f), f);
  return index;
}

// One depth's lining: its points (the envelope's own, then the layer's), the point of each front
// node, its prisms and its void.
struct Lining {
  std::vector<Point3> points;
  std::vector<std::uint32_t> point_of;
  std::vector<Prism> prisms;
  Envelope core;
};

// The front nodes as points: the envelope's own, then the layer's at the envelope's working scale.
// False when a node the layer did not grow is no envelope node.
bool place_layer_nodes(const LiningLayer& layer, const Envelope& env, const EnvelopeIndex& index, Lining& lining) {
  lining.points = env.points;
  lining.point_of.resize(layer.positions.size());
  for (std::uint32_t v = 0; v < layer.positions.size(); ++v) {
    if (!layer.grown[v]) {
      const auto it = index.point_of_id.find(layer.node_ids[v]);
      if (it == index.point_of_id.end()) return false;
      lining.point_of[v] = it->second;
      continue;
    }
    lining.point_of[v] = static_cast<std::uint32_t>(lining.points.size());
    // The layer grew in the envelope's own frame unless the lining's caller framed it otherwise.
    const Point3& p = layer.positions[v];
    lining.points.push_back(layer.frame == env.frame ? p : env.frame.working(layer.frame.model(p)));
  }
  return true;
}

// Each prism as its envelope facet, wound into the material, then the layer nodes over its
// corners. False when a prism stands on no envelope facet.
bool wind_prisms(const LiningLayer& layer, const EnvelopeIndex& index, Lining& lining) {
  const std::vector<std::uint32_t>& point_of = lining.point_of;
  for (const auto& prism : layer.prisms) {
    const auto outer =
        index.outer_facet.find(face_key(point_of[prism[3]], point_of[prism[4]], point_of[prism[5]]));
    if (outer == index.outer_facet.end()) return false;
    Prism q{};
    for (std::size_t k = 0; k < 3; ++k) {
      q[k] = outer->second[(3 - k) % 3];
      for (std::size_t j = 0; j < 3; ++j)
        if (point_of[prism[j + 3]] == q[k]) q[k + 3] = point_of[prism[j]];
    }
    lining.prisms.push_back(q);
  }
  return true;
}

// The void: the layer's inner triangles, as an envelope of its own whose node ids are lining points.
void gather_void(const LiningLayer& layer, const Envelope& env, Lining& lining) {
  Envelope& core = lining.core;
  core.frame = env.frame;
  std::vector<std::uint32_t> core_of(lining.points.size(), NO_CELL);
  for (const std::array<std::uint32_t, 3>& t : layer.void_triangles) {
    Tri f{};
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint32_t u = lining.point_of[t[k]];
      if (core_of[u] == NO_CELL) {
        core_of[u] = static_cast<std::uint32_t>(core.points.size());
        core.points.push_back(lining.points[u]);
        core.node_ids.push_back(u);
      }
      f[k] = core_of[u];
    }
    core.facets.push_back(f);
  }
}

// The lining of one layer; none when the layer does not stand on the envelope.
std::optional<Lining> lining_of(const LiningLayer& layer, const Envelope& env, const EnvelopeIndex& index) {
  Lining lining;
  if (!place_layer_nodes(layer, env, index, lining) || !wind_prisms(layer, index, lining)) return std::nullopt;
  gather_void(layer, env, lining);
  return lining;
}

// The void checked as an envelope (a failure throws); false when it encloses no volume.
bool check_void(Envelope& core) {
  core.check_coincident_nodes();
  core.check_facets();
  core.check_edges();
  core.check_crossings();
  core.volume = core.signed_volume();
  return core.volume > 0.0;
}

// The void filled by the mesher's attempts and the prisms lined around the fill: the lining's
// cells, then the fill's, its points added after the lining's; none when either fails.
std::optional<std::vector<Quad>> fill_and_line_void(Lining& lining, std::optional<double> h,
                                                    const LiningSteps& steps) {
  const Envelope& core = lining.core;
  bool kept = false;
  const std::optional<Filled> inner = steps.fill_void(core, h, kept);
  if (!inner) return std::nullopt;
  // The void's points, its cut nodes and inner nodes after the lining's.
  std::vector<std::uint32_t> to_points(inner->points.size());
  for (std::size_t i = 0; i < inner->points.size(); ++i) {
    if (i < core.points.size()) {
      to_points[i] = core.node_ids[i];
      continue;
    }
    to_points[i] = static_cast<std::uint32_t>(lining.points.size());
    lining.points.push_back(inner->points[i]);
  }
  auto cells = line_cut_void(lining.points, lining.prisms, core, kept ? inner->env : core, to_points);
  if (!cells) return std::nullopt;
  for (const Quad& q : inner->cells)
    cells->push_back({to_points[q[0]], to_points[q[1]], to_points[q[2]], to_points[q[3]]});
  return cells;
}

// The cells of the lining and its void; none when they cannot be made.
std::optional<std::vector<Quad>> line_envelope(Lining& lining, std::optional<double> h, const LiningSteps& steps) {
  if (lining.core.facets.empty()) return line_cut_void(lining.points, lining.prisms, lining.core, lining.core, {});
  if (!check_void(lining.core)) return std::nullopt;
  return fill_and_line_void(lining, h, steps);
}

}  // namespace

std::optional<Filled> layer_fill(const Mesh& envelope_mesh, const Envelope& env, std::optional<double> size,
                                 const LiningSteps& steps, const CancelCheck& cancel) {
  // The layer's void is refined towards the envelope's own default size.
  const std::optional<double> h = size ? size : std::optional<double>(env.mean_edge_length() / env.frame.scale);
  const EnvelopeIndex index = index_envelope(env);
  for (const double factor : {0.25, 0.5, 0.125}) {
    try {
      const std::optional<LiningLayer> layer = steps.grow_layer(envelope_mesh, factor, cancel);
      if (!layer) return std::nullopt;
      std::optional<Lining> lining = lining_of(*layer, env, index);
      if (!lining) return std::nullopt;
      const std::optional<std::vector<Quad>> cells = line_envelope(*lining, h, steps);
      if (!cells) continue;
      if (std::optional<Filled> filled = steps.finish(std::move(lining->points), *cells)) return filled;
    } catch (const Error& e) {
      if (e.kind() == Error::Kind::Interrupted) throw;
    }
  }
  return std::nullopt;
}

}  // namespace pym::mesh_ops::internal::tet
