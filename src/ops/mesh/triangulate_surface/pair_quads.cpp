#include "ops/mesh/triangulate_surface/pair_quads.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/value_buffer.hpp"

namespace pym::mesh_ops::internal {

namespace {

// The largest corner angle of a paired quadrangle: 170°.
constexpr double kMaxPairCorner = 170.0 / 180.0 * 3.14159265358979323846;

struct QuadCandidate {
  double score = 0.0;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::array<std::uint32_t, 2> edge{};
};

// The directed edges of the triangles by their start point, in compressed rows: the edges leaving
// point p are [start[p], start[p + 1]) of `edges`, in list order, as (end point, triangle).
struct EdgeRows {
  std::vector<std::uint32_t> start;
  std::vector<std::array<std::uint32_t, 2>, UninitAllocator<std::array<std::uint32_t, 2>>> edges;

  EdgeRows(std::size_t points, std::span<const std::uint32_t> tri) : start(points + 2, 0), edges(tri.size()) {
    for (std::uint32_t v : tri) {
      PYM_ASSERT(v < points, "pair_triangles_into_quads: a corner beyond the point list");
      ++start[std::size_t{v} + 2];
    }
    for (std::size_t p = 2; p < start.size(); ++p) start[p] += start[p - 1];
    // start[p + 1] is the write position of row p while filling, and its end after.
    const std::size_t n = tri.size() / 3;
    for (std::size_t m = 0; m < n; ++m)
      for (int j = 0; j < 3; ++j)
        edges[start[std::size_t{tri[3 * m + j]} + 1]++] = {tri[3 * m + (j + 1) % 3], static_cast<std::uint32_t>(m)};
  }
  // The triangle holding the directed edge a → b: the last one listed with it.
  std::optional<std::size_t> holder(std::uint32_t a, std::uint32_t b) const {
    for (std::size_t k = start[std::size_t{a} + 1]; k > start[a]; --k)
      if (edges[k - 1][0] == b) return edges[k - 1][1];
    return std::nullopt;
  }
};

double angle(const Point2& at, const Point2& to1, const Point2& to2) {
  const double ux = to1[0] - at[0], uy = to1[1] - at[1], vx = to2[0] - at[0], vy = to2[1] - at[1];
  const double c = (ux * vx + uy * vy) / (std::hypot(ux, uy) * std::hypot(vx, vy));
  return std::acos(std::clamp(c, -1.0, 1.0));
}

// The cosine of the corner at `at` as angle() computes it, from the lengths of its two sides.
double corner_cosine(const Point2& at, const Point2& to1, const Point2& to2, double l1, double l2) {
  const double ux = to1[0] - at[0], uy = to1[1] - at[1], vx = to2[0] - at[0], vy = to2[1] - at[1];
  return std::clamp((ux * vx + uy * vy) / (l1 * l2), -1.0, 1.0);
}

// The smallest corner angle of the quadrangle w → a → f → b, or none when a corner exceeds
// kMaxPairCorner, as angle() measures each corner. A side's length is the same either way along it
// (fl(x − y) = −fl(y − x)), so each is measured once, and only where needed: the cosines are first
// estimated with plain square roots (within a few units in the last place of angle()'s), and
// hypot and acos are taken only for the corners whose cosine may be the largest (acos falls, and
// its error is far below 1e-12), and for all four when the largest corner may come near 170°.
std::optional<double> smallest_corner(const Point2& w, const Point2& a, const Point2& f, const Point2& b) {
  const Point2 sides[4] = {{b[0] - w[0], b[1] - w[1]}, {a[0] - w[0], a[1] - w[1]}, {f[0] - a[0], f[1] - a[1]},
                           {b[0] - f[0], b[1] - f[1]}};  // w→b, w→a, a→f, f→b
  double length[4];
  for (int k = 0; k < 4; ++k) length[k] = std::sqrt(sides[k][0] * sides[k][0] + sides[k][1] * sides[k][1]);
  // Corner k's cosine from the lengths of its two sides (indices into `sides`).
  constexpr int kSide[4][2] = {{0, 1}, {2, 1}, {3, 2}, {0, 3}};
  const auto cosine = [&](int k, const double* l) {
    switch (k) {
      case 0: return corner_cosine(w, b, a, l[kSide[0][0]], l[kSide[0][1]]);
      case 1: return corner_cosine(a, f, w, l[kSide[1][0]], l[kSide[1][1]]);
      case 2: return corner_cosine(f, b, a, l[kSide[2][0]], l[kSide[2][1]]);
      default: return corner_cosine(b, w, f, l[kSide[3][0]], l[kSide[3][1]]);
    }
  };
  double estimate[4];
  bool plain = true;
  for (int k = 0; k < 4; ++k) {
    estimate[k] = cosine(k, length);
    plain = plain && !std::isnan(estimate[k]) && std::isfinite(length[k]) && length[k] > 1e-150;
  }
  const double lowest = std::min({estimate[0], estimate[1], estimate[2], estimate[3]});
  const double highest = std::max({estimate[0], estimate[1], estimate[2], estimate[3]});
  if (!(plain && lowest >= -0.98)) {
    const double corners[4] = {angle(w, b, a), angle(a, f, w), angle(f, b, a), angle(b, w, f)};
    if (!(std::max({corners[0], corners[1], corners[2], corners[3]}) <= kMaxPairCorner)) return std::nullopt;
    return std::min({corners[0], corners[1], corners[2], corners[3]});
  }
  // acos(−0.98) is about 168.5°: no corner comes near 170°.
  double exact[4] = {-1.0, -1.0, -1.0, -1.0};
  bool measured[4] = {false, false, false, false};
  double top = -2.0;
  for (int k = 0; k < 4; ++k) {
    if (estimate[k] < highest - 1e-9) continue;
    for (int side : kSide[k])
      if (!measured[side]) {
        length[side] = std::hypot(sides[side][0], sides[side][1]);
        measured[side] = true;
      }
  }
  for (int k = 0; k < 4; ++k) {
    if (estimate[k] < highest - 1e-9) continue;
    exact[k] = cosine(k, length);
    top = std::max(top, exact[k]);
  }
  double score = std::acos(top);
  for (int k = 0; k < 4; ++k)
    if (estimate[k] >= highest - 1e-9 && exact[k] != top && exact[k] >= top - 1e-12) score = std::min(score, std::acos(exact[k]));
  return score;
}

std::optional<QuadCandidate> quad_pair_candidate(const EdgeRows& rows, std::span<const Point2> p,
                                                 std::span<const std::uint32_t> tri, std::size_t m, int j) {
  const std::uint32_t a = tri[3 * m + j], b = tri[3 * m + (j + 1) % 3], w = tri[3 * m + (j + 2) % 3];
  const auto m2 = rows.holder(b, a);
  if (!m2 || *m2 <= m) return std::nullopt;
  std::optional<std::uint32_t> f;
  for (int k = 0; k < 3 && !f; ++k) {
    const std::uint32_t x = tri[3 * *m2 + k];
    if (x != a && x != b) f = x;
  }
  if (!f) return std::nullopt;
  // Strictly convex on the exact orientation, and no corner flatter than kMaxPairCorner: a pair
  // of triangles along a straight run of nodes would make a quadrangle with a 180° corner.
  if (!(orient2d(p[b], p[w], p[a]) > 0 && orient2d(p[w], p[a], p[*f]) > 0 && orient2d(p[a], p[*f], p[b]) > 0 &&
        orient2d(p[*f], p[b], p[w]) > 0))
    return std::nullopt;
  const auto score = smallest_corner(p[w], p[a], p[*f], p[b]);
  if (!score) return std::nullopt;
  return QuadCandidate{*score, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(*m2), {a, b}};
}

// The candidates' positions, largest score first, equal scores in list order: a stable radix
// sort on the score's bits (non-negative doubles order as their bit patterns).
std::vector<std::uint32_t> best_first(const std::vector<QuadCandidate>& candidates) {
  struct Keyed {
    std::uint64_t key;  // the complement of the score's bits: ascending keys, descending scores
    std::uint32_t at;
  };
  const std::size_t n = candidates.size();
  std::vector<Keyed, UninitAllocator<Keyed>> keys(n), other(n);
  std::uint64_t all_and = ~std::uint64_t{0}, all_or = 0;
  for (std::size_t k = 0; k < n; ++k) {
    PYM_ASSERT(!std::isnan(candidates[k].score), "pair_triangles_into_quads: NaN score");
    keys[k] = {~std::bit_cast<std::uint64_t>(candidates[k].score + 0.0), static_cast<std::uint32_t>(k)};
    all_and &= keys[k].key;
    all_or |= keys[k].key;
  }
  constexpr int kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<std::uint32_t> count(kBuckets);
  for (int shift = 0; shift < 64; shift += kBits) {
    if ((((all_and ^ all_or) >> shift) & (kBuckets - 1)) == 0) continue;  // one digit for all
    std::fill(count.begin(), count.end(), 0);
    for (const Keyed& k : keys) ++count[(k.key >> shift) & (kBuckets - 1)];
    std::uint32_t at = 0;
    for (std::uint32_t& c : count) at += std::exchange(c, at);
    for (const Keyed& k : keys) other[count[(k.key >> shift) & (kBuckets - 1)]++] = k;
    keys.swap(other);
  }
  std::vector<std::uint32_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = keys[k].at;
  return order;
}

}  // namespace

QuadPairing pair_triangles_into_quads(std::span<const Point2> points, std::span<const std::uint32_t> triangles) {
  const std::size_t n = triangles.size() / 3;
  const EdgeRows rows(points.size(), triangles);
  std::vector<QuadCandidate> candidates = par::collect_ranges<QuadCandidate>(
      n, par::kTaskGrain,
      [&](std::size_t first, std::size_t last, std::vector<QuadCandidate>& items, const par::FirstError&) {
        for (std::size_t m = first; m < last; ++m)
          for (int j = 0; j < 3; ++j)
            if (auto c = quad_pair_candidate(rows, points, triangles, m, j)) items.push_back(*c);
      });
  QuadPairing out;
  std::vector<std::uint8_t> used(n, 0);
  const auto order = best_first(candidates);
  for (std::uint32_t k : order) {
    const QuadCandidate& c = candidates[k];
    if (used[c.first] || used[c.second]) continue;
    used[c.first] = used[c.second] = 1;
    const std::uint32_t* t = &triangles[3 * std::size_t{c.first}];
    const auto [a, b] = c.edge;
    std::uint32_t w;
    if (a == t[0] && b == t[1]) {
      w = t[2];
    } else if (a == t[1] && b == t[2]) {
      w = t[0];
    } else {
      PYM_ASSERT(a == t[2] && b == t[0], "pair_triangles_into_quads: the shared edge is not in the first triangle");
      w = t[1];
    }
    const std::uint32_t* s = &triangles[3 * std::size_t{c.second}];
    int k2 = 0;
    while (k2 < 3 && (s[k2] == a || s[k2] == b)) ++k2;
    PYM_ASSERT(k2 < 3, "pair_triangles_into_quads: the second triangle has no fourth corner");
    out.quads.insert(out.quads.end(), {w, a, s[k2], b});
  }
  for (std::size_t m = 0; m < n; ++m)
    if (!used[m]) out.triangles.insert(out.triangles.end(), triangles.begin() + 3 * m, triangles.begin() + 3 * m + 3);
  return out;
}

}  // namespace pym::mesh_ops::internal
