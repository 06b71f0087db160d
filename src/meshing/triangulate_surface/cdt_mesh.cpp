#include "meshing/triangulate_surface/cdt_mesh.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <utility>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/value_buffer.hpp"

namespace pym::mesh_ops::internal::cdt {

namespace {

constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
// The largest jitter as a fraction of the shortest contour segment.
constexpr double kJitterPerShortest = 1e-4;

// x < y in the total order of doubles (−NaN < −inf < … < +inf < +NaN).
[[gnu::always_inline]] inline bool total_less(double x, double y) {
  auto key = [](double d) {
    const auto b = std::bit_cast<std::int64_t>(d);
    return b < 0 ? b ^ std::numeric_limits<std::int64_t>::max() : b;
  };
  return key(x) < key(y);
}

// The k of the smallest value, ties to the lower k.
[[gnu::always_inline]] inline int smallest(const std::array<double, 3>& o) {
  int h = 0;
  for (int k = 1; k < 3; ++k)
    if (total_less(o[k], o[h])) h = k;
  return h;
}

// The turns of p (pj jittered) against the three edges of t.
[[gnu::always_inline]] inline std::array<double, 3> edge_orients(const CdtMesh& m, const CdtTriangle& t,
                                                                 const Point2& p, const Point2& pj) {
  return {m.turn_to(t.v[0], t.v[1], p, pj), m.turn_to(t.v[1], t.v[2], p, pj), m.turn_to(t.v[2], t.v[0], p, pj)};
}

// The position of cell (x, y) along a Hilbert curve over a 2^16 × 2^16 grid.
std::uint64_t hilbert_key(std::uint32_t x, std::uint32_t y) {
  constexpr std::uint32_t n = 1u << 16;
  std::uint64_t d = 0;
  for (std::uint32_t s = n / 2; s > 0; s /= 2) {
    const std::uint32_t rx = (x & s) ? 1 : 0, ry = (y & s) ? 1 : 0;
    d += std::uint64_t{s} * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        x = n - 1 - x;
        y = n - 1 - y;
      }
      std::swap(x, y);
    }
  }
  return d;
}

// The contour points in the order of a Hilbert curve over their bounding box: each insertion
// then lands next to the previous ones and restores the Delaunay property with a few flips,
// where the loop order (long near-collinear rows under a far super-triangle) needs a number of
// flips that grows with the row. The triangulation of the points is the same.
std::vector<std::uint32_t> insertion_order(std::span<const Point2> p) {
  double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  double hi[2] = {-lo[0], -lo[1]};
  for (const Point2& q : p)
    for (int k = 0; k < 2; ++k) {
      lo[k] = std::min(lo[k], q[k]);
      hi[k] = std::max(hi[k], q[k]);
    }
  const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], 1e-300});
  const auto cell = [&](double v, int k) {
    const double c = std::floor((v - lo[k]) / extent * 65535.0);
    return static_cast<std::uint32_t>(std::clamp(c, 0.0, 65535.0));
  };
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(p.size());
  for (std::size_t i = 0; i < p.size(); ++i)
    keyed[i] = {hilbert_key(cell(p[i][0], 0), cell(p[i][1], 1)), static_cast<std::uint32_t>(i)};
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> order(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) order[i] = keyed[i].second;
  return order;
}

}  // namespace

namespace {
// A 64-bit finaliser: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
}  // namespace

// Two independent hashes of the index, so that no run of indices moves along a line (a jitter
// linear in the index, or equal in x and y, keeps evenly spaced collinear points collinear).
Point2 jitter(std::size_t i, double eps) {
  const std::uint64_t a = mix(static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ull + 0xc657cull);
  const std::uint64_t b = mix(a ^ 0x18caf9ull);
  const double jx = static_cast<double>(a >> 11) * 0x1p-53 - 0.5;
  const double jy = static_cast<double>(b >> 11) * 0x1p-53 - 0.5;
  return {eps * jx, eps * jy};
}

namespace {

// The cosine of a triangle's smallest angle (the largest corner cosine, each clamped to [−1, 1]);
// 1 with a side of zero length.
double max_cosine(const Point2& a, const Point2& b, const Point2& c) {
  const auto d2 = [](const Point2& p, const Point2& q) {
    const double dx = p[0] - q[0], dy = p[1] - q[1];
    return dx * dx + dy * dy;
  };
  const double ab = d2(a, b), bc = d2(b, c), ca = d2(c, a);
  if (ab == 0.0 || bc == 0.0 || ca == 0.0) return 1.0;
  const double lab = std::sqrt(ab), lbc = std::sqrt(bc), lca = std::sqrt(ca);
  const auto corner = [](double s1, double l1, double s2, double l2, double opposite) {
    return std::clamp((s1 + s2 - opposite) / (2.0 * l1 * l2), -1.0, 1.0);
  };
  return std::max({corner(ab, lab, ca, lca, bc), corner(ab, lab, bc, lbc, ca), corner(bc, lbc, ca, lca, ab)});
}

}  // namespace

double min_angle(const Point2& a, const Point2& b, const Point2& c) { return std::acos(max_cosine(a, b, c)); }

// ---- the store -------------------------------------------------------------------------------

std::uint32_t CdtMesh::add_point(const Point2& p, std::uint8_t contour) {
  const auto i = static_cast<std::uint32_t>(points.size());
  points.push_back(p);
  const Point2 d = jitter(i, jitter_eps);
  jittered.push_back({p[0] + d[0], p[1] + d[1]});
  contour_flags.push_back(contour);
  return i;
}

void CdtMesh::note_corners(std::size_t slot, std::array<std::uint32_t, 3> v) {
  for (std::uint32_t p : v) {
    if (p >= point_slot.size()) point_slot.resize(std::size_t{p} + 1 + point_slot.size() / 2, kNoSlot);
    point_slot[p] = static_cast<std::uint32_t>(slot);
  }
}

std::size_t CdtMesh::first_live() const {
  for (std::size_t s = 0; s < triangles.size(); ++s)
    if (!triangles[s].removed) return s;
  return triangles.size();
}

bool CdtMesh::star(std::uint32_t p, std::vector<std::uint32_t>& out) const {
  out.clear();
  if (p >= point_slot.size() || point_slot[p] == kNoSlot) return false;
  const std::uint32_t start = point_slot[p];
  if (!live(start) || triangles[start].corner(p) == 3) return false;
  const std::size_t limit = triangles.size() + 1;
  // Counter-clockwise: across the edge that ends at p.
  std::int64_t at = start;
  bool closed = false, ended = false;
  for (std::size_t n = 0; n < limit && !ended; ++n) {
    out.push_back(static_cast<std::uint32_t>(at));
    const CdtTriangle& t = triangles[at];
    const int k = t.corner(p);
    const std::int32_t next = t.nbr[(k + 2) % 3];
    if (next < 0) {
      ended = true;
    } else {
      if (!live(next) || triangles[next].corner(p) == 3) return false;
      if (next == static_cast<std::int64_t>(start)) closed = ended = true;
      at = next;
    }
  }
  if (!ended) return false;
  if (!closed) {
    // Clockwise from the start, across the edge that leaves p.
    at = start;
    for (std::size_t n = 0; n < limit; ++n) {
      const CdtTriangle& t = triangles[at];
      const std::int32_t prev = t.nbr[t.corner(p)];
      if (prev < 0) break;
      if (!live(prev) || triangles[prev].corner(p) == 3) return false;
      if (prev == static_cast<std::int64_t>(start)) return false;  // open one way, closed the other
      out.push_back(static_cast<std::uint32_t>(prev));
      at = prev;
    }
  }
  if (out.size() > limit) return false;
  return true;
}

std::int64_t CdtMesh::find_edge(std::uint32_t a, std::uint32_t b) const {
  std::vector<std::uint32_t> around;
  std::int64_t best = -1;
  if (star(a, around)) {
    for (std::uint32_t s : around)
      if (triangles[s].edge(a, b) < 3 && (best < 0 || s < best)) best = s;
    return best;
  }
  for (std::size_t s = 0; s < triangles.size(); ++s)
    if (!triangles[s].removed && triangles[s].edge(a, b) < 3) return static_cast<std::int64_t>(s);
  return -1;
}

// ---- location and local changes -----------------------------------------------------------------

namespace {

// locate_triangle; `turns` gets the turns of p against the found triangle's edges when the walk
// ended there with them computed.
std::size_t locate(const CdtMesh& mesh, std::size_t start, const Point2& p, const Point2& pj,
                   std::array<double, 3>* turns) {
  const std::size_t slots = mesh.slots();
  if (start >= slots || mesh.triangles[start].removed) start = mesh.first_live();
  if (start >= slots) return start;
  std::size_t t = start;
  const std::size_t limit = 4 * slots + 64;
  for (std::size_t visits = 0; visits < limit; ++visits) {
    if (mesh.triangles[t].removed) {
      t = mesh.first_live();
      continue;
    }
    const CdtTriangle& tri = mesh.triangles[t];
    const auto o = edge_orients(mesh, tri, p, pj);
    const int h = smallest(o);
    if ((o[0] >= 0 && o[1] >= 0 && o[2] >= 0) || tri.nbr[h] < 0) {
      if (turns) *turns = o;
      return t;
    }
    t = static_cast<std::size_t>(tri.nbr[h]);
  }
  for (std::size_t s = 0; s < slots; ++s) {
    if (mesh.triangles[s].removed) continue;
    const auto o = edge_orients(mesh, mesh.triangles[s], p, pj);
    if (o[0] >= 0 && o[1] >= 0 && o[2] >= 0) {
      if (turns) *turns = o;
      return s;
    }
  }
  if (turns && t < slots) *turns = edge_orients(mesh, mesh.triangles[t], p, pj);
  return t;
}

}  // namespace

std::size_t locate_triangle(const CdtMesh& mesh, std::size_t start, const Point2& p, const Point2& pj) {
  return locate(mesh, start, p, pj, nullptr);
}

std::array<std::size_t, 3> split_triangle(CdtMesh& mesh, std::size_t t, std::uint32_t i) {
  const CdtTriangle old = mesh.triangles[t];
  const std::size_t s1 = mesh.take_slot();
  const std::size_t s2 = mesh.take_slot();
  const auto [a, b, c] = old.v;
  const auto [d, e, f] = old.nbr;
  const auto [g, h, l] = old.constrained;
  const auto T = static_cast<std::int32_t>(t), S1 = static_cast<std::int32_t>(s1), S2 = static_cast<std::int32_t>(s2);
  mesh.write(t, {a, b, i}, {d, S1, S2}, {g, 0, 0});
  mesh.write(s1, {b, c, i}, {e, S2, T}, {h, 0, 0});
  mesh.write(s2, {c, a, i}, {f, T, S1}, {l, 0, 0});
  mesh.relink(d, b, a, T);
  mesh.relink(e, c, b, S1);
  mesh.relink(f, a, c, S2);
  return {t, s1, s2};
}

std::array<std::size_t, 4> split_edge_2(CdtMesh& mesh, std::size_t t, int h, std::uint32_t i) {
  const CdtTriangle tt = mesh.triangles[t];
  const std::uint32_t a = tt.v[h], b = tt.v[(h + 1) % 3], c = tt.v[(h + 2) % 3];
  const std::int32_t u = tt.nbr[h];
  PYM_ASSERT(mesh.live(u), "split_edge_2: inconsistent adjacency");
  const CdtTriangle uu = mesh.triangles[u];
  const int k = uu.edge(b, a);
  PYM_ASSERT(k < 3, "split_edge_2: inconsistent adjacency");
  const std::uint32_t d = uu.v[(k + 2) % 3];
  const int tbc = (h + 1) % 3, tca = (h + 2) % 3;  // t's edges b→c and c→a
  const int uad = (k + 1) % 3, udb = (k + 2) % 3;  // u's edges a→d and d→b
  mesh.remove(t);
  mesh.remove(static_cast<std::size_t>(u));
  const std::size_t T1 = mesh.take_slot(), T2 = mesh.take_slot(), U2 = mesh.take_slot(), U1 = mesh.take_slot();
  const auto I = [](std::size_t s) { return static_cast<std::int32_t>(s); };
  mesh.write(T1, {a, i, c}, {I(U1), I(T2), tt.nbr[tca]}, {0, 0, tt.constrained[tca]});
  mesh.write(T2, {i, b, c}, {I(U2), tt.nbr[tbc], I(T1)}, {0, tt.constrained[tbc], 0});
  mesh.write(U2, {b, i, d}, {I(T2), I(U1), uu.nbr[udb]}, {0, 0, uu.constrained[udb]});
  mesh.write(U1, {i, a, d}, {I(T1), uu.nbr[uad], I(U2)}, {0, uu.constrained[uad], 0});
  mesh.relink(tt.nbr[tca], a, c, I(T1));
  mesh.relink(tt.nbr[tbc], c, b, I(T2));
  mesh.relink(uu.nbr[udb], b, d, I(U2));
  mesh.relink(uu.nbr[uad], d, a, I(U1));
  return {T1, T2, U2, U1};
}

namespace {

// flip_edge with t's neighbour u across edge k known to be live and to hold that edge at m.
std::array<std::size_t, 2> flip_known(CdtMesh& mesh, std::size_t t, int k, std::int32_t u, int m) {
  CdtTriangle& tt = mesh.triangles[t];
  CdtTriangle& uu = mesh.triangles[static_cast<std::size_t>(u)];
  PYM_ASSERT(!uu.removed, "flip_edge: inconsistent adjacency");
  const std::uint32_t a = tt.v[k], c = tt.v[(k + 1) % 3], e = tt.v[(k + 2) % 3];
  const std::uint32_t mv = uu.v[(m + 2) % 3];
  const int tea = (k + 2) % 3, tce = (k + 1) % 3;
  const int uam = (m + 1) % 3, umc = (m + 2) % 3;
  const std::int32_t t_ea = tt.nbr[tea], t_ce = tt.nbr[tce], u_am = uu.nbr[uam], u_mc = uu.nbr[umc];
  const std::uint8_t f_ea = tt.constrained[tea], f_ce = tt.constrained[tce], f_am = uu.constrained[uam],
                     f_mc = uu.constrained[umc];
  const auto T = static_cast<std::int32_t>(t);
  mesh.write(t, {e, a, mv}, {t_ea, u_am, u}, {f_ea, f_am, 0});
  mesh.write(static_cast<std::size_t>(u), {e, mv, c}, {T, u_mc, t_ce}, {0, f_mc, f_ce});
  mesh.relink(t_ea, a, e, T);
  mesh.relink(u_am, mv, a, T);
  mesh.relink(u_mc, c, mv, u);
  mesh.relink(t_ce, e, c, u);
  return {t, static_cast<std::size_t>(u)};
}

}  // namespace

std::array<std::size_t, 2> flip_edge(CdtMesh& mesh, std::size_t t, int k) {
  const CdtTriangle& tt = mesh.triangles[t];
  const std::int32_t u = tt.nbr[k];
  PYM_ASSERT(mesh.live(u), "flip_edge: inconsistent adjacency");
  const int m = mesh.triangles[u].edge(tt.v[(k + 1) % 3], tt.v[k]);
  PYM_ASSERT(m < 3, "flip_edge: inconsistent adjacency");
  return flip_known(mesh, t, k, u, m);
}

namespace {

// The directed edges of the live triangles, sorted by their two end points as a pair (a stable
// radix sort, so in slot order within a pair): the holders of an edge's two directions sit side
// by side, and each query is a binary search.
class EdgeIndex {
 public:
  explicit EdgeIndex(const CdtMesh& mesh) : points_(mesh.points.size()) {
    std::size_t live = 0;
    for (const CdtTriangle& t : mesh.triangles) live += t.removed ? 0 : 1;
    entries_.reserve(3 * live);
    for (std::size_t s = 0; s < mesh.slots(); ++s) {
      const CdtTriangle& t = mesh.triangles[s];
      if (t.removed) continue;
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t a = t.v[k], b = t.v[(k + 1) % 3];
        entries_.push_back({key(a, b), static_cast<std::uint32_t>(s), static_cast<std::uint8_t>(k), way(a, b)});
      }
    }
    sort();
    for (std::size_t e = 0; e < entries_.size();) {
      std::size_t end = e + 1;
      while (end < entries_.size() && entries_[end].key == entries_[e].key) ++end;
      unique_ = unique_ && end - e <= 2 && (end - e == 1 || entries_[e].way != entries_[e + 1].way);
      e = end;
    }
  }
  // The lowest slot holding a → b, or -1.
  std::int64_t lowest(std::uint32_t a, std::uint32_t b) const {
    for (std::size_t e = first(key(a, b)); e < entries_.size() && entries_[e].key == key(a, b); ++e)
      if (entries_[e].way == way(a, b)) return entries_[e].slot;
    return -1;
  }
  // Whether no directed edge is held twice.
  bool unique() const { return unique_; }
  // Every link of every live triangle: the slot holding the reversed edge (the highest, should
  // there be two), or -1.
  void relink(CdtMesh& mesh) const {
    for (std::size_t e = 0; e < entries_.size();) {
      std::size_t end = e + 1;
      while (end < entries_.size() && entries_[end].key == entries_[e].key) ++end;
      std::int32_t last[3] = {-1, -1, -1};
      for (std::size_t x = e; x < end; ++x) last[entries_[x].way] = static_cast<std::int32_t>(entries_[x].slot);
      for (std::size_t x = e; x < end; ++x) {
        const std::uint8_t w = entries_[x].way;
        mesh.triangles[entries_[x].slot].nbr[entries_[x].edge] = last[w == 2 ? 2 : 1 - w];
      }
      e = end;
    }
  }

 private:
  struct Entry {
    std::uint64_t key;
    std::uint32_t slot;
    std::uint8_t edge;
    std::uint8_t way;  // 0 from the lower point to the higher, 1 the other way, 2 a point to itself
  };
  static std::uint8_t way(std::uint32_t a, std::uint32_t b) { return a < b ? 0 : a > b ? 1 : 2; }
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) {
    return std::uint64_t{std::min(a, b)} << 32 | std::max(a, b);
  }
  std::size_t first(std::uint64_t k) const {
    const std::size_t p = k >> 32;
    std::size_t e = row_[p];
    while (e < row_[p + 1] && entries_[e].key < k) ++e;
    return e;
  }
  // Rows by the lower point (a stable counting sort), then each row by the higher point, stably.
  void sort() {
    row_.assign(points_ + 1, 0);
    for (const Entry& e : entries_) ++row_[(e.key >> 32) + 1];
    for (std::size_t p = 0; p < points_; ++p) row_[p + 1] += row_[p];
    std::vector<std::uint32_t> at(row_.begin(), row_.end() - 1);
    std::vector<Entry> sorted(entries_.size());
    for (const Entry& e : entries_) sorted[at[e.key >> 32]++] = e;
    const auto by_key = [](const Entry& x, const Entry& y) { return x.key < y.key; };
    for (std::size_t p = 0; p < points_; ++p) {
      if (row_[p + 1] - row_[p] > 16) {  // a point with many edges
        std::stable_sort(sorted.begin() + row_[p], sorted.begin() + row_[p + 1], by_key);
        continue;
      }
      for (std::size_t x = row_[p] + 1; x < row_[p + 1]; ++x)
        for (std::size_t y = x; y > row_[p] && by_key(sorted[y], sorted[y - 1]); --y)
          std::swap(sorted[y - 1], sorted[y]);
    }
    entries_.swap(sorted);
  }
  std::uint64_t points_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> row_;
  bool unique_ = true;
};

}  // namespace

void rebuild_adjacency(CdtMesh& mesh) { EdgeIndex(mesh).relink(mesh); }

const std::vector<std::size_t>& insert_point(CdtMesh& mesh, std::uint32_t i, std::size_t start,
                                             const CancelCheck& check) {
  check();
  std::array<double, 3> o{};
  const std::size_t t = locate(mesh, start, mesh.points[i], mesh.jittered[i], &o);
  PYM_ASSERT(t < mesh.slots(), "insert_point: the mesh has no triangle");
  const CdtTriangle& tri = mesh.triangles[t];
  const int h = smallest(o);
  std::vector<std::size_t>& touched = mesh.touched;
  touched.clear();
  if (o[h] > 0 || tri.nbr[h] < 0 || tri.constrained[h]) {
    const auto s = split_triangle(mesh, t, i);
    touched.assign(s.begin(), s.end());
  } else {
    const auto s = split_edge_2(mesh, t, h, i);
    touched.assign(s.begin(), s.end());
  }
  std::vector<std::size_t>& stack = mesh.flip_stack;
  stack.assign(touched.begin(), touched.end());
  const std::size_t limit = 8 * mesh.slots() + 256;
  std::size_t popped = 0;
  while (!stack.empty() && popped <= limit) {
    const std::size_t s = stack.back();
    stack.pop_back();
    ++popped;
    const CdtTriangle& cur = mesh.triangles[s];
    if (cur.removed) continue;
    const int ki = cur.corner(i);
    if (ki == 3) continue;
    const int e = (ki + 1) % 3;
    const std::uint32_t a = cur.v[e], b = cur.v[(e + 1) % 3];
    if (cur.constrained[e] || cur.nbr[e] < 0) continue;
    const CdtTriangle& u = mesh.triangles[cur.nbr[e]];
    const int m = u.edge(b, a);
    if (m == 3) continue;
    const std::uint32_t sv = u.v[(m + 2) % 3];
    if (mesh.in_circle(a, b, i, sv) > 0 && mesh.turn(i, a, sv) > 0 && mesh.turn(i, sv, b) > 0) {
      for (std::size_t r : flip_known(mesh, s, e, cur.nbr[e], m)) {
        if (std::find(touched.begin(), touched.end(), r) == touched.end()) touched.push_back(r);
        stack.push_back(r);
      }
    }
  }
  if (!touched.empty()) mesh.hint = touched.back();
  return touched;
}

void flood_interior(CdtMesh& mesh, std::size_t seed, const CancelCheck& check) {
  std::vector<std::size_t> stack{seed};
  mesh.interior[seed] = 1;
  while (!stack.empty()) {
    const std::size_t s = stack.back();
    stack.pop_back();
    check();
    const CdtTriangle& t = mesh.triangles[s];
    for (int k = 0; k < 3; ++k) {
      const std::int32_t n = t.nbr[k];
      if (t.constrained[k] || n < 0 || mesh.interior[n]) continue;
      mesh.interior[n] = 1;
      stack.push_back(static_cast<std::size_t>(n));
    }
  }
}

namespace {

// (q − p) × (r − p) when its sign is sure (beyond the round-off of the plain products), else 0.
[[gnu::always_inline]] inline double sure_orient(const Point2& p, const Point2& q, const Point2& r) {
  const double l = (q[0] - p[0]) * (r[1] - p[1]), m = (q[1] - p[1]) * (r[0] - p[0]);
  const double det = l - m;
  return std::fabs(det) > 3.3306690738754716e-16 * (std::fabs(l) + std::fabs(m)) ? det : 0.0;
}

// The shape of a triangle for improve_min_angle: 2 unless it surely turns counter-clockwise
// with every angle above 8° and no side length near the ends of the double range; else
// kRoomyShape when every angle is surely below 90°, else 1.
constexpr std::uint8_t kRoomyShape = 3;
[[gnu::always_inline]] inline std::uint8_t shape_of(const Point2& a, const Point2& b, const Point2& c) {
  const double e0x = b[0] - a[0], e0y = b[1] - a[1];
  const double e1x = c[0] - b[0], e1y = c[1] - b[1];
  const double e2x = a[0] - c[0], e2y = a[1] - c[1];
  const double s0 = e0x * e0x + e0y * e0y, s1 = e1x * e1x + e1y * e1y, s2 = e2x * e2x + e2y * e2y;
  if (!(std::min({s0, s1, s2}) >= 1e-200 && std::max({s0, s1, s2}) <= 1e200)) return 2;
  const double da = -(e0x * e2x + e0y * e2y), db = -(e1x * e0x + e1y * e0y), dc = -(e2x * e1x + e2y * e1y);
  // The cosine of each corner at most 0.99: dot ≤ 0 or dot² ≤ 0.98 |u|² |v|² (0.98 < 0.99²).
  const auto open = [](double dot, double su, double sv) { return dot <= 0 || dot * dot <= 0.98 * su * sv; };
  if (!(open(da, s0, s2) && open(db, s1, s0) && open(dc, s2, s1) && sure_orient(a, b, c) > 0)) return 2;
  // A cosine above 1e-9, compared squared, on lengths whose product stays a normal double.
  const auto roomy = [](double dot, double su, double sv) {
    const double scale = su * sv;
    return scale >= 1e-280 && dot > 0 && dot * dot > 1e-18 * scale;
  };
  return roomy(da, s0, s2) && roomy(db, s1, s0) && roomy(dc, s2, s1) ? kRoomyShape : 1;
}

// Whether s lies surely outside the circle through the counter-clockwise p, q, r: the plain
// in-circle determinant below minus its round-off bound.
[[gnu::always_inline]] inline bool surely_outside(const Point2& p, const Point2& q, const Point2& r,
                                                   const Point2& s) {
  const double adx = p[0] - s[0], ady = p[1] - s[1];
  const double bdx = q[0] - s[0], bdy = q[1] - s[1];
  const double cdx = r[0] - s[0], cdy = r[1] - s[1];
  const double alift = adx * adx + ady * ady, blift = bdx * bdx + bdy * bdy, clift = cdx * cdx + cdy * cdy;
  const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  const double cdxady = cdx * ady, adxcdy = adx * cdy;
  const double adxbdy = adx * bdy, bdxady = bdx * ady;
  const double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
  const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * alift +
                           (std::fabs(cdxady) + std::fabs(adxcdy)) * blift +
                           (std::fabs(adxbdy) + std::fabs(bdxady)) * clift;
  return det < -1.1102230246251577e-15 * permanent;  // (10 + 96ε)ε
}

// What improve_min_angle keeps per slot it visits during one call.
struct SlotState {
  double cosine;  // the largest corner cosine, -2 until computed
  std::uint32_t stamp;  // the flip count after the slot was last flipped
  std::array<std::uint32_t, 3> judged;  // per edge: 1 + the flip count when its pair was last judged
  std::int32_t changed;  // 1 + the pass in which the slot was last flipped, 0 for none
};
constexpr SlotState kFresh{-2.0, 0, {0, 0, 0}, 0};

// The first pass's verdicts per slot edge: no candidate (kNone), surely kept (kKept), or to be
// judged in the pass (kJudge).
constexpr std::uint8_t kJudge = 0, kNone = 1, kKept = 2;

// The passes of improve_min_angle over one mesh: flips of interior pairs that raise their smaller
// minimum angle.
class MinAngleFlips {
 public:
  explicit MinAngleFlips(CdtMesh& mesh)
      : mesh_(mesh), P_(mesh.points), T_(mesh.triangles), slots_(mesh.slots()), state_at_(slots_), shape_(slots_),
        verdict_(3 * slots_) {}

  void start_slots();
  void prejudge_pairs();
  void mark_first_pass();
  bool run_pass(int pass);

 private:
  SlotState& state(std::size_t s) {
    if (state_at_[s] == 0) {
      states_.push_back(kFresh);
      state_at_[s] = static_cast<std::uint32_t>(states_.size());
    }
    return states_[state_at_[s] - 1];
  }
  double slot_cosine(std::size_t s) {
    SlotState& st = state(s);
    if (st.cosine == -2.0) {
      const auto& v = T_[s].v;
      st.cosine = max_cosine(P_[v[0]], P_[v[1]], P_[v[2]]);
    }
    return st.cosine;
  }
  bool slot_shape(std::size_t s) {
    if (shape_[s] == 0) {
      const auto& v = T_[s].v;
      shape_[s] = shape_of(P_[v[0]], P_[v[1]], P_[v[2]]);
    }
    return shape_[s] != 2;
  }
  bool in_play(std::size_t s) const { return !T_[s].removed && mesh_.interior[s]; }
  // Most pairs are Delaunay with no sharp triangle, and their flip cannot gain: of the two
  // diagonals of a convex quadrilateral the Delaunay one has the larger smallest angle, and with
  // every angle above 8° and no length near the ends of the double range, the angles compared
  // below err by far less than the 1e-6 margin (a new angle near 0 stays far below the old ones).
  // Only sure verdicts are taken: the turns and the in-circle sign beyond their round-off bounds.
  bool surely_kept(std::size_t s, std::size_t un, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                   std::uint32_t d) {
    return slot_shape(s) && slot_shape(un) && sure_orient(P_[c], P_[a], P_[d]) > 0 &&
           sure_orient(P_[c], P_[d], P_[b]) > 0 && surely_outside(P_[a], P_[b], P_[c], P_[d]);
  }
  static bool bit(const std::vector<std::uint64_t>& bits, std::size_t s) { return (bits[s / 64] >> (s % 64)) & 1; }
  static void mark(std::vector<std::uint64_t>& bits, std::size_t s) { bits[s / 64] |= std::uint64_t{1} << (s % 64); }
  void mark_around(std::vector<std::uint64_t>& bits, std::size_t s) const {
    mark(bits, s);
    for (std::int32_t n : T_[s].nbr)
      if (n >= 0) mark(bits, static_cast<std::size_t>(n));
  }
  bool judge_in_pass(std::size_t s, int k, int pass);

  CdtMesh& mesh_;
  const std::vector<Point2>& P_;
  const std::vector<CdtTriangle>& T_;
  const std::size_t slots_;
  // `state_at_` and `shape_` are set for every slot on the pool (start_slots), each page first
  // touched by the task that uses it. The state of the few slots the passes visit is made on first
  // use (a deque keeps it in place); `state_at_` holds 1 + a slot's place there, 0 for none yet.
  std::vector<std::uint32_t, UninitAllocator<std::uint32_t>> state_at_;
  std::deque<SlotState> states_;
  // shape_of per slot, 0 when not known (apart from `state`, to stay in cache).
  std::vector<std::uint8_t, UninitAllocator<std::uint8_t>> shape_;
  // Per slot edge, the first pass's verdict.
  std::vector<std::uint8_t, UninitAllocator<std::uint8_t>> verdict_;
  // Per slot, a bit: to visit in this pass, in the coming pass, flipped in any pass.
  std::vector<std::uint64_t> marked_, next_, flipped_ever_;
  std::uint32_t flips_ = 0;
};

// Every slot without a state, with its shape when in play, and every verdict to be judged.
void MinAngleFlips::start_slots() {
  par::for_ranges(slots_, light_grain(slots_), [&](std::size_t first, std::size_t last) {
    std::fill(verdict_.begin() + static_cast<std::ptrdiff_t>(3 * first),
              verdict_.begin() + static_cast<std::ptrdiff_t>(3 * last), kJudge);
    for (std::size_t s = first; s < last; ++s) {
      state_at_[s] = 0;
      const auto& v = T_[s].v;
      shape_[s] = in_play(s) ? shape_of(P_[v[0]], P_[v[1]], P_[v[2]]) : 0;
    }
  });
}

// The first pass's verdicts, judged in parallel on the mesh as it comes. The lower slot of a pair
// judges it; a pair surely kept is so from both sides. A verdict holds in the pass while neither
// slot of its pair has been flipped.
void MinAngleFlips::prejudge_pairs() {
  par::for_ranges(slots_, light_grain(slots_), [&](std::size_t first, std::size_t last) {
    for (std::size_t s = first; s < last; ++s) {
      if (!in_play(s)) continue;
      const CdtTriangle& t = T_[s];
      if (s + 8 < last && shape_[s + 8] != kRoomyShape)
        for (std::int32_t n : T_[s + 8].nbr)
          if (n > static_cast<std::int32_t>(s + 8)) __builtin_prefetch(&T_[static_cast<std::size_t>(n)]);
      for (int k = 0; k < 3; ++k) {
        const std::int32_t un = t.nbr[k];
        // Two acute triangles cannot gain by a flip: their angles opposite the shared edge sum
        // to less than 180°, so it is the Delaunay diagonal of the quadrilateral, whose smallest
        // angle is the larger. Judged alike from either side.
        if (un >= 0 && !t.constrained[k] && shape_[s] == kRoomyShape && shape_[un] == kRoomyShape) {
          verdict_[3 * s + k] = kKept;
          continue;
        }
        // A pair with a lower slot is that slot's to judge (an entry left unjudged is judged in
        // the pass itself).
        if (un >= 0 && static_cast<std::size_t>(un) < s && !t.constrained[k]) continue;
        if (t.constrained[k] || !mesh_.live(un) || !mesh_.interior[un]) {
          verdict_[3 * s + k] = kNone;
          continue;
        }
        const auto u_slot = static_cast<std::size_t>(un);
        const std::uint32_t a = t.v[k], b = t.v[(k + 1) % 3], c = t.v[(k + 2) % 3];
        const CdtTriangle& u = T_[u_slot];
        const int m = u.edge(b, a);
        if (m == 3) {
          verdict_[3 * s + k] = kNone;
          continue;
        }
        // Not flipped either way, convex or not: a quadrilateral that is not convex fails the
        // convexity test, or passes it only with a triangle (c, a, d) or (c, d, b) so flat that
        // its smallest angle stays far below those of the two well-shaped triangles.
        const std::uint32_t d = u.v[(m + 2) % 3];
        if (slot_shape(s) && slot_shape(u_slot) && surely_outside(P_[a], P_[b], P_[c], P_[d])) {
          verdict_[3 * s + k] = kKept;
          if (u.nbr[m] == static_cast<std::int32_t>(s)) verdict_[3 * u_slot + m] = kKept;
        }
      }
    }
  });
}

// A pair of slots neither of which changed since the previous pass began was judged then in the
// same state and not flipped: it is skipped, with the same outcome. So is a pair judged convex
// and not worth a flip, from either side, neither slot flipped since: the angle comparison is
// symmetric in the pair, and when the convexity test (asymmetric in its round-off) fails from
// the other side the pair is not flipped either.
// After the first pass only slots flipped in this pass or the previous one, and their
// neighbours, can hold such a pair: a bit per slot marks them (`next_` for the coming pass). The
// first pass takes the slots with a pair left to judge, and those next to a slot it flipped
// (a pair whose verdict a flip voided has a flipped slot: its other slot was marked then).
void MinAngleFlips::mark_first_pass() {
  marked_.assign((slots_ + 63) / 64, 0);
  next_.assign(marked_.size(), 0);
  flipped_ever_.assign(marked_.size(), 0);
  par::for_ranges(next_.size(), light_grain(slots_) / 64, [&](std::size_t first, std::size_t last) {
    for (std::size_t w = first; w < last; ++w)
      for (std::size_t s = 64 * w; s < std::min(slots_, 64 * w + 64); ++s)
        if (in_play(s) && (verdict_[3 * s] == kJudge || verdict_[3 * s + 1] == kJudge || verdict_[3 * s + 2] == kJudge))
          next_[w] |= std::uint64_t{1} << (s % 64);
  });
}

// One pass over the slots marked for it; false when it flipped none.
bool MinAngleFlips::run_pass(int pass) {
  bool flipped = false;
  std::swap(marked_, next_);
  std::fill(next_.begin(), next_.end(), 0);
  for (std::size_t s = 0; s < slots_; ++s) {
    const std::uint64_t word = marked_[s / 64] >> (s % 64);
    if (word == 0) {
      s = (s / 64 + 1) * 64 - 1;
      continue;
    }
    s += static_cast<std::size_t>(std::countr_zero(word));
    if (s >= slots_) break;
    if (!in_play(s)) continue;
    for (int k = 0; k < 3; ++k)
      if (judge_in_pass(s, k, pass)) flipped = true;
  }
  return flipped;
}

// The pair of slot s across its edge k, flipped when that raises its smaller minimum angle by
// more than 1e-6; true when flipped.
bool MinAngleFlips::judge_in_pass(std::size_t s, int k, int pass) {
  const CdtTriangle& t = T_[s];
  const std::int32_t un = t.nbr[k];
  // A verdict kept from both sides needs no note in `judged`: while neither slot is
  // flipped the verdicts answer, and a flip voids the note.
  if (pass == 0 && !bit(flipped_ever_, s) && (un < 0 || !bit(flipped_ever_, static_cast<std::size_t>(un))) &&
      verdict_[3 * s + k] != kJudge)
    return false;
  SlotState& ss = state(s);
  if (t.constrained[k] || !mesh_.live(un) || !mesh_.interior[un]) return false;
  const auto u_slot = static_cast<std::size_t>(un);
  SlotState& su = state(u_slot);
  if (pass > 0 && ss.changed < pass && su.changed < pass) return false;
  const std::uint32_t a = t.v[k], b = t.v[(k + 1) % 3], c = t.v[(k + 2) % 3];
  const CdtTriangle& u = T_[u_slot];
  const int m = u.edge(b, a);
  if (m == 3) return false;
  const std::uint32_t latest = std::max(ss.stamp, su.stamp);
  if (ss.judged[k] > latest || su.judged[m] > latest) return false;
  const std::uint32_t d = u.v[(m + 2) % 3];
  if (!(orient2d(P_[c], P_[a], P_[d]) > 0 && orient2d(P_[c], P_[d], P_[b]) > 0)) return false;
  if (surely_kept(s, u_slot, a, b, c, d)) {
    ss.judged[k] = flips_ + 1;
    return false;
  }
  // The smaller minimum angle of each pair; acos falls, so a pair whose largest cosine does
  // not drop cannot gain and needs no acos.
  const double b1 = slot_cosine(s), b2 = slot_cosine(u_slot);
  const double a1 = max_cosine(P_[c], P_[a], P_[d]), a2 = max_cosine(P_[c], P_[d], P_[b]);
  const bool plain = !std::isnan(b1) && !std::isnan(b2) && !std::isnan(a1) && !std::isnan(a2);
  if ((plain && std::max(a1, a2) >= std::max(b1, b2)) ||
      !(std::min(std::acos(a1), std::acos(a2)) > std::min(std::acos(b1), std::acos(b2)) + 1e-6)) {
    ss.judged[k] = flips_ + 1;
    return false;
  }
  flip_edge(mesh_, s, k);
  ++flips_;
  for (std::size_t f : {s, u_slot}) {
    mark_around(next_, f);
    mark_around(marked_, f);
    mark(flipped_ever_, f);
    shape_[f] = 0;
    state(f).changed = pass + 1;
    state(f).stamp = flips_;
  }
  ss.cosine = a1;
  su.cosine = a2;
  return true;
}

}  // namespace

void improve_min_angle(CdtMesh& mesh, int max_passes) {
  MinAngleFlips flips(mesh);
  flips.start_slots();
  flips.prejudge_pairs();
  flips.mark_first_pass();
  for (int pass = 0; pass < max_passes; ++pass)
    if (!flips.run_pass(pass)) break;
}

std::vector<std::uint32_t> interior_triangles(const CdtMesh& mesh, std::vector<std::uint32_t>* slots) {
  // Counted per block of slots, then each block written at its place.
  constexpr std::size_t kBlock = 4096;
  const std::size_t blocks = (mesh.slots() + kBlock - 1) / kBlock;
  const auto taken = [&](std::size_t s) { return !mesh.triangles[s].removed && mesh.interior[s]; };
  std::vector<std::size_t> at(blocks + 1, 0);
  par::for_ranges(blocks, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b < last; ++b)
      for (std::size_t s = b * kBlock; s < std::min(mesh.slots(), (b + 1) * kBlock); ++s) at[b + 1] += taken(s) ? 1 : 0;
  });
  for (std::size_t b = 0; b < blocks; ++b) at[b + 1] += at[b];
  std::vector<std::uint32_t> out(3 * at[blocks]);
  if (slots) slots->resize(at[blocks]);
  par::for_ranges(blocks, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b < last; ++b) {
      std::size_t to = at[b];
      for (std::size_t s = b * kBlock; s < std::min(mesh.slots(), (b + 1) * kBlock); ++s) {
        if (!taken(s)) continue;
        std::copy(mesh.triangles[s].v.begin(), mesh.triangles[s].v.end(), out.begin() + static_cast<std::ptrdiff_t>(3 * to));
        if (slots) (*slots)[to] = static_cast<std::uint32_t>(s);
        ++to;
      }
    }
  });
  return out;
}

// ---- construction ---------------------------------------------------------------------------------

namespace {

// The contour's points, jittered far below its extent and its shortest segment, and a super
// triangle around them as the first triangle.
void start_mesh(CdtMesh& mesh, std::span<const Point2> contour, std::span<const LoopSpan> loops) {
  const std::size_t n = contour.size();
  double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  double hi[2] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const Point2& p : contour)
    for (int k = 0; k < 2; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  const double dx = hi[0] - lo[0], dy = hi[1] - lo[1];
  const double diag2 = dx * dx + dy * dy;
  if (n == 0 || diag2 == 0.0) fail("triangulate_surface: contour is degenerate (zero extent)");
  // The jitter stays far below the shortest contour segment too: one comparable to it would move
  // a short segment's end points across each other's lines, and the triangulation of the jittered
  // points would no longer be one of the true points.
  double shortest2 = diag2;
  for (const LoopSpan& l : loops)
    for (std::size_t k = 0; k < l.count; ++k) {
      const Point2& a = contour[l.start + k];
      const Point2& b = contour[l.start + (k + 1) % l.count];
      const double ex = b[0] - a[0], ey = b[1] - a[1], e2 = ex * ex + ey * ey;
      if (e2 > 0.0) shortest2 = std::min(shortest2, e2);
    }
  mesh.jitter_eps = std::min(1e-7 * std::sqrt(diag2), kJitterPerShortest * std::sqrt(shortest2));
  for (const Point2& p : contour) mesh.add_point(p, 1);
  const double cx = (lo[0] + hi[0]) / 2, cy = (lo[1] + hi[1]) / 2;
  const double e = std::max(std::max(dx, 1e-12), std::max(dy, 1e-12));
  const double D = 1000.0 * e + 1.0;
  mesh.add_point({cx - 2 * D, cy - D}, 0);
  mesh.add_point({cx + 2 * D, cy - D}, 0);
  mesh.add_point({cx, cy + 2 * D}, 0);
  mesh.first_super = n;
  const auto N = static_cast<std::uint32_t>(n);
  const std::size_t s0 = mesh.take_slot();
  mesh.write(s0, {N, N + 1, N + 2}, {-1, -1, -1}, {0, 0, 0});
  mesh.hint = 0;
}

using Segments = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Every contour segment missing from the triangulation recovered.
void recover_segments(CdtMesh& mesh, const Segments& segments) {
  std::vector<std::uint32_t> around;
  for (const auto& [a, b] : segments) {
    // Two corners of one triangle always share an edge.
    bool present = false;
    if (mesh.star(a, around)) {
      for (std::uint32_t s : around) present = present || mesh.triangles[s].corner(b) < 3;
    } else {
      for (std::size_t s = 0; s < mesh.slots() && !present; ++s)
        present = !mesh.triangles[s].removed && mesh.triangles[s].corner(a) < 3 && mesh.triangles[s].corner(b) < 3;
    }
    if (!present) recover_segment(mesh, a, b);
  }
}

// The triangles relinked through their edges and both sides of each segment marked constrained;
// whether each directed edge had one holder.
bool constrain_segments(CdtMesh& mesh, const Segments& segments) {
  const EdgeIndex index(mesh);
  const bool unique = index.unique();
  index.relink(mesh);
  for (const auto& [a, b] : segments) {
    const std::int64_t ab = index.lowest(a, b), ba = index.lowest(b, a);
    if (ab < 0 || ba < 0) fail("triangulate_surface: internal error recovering a boundary edge");
    mesh.triangles[ab].constrained[mesh.triangles[ab].edge(a, b)] = 1;
    mesh.triangles[ba].constrained[mesh.triangles[ba].edge(b, a)] = 1;
  }
  return unique;
}

// The triangles on a super vertex removed, the super points dropped and the links mended.
void remove_super(CdtMesh& mesh, std::size_t n, bool unique) {
  const auto N = static_cast<std::uint32_t>(n);
  for (std::size_t s = 0; s < mesh.slots(); ++s) {
    const CdtTriangle& t = mesh.triangles[s];
    if (t.removed) continue;
    if (t.v[0] >= N || t.v[1] >= N || t.v[2] >= N) mesh.remove(s);
  }
  mesh.points.resize(n);
  mesh.jittered.resize(n);
  mesh.contour_flags.resize(n);
  if (unique) {
    // Each directed edge had one holder, linked above: a link to a removed triangle goes, and
    // the others stand, as a rebuild would find them.
    for (CdtTriangle& t : mesh.triangles)
      if (!t.removed)
        for (std::int32_t& nb : t.nbr)
          if (nb >= 0 && mesh.triangles[nb].removed) nb = -1;
  } else {
    rebuild_adjacency(mesh);
  }
}

// Delaunay pass over every edge.
void delaunay_pass(CdtMesh& mesh) {
  std::deque<std::pair<std::size_t, int>> queue;
  for (std::size_t s = 0; s < mesh.slots(); ++s)
    if (!mesh.triangles[s].removed)
      for (int k = 0; k < 3; ++k) queue.emplace_back(s, k);
  const std::size_t limit = 20 * mesh.slots() + 100;
  for (std::size_t popped = 0; !queue.empty() && popped <= limit; ++popped) {
    const auto [s, k] = queue.front();
    queue.pop_front();
    const CdtTriangle& t = mesh.triangles[s];
    if (t.removed || t.constrained[k] || !mesh.live(t.nbr[k])) continue;
    const std::uint32_t p = t.v[k], q = t.v[(k + 1) % 3], r = t.v[(k + 2) % 3];
    const CdtTriangle& u = mesh.triangles[t.nbr[k]];
    const int m = u.edge(q, p);
    if (m == 3) continue;
    const std::uint32_t sv = u.v[(m + 2) % 3];
    if (!(mesh.in_circle(p, q, r, sv) <= 0) && mesh.turn(r, p, sv) > 0 && mesh.turn(r, sv, q) > 0) {
      for (std::size_t f : flip_edge(mesh, s, k))
        for (int j = 0; j < 3; ++j) queue.emplace_back(f, j);
    }
  }
}

}  // namespace

CdtMesh build(std::span<const Point2> contour, std::span<const LoopSpan> loops, const CancelCheck& check) {
  CdtMesh mesh;
  const std::size_t n = contour.size();
  start_mesh(mesh, contour, loops);
  const auto order = insertion_order(contour);
  for (std::uint32_t i : order) insert_point(mesh, i, mesh.hint, check);

  Segments segments;
  for (const LoopSpan& l : loops)
    for (std::size_t k = 0; k < l.count; ++k)
      segments.emplace_back(static_cast<std::uint32_t>(l.start + k), static_cast<std::uint32_t>(l.start + (k + 1) % l.count));
  recover_segments(mesh, segments);
  const bool unique = constrain_segments(mesh, segments);
  remove_super(mesh, n, unique);
  delaunay_pass(mesh);

  std::int64_t seed = -1;
  for (std::size_t s = 0; s < mesh.slots() && seed < 0; ++s)
    if (!mesh.triangles[s].removed && mesh.triangles[s].edge(0, 1) < 3) seed = static_cast<std::int64_t>(s);
  if (seed < 0) fail("triangulate_surface: internal error locating the domain interior");
  flood_interior(mesh, static_cast<std::size_t>(seed), check);
  mesh.track_corners = false;
  return mesh;
}

}  // namespace pym::mesh_ops::internal::cdt
