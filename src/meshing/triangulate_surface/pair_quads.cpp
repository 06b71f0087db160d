#include "meshing/triangulate_surface/pair_quads.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/value_buffer.hpp"
#include "meshing/quad_corner.hpp"
#include "meshing/triangulate_surface/point_rows.hpp"

namespace pym::mesh_ops::internal {

namespace {

struct QuadCandidate {
  double score = 0.0;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::array<std::uint32_t, 4> quad{};  // w, a, f, b: the shared edge a → b as `first` holds it
};

// The directed edges of the triangles by their start point, in compressed rows: the edges leaving
// point p are [start[p], start[p + 1]) of `edges`, as (end point, triangle), in list order; a row
// longer than kLong (a point with many edges, a fan's apex) is sorted by end point then triangle,
// to be searched by halves.
struct EdgeRows {
  static constexpr std::size_t kLong = 32;
  std::vector<std::uint32_t> start;
  std::vector<std::array<std::uint32_t, 2>, UninitAllocator<std::array<std::uint32_t, 2>>> edges;

  EdgeRows(std::size_t points, std::span<const std::uint32_t> tri) {
    for (std::uint32_t v : tri) PYM_ASSERT(v < points, "pair_triangles_into_quads: a corner beyond the point list");
    point_rows(points, tri, start, edges, [](const std::uint32_t* v, std::uint32_t t, std::uint32_t k) {
      return std::array<std::uint32_t, 2>{v[(k + 1) % 3], t};
    });
    par::for_ranges(points, par::kTaskGrain, [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p)
        if (start[p + 1] - start[p] > kLong) std::sort(edges.begin() + start[p], edges.begin() + start[p + 1]);
    });
  }
  // The triangle holding the directed edge a → b: the last one listed with it.
  std::optional<std::size_t> holder(std::uint32_t a, std::uint32_t b) const {
    if (start[std::size_t{a} + 1] - start[a] > kLong) {
      const auto row = edges.begin() + start[a], end = edges.begin() + start[std::size_t{a} + 1];
      const auto after = std::upper_bound(row, end, b, [](std::uint32_t x, const auto& e) { return x < e[0]; });
      if (after == row || (*(after - 1))[0] != b) return std::nullopt;
      return (*(after - 1))[1];
    }
    for (std::size_t k = start[std::size_t{a} + 1]; k > start[a]; --k)
      if (edges[k - 1][0] == b) return edges[k - 1][1];
    return std::nullopt;
  }
};

// The cosine of the corner at `at` as corner_angle() computes it, from the lengths of its two sides.
double corner_cosine(const Point2& at, const Point2& to1, const Point2& to2, double l1, double l2) {
  const double ux = to1[0] - at[0], uy = to1[1] - at[1], vx = to2[0] - at[0], vy = to2[1] - at[1];
  return std::clamp((ux * vx + uy * vy) / (l1 * l2), -1.0, 1.0);
}

// The smallest corner angle of the quadrangle w → a → f → b, or none when a corner exceeds
// kMaxQuadCorner, as corner_angle() measures each corner. A side's length is the same either way along it
// (fl(x − y) = −fl(y − x)), so each is measured once, and only where needed: the cosines are first
// estimated with plain square roots (within a few units in the last place of corner_angle()'s), and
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
    const double corners[4] = {corner_angle(w, b, a), corner_angle(a, f, w), corner_angle(f, b, a),
                               corner_angle(b, w, f)};
    if (!(std::max({corners[0], corners[1], corners[2], corners[3]}) <= kMaxQuadCorner)) return std::nullopt;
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
    if (estimate[k] >= highest - 1e-9 && exact[k] != top && exact[k] >= top - 1e-12)
      score = std::min(score, std::acos(exact[k]));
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
  // Strictly convex on the exact orientation, and no corner flatter than kMaxQuadCorner: a pair
  // of triangles along a straight run of nodes would make a quadrangle with a 180° corner.
  if (!(orient2d(p[b], p[w], p[a]) > 0 && orient2d(p[w], p[a], p[*f]) > 0 && orient2d(p[a], p[*f], p[b]) > 0 &&
        orient2d(p[*f], p[b], p[w]) > 0))
    return std::nullopt;
  const auto score = smallest_corner(p[w], p[a], p[*f], p[b]);
  if (!score) return std::nullopt;
  return QuadCandidate{*score, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(*m2), {w, a, *f, b}};
}

// The candidates of all triangles, largest score first, equal scores in list order (triangle,
// then edge). They are found per block of triangles on the pool, dealt into buckets by score (a
// score, at most a right angle, falls in the bucket of its fraction of the right angle, which
// never rises as the score does) in list order, block by block at places counted beforehand, and
// each bucket is sorted stably on the pool; no step depends on the number of threads.
std::vector<QuadCandidate> best_first(const EdgeRows& rows, std::span<const Point2> points,
                                      std::span<const std::uint32_t> triangles) {
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kBuckets = 4096;
  constexpr double kRightAngle = 1.5707963267948966;
  const std::size_t n = triangles.size() / 3;
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  const auto bucket_of = [](double score) {
    const double below = std::floor((1.0 - score / kRightAngle) * static_cast<double>(kBuckets));
    return static_cast<std::uint16_t>(std::clamp(below, 0.0, static_cast<double>(kBuckets - 1)));
  };
  struct Found {
    std::vector<QuadCandidate> candidates;
    std::vector<std::uint16_t> buckets;
  };
  std::vector<Found> found(blocks);
  // place[k * blocks + b]: where block b's first candidate of bucket k goes.
  std::vector<std::uint32_t> place(kBuckets * blocks, 0);
  par::for_ranges(blocks, 1, [&](std::size_t first, std::size_t last) {
    std::vector<std::uint32_t> count(kBuckets);
    for (std::size_t b = first; b < last; ++b) {
      Found& f = found[b];
      for (std::size_t m = b * kBlock; m < std::min(n, (b + 1) * kBlock); ++m)
        for (int j = 0; j < 3; ++j)
          if (auto c = quad_pair_candidate(rows, points, triangles, m, j)) {
            PYM_ASSERT(!std::isnan(c->score), "pair_triangles_into_quads: NaN score");
            f.candidates.push_back(*c);
            f.buckets.push_back(bucket_of(c->score));
          }
      std::fill(count.begin(), count.end(), 0);
      for (std::uint16_t k : f.buckets) ++count[k];
      for (std::size_t k = 0; k < kBuckets; ++k) place[k * blocks + b] = count[k];
    }
  });
  std::vector<std::uint32_t> start(kBuckets + 1, 0);
  std::uint32_t at = 0;
  for (std::size_t k = 0; k < kBuckets; ++k) {
    start[k] = at;
    for (std::size_t b = 0; b < blocks; ++b) at += std::exchange(place[k * blocks + b], at);
  }
  start[kBuckets] = at;
  std::vector<QuadCandidate> out(at);
  par::for_ranges(blocks, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b < last; ++b)
      for (std::size_t x = 0; x < found[b].candidates.size(); ++x)
        out[place[found[b].buckets[x] * blocks + b]++] = found[b].candidates[x];
  });
  // Within a bucket, by score and then by place (the list order): keys sorted, then the
  // candidates moved through a copy of the bucket.
  par::for_ranges(kBuckets, 16, [&](std::size_t first, std::size_t last) {
    std::vector<std::pair<double, std::uint32_t>> keys;
    std::vector<QuadCandidate> copy;
    for (std::size_t k = first; k < last; ++k) {
      const std::size_t size = start[k + 1] - start[k];
      if (size < 2) continue;
      const auto bucket = out.begin() + start[k];
      keys.resize(size);
      for (std::size_t x = 0; x < size; ++x) keys[x] = {bucket[x].score, static_cast<std::uint32_t>(x)};
      std::sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
      });
      copy.assign(bucket, bucket + static_cast<std::ptrdiff_t>(size));
      for (std::size_t x = 0; x < size; ++x) bucket[x] = copy[keys[x].second];
    }
  });
  return out;
}

}  // namespace

QuadPairing pair_triangles_into_quads(std::span<const Point2> points, std::span<const std::uint32_t> triangles) {
  const std::size_t n = triangles.size() / 3;
  const EdgeRows rows(points.size(), triangles);
  const std::vector<QuadCandidate> sorted = best_first(rows, points, triangles);
  QuadPairing out;
  std::vector<std::uint8_t> used(n, 0);
  for (const QuadCandidate& c : sorted) {
    if (used[c.first] || used[c.second]) continue;
    used[c.first] = used[c.second] = 1;
    out.quads.insert(out.quads.end(), c.quad.begin(), c.quad.end());
  }
  for (std::size_t m = 0; m < n; ++m)
    if (!used[m]) out.triangles.insert(out.triangles.end(), triangles.begin() + 3 * m, triangles.begin() + 3 * m + 3);
  return out;
}

}  // namespace pym::mesh_ops::internal
