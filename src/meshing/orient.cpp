#include "meshing/orient.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "base/parallel.hpp"
#include "meshing/facet_groups.hpp"

namespace pym::mesh_ops {

namespace {

// Every submesh rebuilt with the cells whose flip(submesh, cell) holds reversed.
template <class Flip>
Mesh rebuild(const Mesh& mesh, const Flip& flip) {
  return rebuild_submeshes(mesh, mesh.coords(), [](std::uint32_t id) { return id; }, flip);
}

// A side of a cell: the cell (numbered across the mesh) and the direction of its corners.
struct Incidence {
  std::uint32_t cell;
  int sense;
};

// +1 or -1: the direction in which the corners run, read from the smallest one.
int sense_of(const std::uint32_t* corners, std::size_t k) {
  if (k == 2) return corners[0] < corners[1] ? 1 : -1;
  std::size_t e = 0;
  for (std::size_t i = 1; i < k; ++i)
    if (corners[i] < corners[e]) e = i;
  const std::uint32_t next = corners[(e + 1) % k];
  const std::uint32_t prev = corners[(e + k - 1) % k];
  return next < prev ? 1 : -1;
}

// Each facet of a cell as (key, sense).
template <class F>
void for_each_facet(const ElementKind& kind, ElementType type, const std::uint32_t* cell, F&& f) {
  if (type == ElementType::POI1) return;
  if (type == ElementType::SEG2 || type == ElementType::SEG3) {
    for (int j = 0; j < 2; ++j) f(facet_key(cell + j, 1), j == 0 ? -1 : 1);
    return;
  }
  for (const Side& side : kind.sides()) {
    const std::size_t k = std::min<std::size_t>(4, element_kind(side.type).corner_count());
    std::array<std::uint32_t, 4> corners{};
    for (std::size_t i = 0; i < k; ++i) corners[i] = cell[side.nodes[i]];
    f(facet_key(corners.data(), k), sense_of(corners.data(), k));
  }
}

}  // namespace

Mesh orient(const Mesh& mesh) {
  (void)mesh.coords();  // a mesh without submeshes fails here
  std::vector<std::size_t> first_cell(mesh.size() + 1, 0);
  // Every (facet, cell, sense), grouped by key: the groups, and so the result, do not depend on
  // the order in which the sides are met.
  std::vector<FacetKey> keys;
  std::vector<Incidence> at;
  for (std::size_t z = 0; z < mesh.size(); ++z) {
    const auto s = mesh.subs()[z].read();
    const ElementType type = s->element_type();
    const ElementKind& kind = element_kind(type);
    const std::size_t cells = s->cell_count();
    const std::size_t per_cell = std::max<std::size_t>(2, kind.sides().size());
    keys.reserve(keys.size() + cells * per_cell);
    at.reserve(at.size() + cells * per_cell);
    for (std::size_t c = 0; c < cells; ++c) {
      const auto cell = static_cast<std::uint32_t>(first_cell[z] + c);
      for_each_facet(kind, type, s->cell(c).data(), [&](const FacetKey& key, int sense) {
        keys.push_back(key);
        at.push_back({cell, sense});
      });
    }
    first_cell[z + 1] = first_cell[z] + cells;
  }
  const FacetGroups groups = group_facets(keys);
  const std::size_t total = first_cell.back();
  // The neighbours of each cell across facets of exactly two sides, in compressed rows sorted by
  // cell: (neighbour, same sense).
  std::vector<std::size_t> row(total + 1, 0);
  const auto pair_of = [&](std::size_t g) {
    return std::pair(at[groups.order[groups.starts[g]]], at[groups.order[groups.starts[g] + 1]]);
  };
  const std::size_t group_count = groups.starts.size() - 1;
  for (std::size_t g = 0; g < group_count; ++g) {
    if (groups.starts[g + 1] - groups.starts[g] != 2) continue;
    const auto [a, b] = pair_of(g);
    ++row[a.cell + 1];
    ++row[b.cell + 1];
  }
  for (std::size_t i = 0; i < total; ++i) row[i + 1] += row[i];
  std::vector<std::pair<std::uint32_t, bool>> links(row[total]);
  {
    std::vector<std::size_t> next(row.begin(), row.end() - 1);
    for (std::size_t g = 0; g < group_count; ++g) {
      if (groups.starts[g + 1] - groups.starts[g] != 2) continue;
      const auto [a, b] = pair_of(g);
      const bool same = a.sense == b.sense;
      links[next[a.cell]++] = {b.cell, same};
      links[next[b.cell]++] = {a.cell, same};
    }
  }
  par::for_ranges(total, par::kTaskGrain, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i)
      std::sort(links.begin() + static_cast<std::ptrdiff_t>(row[i]), links.begin() + static_cast<std::ptrdiff_t>(row[i + 1]));
  });
  std::vector<std::uint8_t> visited(total, 0), flip(total, 0);
  std::deque<std::uint32_t> queue;
  for (std::size_t i = 0; i < total; ++i) {
    if (visited[i]) continue;
    visited[i] = 1;
    queue.push_back(static_cast<std::uint32_t>(i));
    while (!queue.empty()) {
      const std::uint32_t p = queue.front();
      queue.pop_front();
      for (std::size_t e = row[p]; e < row[p + 1]; ++e) {
        const auto [q, same] = links[e];
        if (visited[q]) continue;
        visited[q] = 1;
        flip[q] = static_cast<std::uint8_t>(flip[p] ^ (same ? 1 : 0));
        queue.push_back(q);
      }
    }
  }
  return rebuild(mesh, [&](std::size_t z, std::size_t c) { return flip[first_cell[z] + c] != 0; });
}

Mesh invert(const Mesh& mesh) {
  return rebuild(mesh, [](std::size_t, std::size_t) { return true; });
}

}  // namespace pym::mesh_ops
