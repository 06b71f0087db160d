#include "ops/mesh/triangulate_surface/pair_quads.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace pym::mesh_ops::internal {

namespace {

// The largest corner angle of a paired quadrangle: 170°.
constexpr double kMaxPairCorner = 170.0 / 180.0 * 3.14159265358979323846;

struct QuadCandidate {
  double score = 0.0;
  std::size_t first = 0;
  std::size_t second = 0;
  std::array<std::uint32_t, 2> edge{};
};

struct EdgeRecord {
  std::uint64_t key;
  std::uint32_t triangle;
};

double angle(const Point2& at, const Point2& to1, const Point2& to2) {
  const double ux = to1[0] - at[0], uy = to1[1] - at[1], vx = to2[0] - at[0], vy = to2[1] - at[1];
  const double c = (ux * vx + uy * vy) / (std::hypot(ux, uy) * std::hypot(vx, vy));
  return std::acos(std::clamp(c, -1.0, 1.0));
}

// The triangle holding a directed edge: the last one listed with it.
std::optional<std::size_t> holder(const std::vector<EdgeRecord>& map, std::uint64_t key) {
  auto it = std::upper_bound(map.begin(), map.end(), key, [](std::uint64_t k, const EdgeRecord& r) { return k < r.key; });
  if (it == map.begin() || std::prev(it)->key != key) return std::nullopt;
  return std::prev(it)->triangle;
}

std::optional<QuadCandidate> quad_pair_candidate(const std::vector<EdgeRecord>& map, std::span<const Point2> p,
                                                 std::span<const std::uint32_t> tri, std::size_t m, int j) {
  const std::uint32_t a = tri[3 * m + j], b = tri[3 * m + (j + 1) % 3], w = tri[3 * m + (j + 2) % 3];
  const auto m2 = holder(map, (std::uint64_t{b} << 32) | a);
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
  const double corners[4] = {angle(p[w], p[b], p[a]), angle(p[a], p[*f], p[w]), angle(p[*f], p[b], p[a]),
                             angle(p[b], p[w], p[*f])};
  if (!(std::max({corners[0], corners[1], corners[2], corners[3]}) <= kMaxPairCorner)) return std::nullopt;
  const double score = std::min({corners[0], corners[1], corners[2], corners[3]});
  return QuadCandidate{score, m, *m2, {a, b}};
}

}  // namespace

QuadPairing pair_triangles_into_quads(std::span<const Point2> points, std::span<const std::uint32_t> triangles) {
  const std::size_t n = triangles.size() / 3;
  std::vector<EdgeRecord> map;
  map.reserve(3 * n);
  for (std::size_t m = 0; m < n; ++m)
    for (int j = 0; j < 3; ++j)
      map.push_back({(std::uint64_t{triangles[3 * m + j]} << 32) | triangles[3 * m + (j + 1) % 3],
                     static_cast<std::uint32_t>(m)});
  std::stable_sort(map.begin(), map.end(), [](const EdgeRecord& x, const EdgeRecord& y) { return x.key < y.key; });
  std::vector<QuadCandidate> candidates = par::collect_ranges<QuadCandidate>(
      n, par::kTaskGrain,
      [&](std::size_t first, std::size_t last, std::vector<QuadCandidate>& items, const par::FirstError&) {
        for (std::size_t m = first; m < last; ++m)
          for (int j = 0; j < 3; ++j)
            if (auto c = quad_pair_candidate(map, points, triangles, m, j)) items.push_back(*c);
      });
  for (const QuadCandidate& c : candidates) PYM_ASSERT(!std::isnan(c.score), "pair_triangles_into_quads: NaN score");
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const QuadCandidate& x, const QuadCandidate& y) { return x.score > y.score; });
  QuadPairing out;
  std::vector<std::uint8_t> used(n, 0);
  for (const QuadCandidate& c : candidates) {
    if (used[c.first] || used[c.second]) continue;
    used[c.first] = used[c.second] = 1;
    const std::uint32_t* t = &triangles[3 * c.first];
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
    const std::uint32_t* s = &triangles[3 * c.second];
    int k = 0;
    while (k < 3 && (s[k] == a || s[k] == b)) ++k;
    PYM_ASSERT(k < 3, "pair_triangles_into_quads: the second triangle has no fourth corner");
    out.quads.insert(out.quads.end(), {w, a, s[k], b});
  }
  for (std::size_t m = 0; m < n; ++m)
    if (!used[m]) out.triangles.insert(out.triangles.end(), triangles.begin() + 3 * m, triangles.begin() + 3 * m + 3);
  return out;
}

}  // namespace pym::mesh_ops::internal
