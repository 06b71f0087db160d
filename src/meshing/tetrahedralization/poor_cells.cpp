#include "meshing/tetrahedralization/poor_cells.hpp"

#include <algorithm>
#include <utility>

#include "base/parallel.hpp"
#include "meshing/tetrahedralization/classify.hpp"
#include "meshing/tetrahedralization/refine.hpp"
#include "meshing/tetrahedralization/remove_vertex.hpp"
#include "meshing/tetrahedralization/smooth.hpp"

namespace pym::mesh_ops::internal::tet {
namespace {

// Each try costs a copy and a pass over the whole mesh.
constexpr std::size_t kMostTries = 32;
constexpr int kRounds = 3;

bool holds_inner(const Quad& q, std::size_t fixed) {
  return std::any_of(q.begin(), q.end(), [&](std::uint32_t u) { return u >= fixed; });
}

// The live inside cell with the corners of q (in q's order), found around its inner vertex u.
std::uint32_t cell_with(TetMesh& mesh, std::span<const std::uint8_t> inside, const Quad& q, std::uint32_t u) {
  for (const std::uint32_t c : mesh.star(u))
    if (c < inside.size() && inside[c] && mesh.cells[c].vertices == q) return c;
  return NO_CELL;
}

}  // namespace

std::vector<double> poor_angles(const TetMesh& mesh, std::span<const std::uint8_t> inside, double below) {
  std::vector<double> out = par::collect_ranges<double>(
      std::min(mesh.cells.size(), inside.size()), 4096,
      [&](std::size_t first, std::size_t last, std::vector<double>& found, const par::FirstError&) {
        for (std::size_t c = first; c < last; ++c) {
          if (mesh.cells[c].dead || !inside[c]) continue;
          const double a = min_dihedral_angle(mesh.points, mesh.cells[c].vertices);
          if (a < below) found.push_back(a);
        }
      });
  std::sort(out.begin(), out.end());
  return out;
}

bool better_poor_angles(std::span<const double> a, std::span<const double> b, double below) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const double x = i < a.size() ? a[i] : below, y = i < b.size() ? b[i] : below;
    if (x != y) return x > y;
  }
  return false;
}

std::size_t rework_poor_cells(TetMesh& mesh, std::vector<std::uint8_t>& inside, std::vector<std::uint8_t>& free,
                              const Envelope& env, const FaceKeySet& keys, double below, double polish,
                              const CancelCheck& cancel) {
  const std::size_t fixed = env.points.size();
  const EnvelopeTables tables(env.facets);
  const auto improve = [&] {
    inside = classify_cells(mesh, env, keys, cancel);
    free.resize(mesh.points.size(), 1);
    (void)improve_quality(mesh, inside, free, keys, tables, cancel);
    if (polish_poor_vertices(mesh, inside, free, polish, cancel) > 0)
      (void)improve_quality(mesh, inside, free, keys, tables, cancel);
    inside = classify_cells(mesh, env, keys, cancel);
  };
  std::size_t kept = 0, tried = 0;
  for (int round = 0; round < kRounds && tried < kMostTries; ++round) {
    // Measured on the pool: every call of the mesher passes here, mostly to find nothing.
    std::vector<std::pair<double, Quad>> poor = par::collect_ranges<std::pair<double, Quad>>(
        std::min(mesh.cells.size(), inside.size()), 4096,
        [&](std::size_t first, std::size_t last, std::vector<std::pair<double, Quad>>& found, const par::FirstError&) {
          for (std::size_t c = first; c < last; ++c) {
            const Quad& v = mesh.cells[c].vertices;
            if (mesh.cells[c].dead || !inside[c] || !holds_inner(v, fixed)) continue;
            const double a = min_dihedral_angle(mesh.points, v);
            if (a < below) found.push_back({a, v});
          }
        });
    std::sort(poor.begin(), poor.end());  // whole keys: the order does not depend on the pool
    bool any = false;
    for (const auto& entry : poor) {
      const Quad& q = entry.second;
      if (tried == kMostTries) break;
      cancel();
      const std::uint32_t inner = *std::find_if(q.begin(), q.end(), [&](std::uint32_t u) { return u >= fixed; });
      const std::uint32_t c = cell_with(mesh, inside, q, inner);
      if (c == NO_CELL) continue;  // an earlier try changed it
      const std::vector<double> before = poor_angles(mesh, inside, below);
      // Each inner corner taken out, then the split (k = 4).
      for (std::size_t k = 0; k <= 4; ++k) {
        if (k < 4 && q[k] < fixed) continue;
        if (tried == kMostTries) break;
        ++tried;
        TetMesh saved = mesh;
        std::vector<std::uint8_t> saved_inside = inside, saved_free = free;
        const bool done = k < 4 ? remove_vertex(mesh, q[k], {}, tables) : split_cell(mesh, inside, keys, c);
        if (done) {
          if (k < 4 && q[k] < free.size()) free[q[k]] = 0;
          improve();
          const std::vector<double> after = poor_angles(mesh, inside, below);
          if (after.size() <= before.size() && better_poor_angles(after, before, below)) {
            ++kept;
            any = true;
            break;
          }
        }
        mesh = std::move(saved);
        inside = std::move(saved_inside);
        free = std::move(saved_free);
      }
    }
    if (!any) break;
  }
  return kept;
}

}  // namespace pym::mesh_ops::internal::tet
