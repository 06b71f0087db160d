/*
 * Fills one loop by recursion: three nodes become a triangle, four are closed directly, and a
 * longer loop loses an ear or is split in two, each part going back to Closer::close. When neither
 * cut is found, the whole loop is triangulated. LoopShape holds the positions of one loop and
 * answers whether a chord stays inside; Closer chooses the cuts and appends to the caller's
 * ClosedCells. Each cut leaves strictly shorter loops, which ends the recursion, and new nodes go
 * into cells but not into the loops still to be closed.
 */
#include "meshing/paving/close.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "meshing/bucket_grid.hpp"
#include "meshing/planar.hpp"
#include "meshing/triangulation.hpp"

namespace pym::paving::internal {
namespace {

// A loop's points with a grid over its edges, for the diagonal tests of one loop.
class LoopShape {
 public:
  explicit LoopShape(std::vector<Point2> p) : p_(std::move(p)), grid_(ProximityGrid::from_polygon(p_, 0.0)) {}

  // Positions wrap around, so callers may pass i + 1, or i + n - 1 for the one before i.
  const Point2& at(std::size_t k) const { return p_[k % p_.size()]; }
  std::size_t size() const { return p_.size(); }

  // Both positions must be below size(): at() would wrap a larger one, but the comparisons with
  // edge numbers below would not match it.
  bool diagonal_is_inside(std::size_t i, std::size_t j) const {
    const std::size_t n = p_.size();
    const Point2& a = at(i);
    const Point2& b = at(j);
    // Loop edges near the chord, but for the four at its ends.
    const bool crossed = grid_.any_in_box(a, b, [&](std::uint32_t e) {
      const std::size_t f = (e + 1) % n;
      // Edges that share an end with the chord touch it there in any case and would count as
      // crossings.
      if (e == i || e == j || f == i || f == j) return false;
      return segments_intersect(a, b, p_[e], p_[f]);
    });
    if (crossed) return false;
    const Point2& p = at(i + n - 1);
    const Point2& q = at(i + 1);
    // g is the turn at a, h and l tell whether b lies left of the edge leaving a and of the edge
    // entering it. A convex corner needs both, a reflex or straight one either. For the unit
    // square with a = (0,0), q = (1,0), b = (1,1), p = (0,1), all three are 1 and the chord
    // passes.
    const double g = orient2d(p, a, q), h = orient2d(a, q, b), l = orient2d(p, a, b);
    return g > 0.0 ? (h > 0.0 && l > 0.0) : (h > 0.0 || l > 0.0);
  }

 private:
  // Declared before grid_, because members are initialised in this order and the grid is built
  // from p_.
  std::vector<Point2> p_;
  ProximityGrid grid_;
};

// Works on one collector for a whole call. New ids count on from the points already in it, so
// points from earlier loops keep their numbers.
class Closer {
 public:
  Closer(std::span<const Point2> points, std::uint32_t first_new_id, ClosedCells& out, bool round_ranks)
      : points_(points), first_new_id_(first_new_id), out_(out), round_ranks_(round_ranks) {}

  // Tries the cuts in order of preference. Fewer than three nodes add nothing.
  void close(const std::vector<std::uint32_t>& loop) {
    const std::size_t n = loop.size();
    if (n < 3) return;
    if (n == 3) {
      out_.triangles.push_back({loop[0], loop[1], loop[2]});
      return;
    }
    if (n == 4) return close_four(loop);
    std::vector<Point2> p;
    p.reserve(n);
    for (const std::uint32_t v : loop) {
      PYM_ASSERT(v < points_.size(), "close_loop: a loop of five or more nodes names a new node");
      p.push_back(points_[v]);
    }
    const LoopShape shape(std::move(p));
    // An ear comes first on an odd loop, since it costs one triangle and leaves an even loop,
    // which quadrangles alone can fill. An odd loop without a usable ear goes on to split.
    if (n % 2 == 1 && cut_ear(loop, shape)) return;
    if (split(loop, shape)) return;
    triangulate(loop, shape);
  }

 private:
  // Scores that round to the same value tie, and the strict comparisons of the callers then keep
  // the first candidate.
  double ranked(double score) const { return round_ranks_ ? rank_rounded(score) : score; }

  const Point2& point(std::uint32_t v) const {
    if (v < points_.size()) return points_[v];
    const std::size_t k = v - points_.size();
    PYM_ASSERT(k < out_.new_points.size(), "close_loop: node beyond the new points");
    return out_.new_points[k];
  }

  void close_four(const std::vector<std::uint32_t>& l) {
    const Point2 P[4] = {point(l[0]), point(l[1]), point(l[2]), point(l[3])};
    if (quad_is_convex(P[0], P[1], P[2], P[3])) {
      out_.quads.push_back({l[0], l[1], l[2], l[3]});
      return;
    }
    // The first corner that does not turn left; a straight corner counts too.
    std::optional<std::size_t> reflex;
    for (std::size_t d = 0; d < 4 && !reflex; ++d) {
      if (orient2d(P[(d + 3) % 4], P[d], P[(d + 1) % 4]) <= 0.0) reflex = d;
    }
    if (reflex && split_four(l, P, *reflex)) return;
    std::size_t b = reflex.value_or(0);
    // Takes the diagonal that leaves two counter-clockwise triangles, 0-2 before 1-3. For (0,0),
    // (4,0), (1,1), (0,4) the reflex corner is 2, and 0-2 gives 4 and 4, so b = 0. If neither
    // fits, the cut starts at the reflex corner, so that the loop still gets cells.
    if (orient2d(P[0], P[1], P[2]) > 0.0 && orient2d(P[0], P[2], P[3]) > 0.0) {
      b = 0;
    } else if (orient2d(P[1], P[2], P[3]) > 0.0 && orient2d(P[1], P[3], P[0]) > 0.0) {
      b = 1;
    }
    out_.triangles.push_back({l[b], l[(b + 1) % 4], l[(b + 2) % 4]});
    out_.triangles.push_back({l[b], l[(b + 2) % 4], l[(b + 3) % 4]});
  }

  // Two quadrangles around one new node near the diagonal from the reflex corner d.
  bool split_four(const std::vector<std::uint32_t>& l, const Point2 (&P)[4], std::size_t d) {
    const Point2& I = P[d];
    const Point2& H = P[(d + 2) % 4];
    const Point2 G{H[0] - I[0], H[1] - I[1]};
    const double g2 = G[0] * G[0] + G[1] * G[1];
    // Coinciding opposite corners give no direction, and the division by g below would fail.
    if (g2 == 0.0) return false;
    const double g = std::sqrt(g2);
    const Point2 m{-G[1] / g, G[0] / g};
    static constexpr double kSigma[] = {0.5, 0.4, 0.6, 0.3, 0.7};
    static constexpr double kDelta[] = {0.02, -0.02, 0.05, -0.05, 0.1, -0.1, 0.2, -0.2, 0.35, -0.35};
    for (const double sigma : kSigma) {
      for (const double delta : kDelta) {
        const double rest = 1.0 - sigma;
        const Point2 w{sigma * H[0] + rest * I[0] + delta * g * m[0], sigma * H[1] + rest * I[1] + delta * g * m[1]};
        if (!quad_is_convex(I, P[(d + 1) % 4], H, w) || !quad_is_convex(H, P[(d + 3) % 4], I, w)) continue;
        const auto id = first_new_id_ + static_cast<std::uint32_t>(out_.new_points.size());
        out_.new_points.push_back(w);
        out_.quads.push_back({l[d], l[(d + 1) % 4], l[(d + 2) % 4], id});
        out_.quads.push_back({l[(d + 2) % 4], l[(d + 3) % 4], l[d], id});
        return true;
      }
    }
    return false;
  }

  // An odd loop gives up its best-shaped ear (the first of equally ranked ones).
  bool cut_ear(const std::vector<std::uint32_t>& loop, const LoopShape& shape) {
    const std::size_t n = loop.size();
    std::optional<std::size_t> best;
    double best_score = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t p = (i + n - 1) % n, q = (i + 1) % n;
      // The corner must turn strictly left and the chord between its neighbours must stay inside,
      // or the ear would cover ground outside the loop.
      if (!(orient2d(shape.at(p), shape.at(i), shape.at(q)) > 0.0) || !shape.diagonal_is_inside(p, q)) continue;
      const double score = ranked(triangle_shape(shape.at(p), shape.at(i), shape.at(q)));
      if (!best || score > best_score) {
        best = i;
        best_score = score;
      }
    }
    if (!best) return false;
    const std::size_t i = *best;
    out_.triangles.push_back({loop[(i + n - 1) % n], loop[i], loop[(i + 1) % n]});
    std::vector<std::uint32_t> rest;
    rest.reserve(n - 1);
    for (std::size_t k = 0; k < n; ++k) {
      if (k != i) rest.push_back(loop[k]);
    }
    close(rest);
    return true;
  }

  // Score of the sub-loop of `count` positions from `from` on (cyclic).
  double sub_score(const LoopShape& shape, std::size_t from, std::size_t count) const {
    // The caller ranks a split by the lower of its two scores, so long remainders count against
    // it: a loop of 10 cut into 6 and 6 scores 0.25 / 6 = 0.042, which beats 4 and 8 with at most
    // 0.25 / 8 = 0.031.
    if (count != 4) return 0.25 / static_cast<double>(count);
    return quad_quality(shape.at(from), shape.at(from + 1), shape.at(from + 2), shape.at(from + 3));
  }

  // An even loop splits along an inside diagonal of odd offset into two even loops (the first of
  // equally ranked best ones).
  bool split(const std::vector<std::uint32_t>& loop, const LoopShape& shape) {
    const std::size_t n = loop.size();
    // From 23 nodes on only each k-th pair is looked at, to bound the number of chord tests. For n
    // = 32, k is 4 and the 464 pairs come down to 116, before the parity check.
    const bool sample = n * n >= 512;
    const std::size_t k = std::max<std::size_t>(1, n * n / 256);
    std::size_t counter = 0;
    std::optional<std::pair<std::size_t, std::size_t>> best;
    double best_score = 0.0;
    for (std::size_t w = 0; w + 2 < n; ++w) {
      for (std::size_t i = w + 2; i < n; ++i) {
        // The last and first positions are neighbours, so this pair is a loop edge and not a
        // chord.
        if (w == 0 && i == n - 1) continue;
        ++counter;
        // A chord of odd offset gives the first part an even count. In a loop of 6, positions 0
        // and 3 leave 0-1-2-3 and 3-4-5-0.
        if ((i - w) % 2 == 0 || (sample && counter % k != 0)) continue;
        if (!shape.diagonal_is_inside(w, i)) continue;
        const double score =
            ranked(std::min(sub_score(shape, w, i - w + 1), sub_score(shape, i, n - i + w + 1)));
        if (!best || score > best_score) {
          best = {w, i};
          best_score = score;
        }
      }
    }
    if (!best) return false;
    const auto [w, i] = *best;
    // Both parts contain the two ends of the chord and keep the loop's direction, so they stay
    // counter-clockwise and share that edge.
    std::vector<std::uint32_t> a(loop.begin() + static_cast<std::ptrdiff_t>(w),
                                 loop.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    std::vector<std::uint32_t> b(loop.begin() + static_cast<std::ptrdiff_t>(i), loop.end());
    b.insert(b.end(), loop.begin(), loop.begin() + static_cast<std::ptrdiff_t>(w) + 1);
    close(a);
    close(b);
    return true;
  }

  // Ear clipping when every triangle turns counter-clockwise, else the best-shaped fan.
  void triangulate(const std::vector<std::uint32_t>& loop, const LoopShape& shape) {
    const std::size_t n = loop.size();
    std::vector<Point2> p(n);
    for (std::size_t k = 0; k < n; ++k) p[k] = shape.at(k);
    std::vector<IndexTriangle> ears;
    // A failure of the ear clipping is not passed on; it only leads to the fan below.
    try {
      ears = ear_clip_2d(p);
    } catch (const Error&) {
      ears.clear();
    }
    // One triangle that is flat or clockwise rejects the whole set, so ears and fan are not mixed.
    const bool usable = !ears.empty() && std::all_of(ears.begin(), ears.end(), [&](const IndexTriangle& t) {
      return orient2d(p[t[0]], p[t[1]], p[t[2]]) > 0.0;
    });
    if (usable) {
      for (const IndexTriangle& t : ears) out_.triangles.push_back({loop[t[0]], loop[t[1]], loop[t[2]]});
      return;
    }
    std::size_t apex = 0;
    double apex_score = 0.0;
    // Rates each fan by its worst triangle and keeps the best of these.
    for (std::size_t v = 0; v < n; ++v) {
      double least = 0.0;
      for (std::size_t s = 1; s + 1 < n; ++s) {
        const double score = triangle_shape(shape.at(v), shape.at(v + s), shape.at(v + s + 1));
        if (s == 1 || score < least) least = score;
      }
      // The first fan is taken whatever its score, because shapes can be negative and none might
      // beat the initial 0.
      if (v == 0 || least > apex_score) {
        apex = v;
        apex_score = least;
      }
    }
    for (std::size_t s = 1; s + 1 < n; ++s) {
      out_.triangles.push_back({loop[apex], loop[(apex + s) % n], loop[(apex + s + 1) % n]});
    }
  }

  std::span<const Point2> points_;
  std::uint32_t first_new_id_;
  ClosedCells& out_;
  bool round_ranks_;
};

}  // namespace

// Twice the signed area over the squared longest edge, scaled: side 1 gives 0.866 * 0.5 * 2.3094 =
// 1, a right triangle with legs of 1 gives 0.5 * 2.3094 / 2 = 0.577.
double triangle_shape(const Point2& a, const Point2& b, const Point2& c) {
  const auto sq = [](const Point2& u, const Point2& v) {
    const double dx = v[0] - u[0], dy = v[1] - u[1];
    return dx * dx + dy * dy;
  };
  const double longest = std::max({sq(a, b), sq(b, c), sq(c, a)});
  if (longest == 0.0) return 0.0;
  return orient2d(a, b, c) * 0.5 * 2.3094010767585034 / longest;
}

void close_loop(std::span<const Point2> points, std::span<const std::uint32_t> loop, std::uint32_t first_new_id,
                ClosedCells& out, bool round_ranks) {
  Closer(points, first_new_id, out, round_ranks).close(std::vector<std::uint32_t>(loop.begin(), loop.end()));
}

bool diagonal_is_inside(std::span<const Point2> points, std::span<const std::uint32_t> loop, std::size_t i,
                        std::size_t j) {
  // The grid is built anew on each call; Closer instead keeps one LoopShape for all the chords of
  // a loop.
  std::vector<Point2> p;
  p.reserve(loop.size());
  for (const std::uint32_t v : loop) {
    PYM_ASSERT(v < points.size(), "diagonal_is_inside: node out of range");
    p.push_back(points[v]);
  }
  // Checked here because at() would silently wrap a position beyond the loop.
  PYM_ASSERT(i < p.size() && j < p.size(), "diagonal_is_inside: position out of range");
  return LoopShape(std::move(p)).diagonal_is_inside(i, j);
}

}  // namespace pym::paving::internal
