/*
 * Gives neighbouring cells of a mesh a matching orientation, or reverses its cells outright.
 * Orienting records the facets of the cells with the direction in which each cell runs them, and
 * sorts the records so that cells sharing a facet become neighbours. A breadth-first walk over
 * those links then decides which cells to flip. Both entry points end in the same rebuild step,
 * which makes new submeshes on the same coordinates and leaves the input unchanged.
 */
#include "ops/mesh/orient.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "base/parallel.hpp"


namespace pym::mesh_ops {

namespace {

// Every submesh rebuilt with the cells whose flip(submesh, cell) holds reversed.
template <class Flip>
Mesh rebuild(const Mesh& mesh, const Flip& flip) {
  const CoordsHandle coords = mesh.coords();
  Mesh out;
  for (std::size_t z = 0; z < mesh.size(); ++z) {
    // Type, colour and connectivity are copied out in the inner block, so the read handle is gone
    // before the new submesh is built.
    ElementType type;
    Rgb color;
    std::vector<std::uint32_t> conn;
    {
      const auto s = mesh.subs()[z].read();
      type = s->element_type();
      color = s->face_color();
      const auto src = s->connectivity();
      conn.resize(src.size());
      const std::size_t npc = s->nodes_per_cell();
      const auto perm = element_kind(type).reversed_order();
      // A kind whose reversed order does not list exactly npc nodes is copied unchanged, whatever
      // flip says.
      const bool reversible = perm.size() == npc;
      // Each range writes only its own cells of conn, and flip may be called from several tasks at
      // once, so it must only read shared state.
      par::for_ranges(src.size() / npc, par::rows_per_task(npc), [&](std::size_t a, std::size_t e) {
        for (std::size_t c = a; c < e; ++c) {
          const std::uint32_t* in = src.data() + c * npc;
          std::uint32_t* o = conn.data() + c * npc;
          const bool f = reversible && flip(z, c);
          // With a perm of 0 2 1, the cell 5 7 9 would become 5 9 7.
          for (std::size_t k = 0; k < npc; ++k) o[k] = f ? in[perm[k]] : in[k];
        }
      });
    }
    SubMesh sub = SubMesh::from_connectivity(coords, type, std::move(conn));
    sub.set_face_color(color);
    out.add_sub(SubMeshHandle::make(std::move(sub)));
  }
  return out;
}

// A facet: its sorted corner ids (up to four, the rest 0) and their count.
struct FacetKey {
  std::array<std::uint32_t, 4> ids{};
  std::uint8_t n = 0;
  bool operator==(const FacetKey&) const = default;
};
struct Incidence {
  std::uint32_t cell;
  int sense;
};


// +1 or -1: the direction in which the corners run, read from the smallest one.
int sense_of(const std::uint32_t* corners, std::size_t k) {
  // An edge has a single other corner, so next and prev below would be equal; the order of its two
  // ids gives the sense instead.
  if (k == 2) return corners[0] < corners[1] ? 1 : -1;
  std::size_t e = 0;
  for (std::size_t i = 1; i < k; ++i)
    if (corners[i] < corners[e]) e = i;
  // Comparing the two neighbours of the smallest id makes the result independent of the starting
  // corner. For 4 9 2 7 the neighbours of 2 are next 7 and prev 9, giving +1; the reverse 7 2 9 4
  // gives -1.
  const std::uint32_t next = corners[(e + 1) % k];
  const std::uint32_t prev = corners[(e + k - 1) % k];
  return next < prev ? 1 : -1;
}

// Each facet of a cell as (key, sense).
template <class F>
void for_each_facet(const ElementKind& kind, ElementType type, const std::uint32_t* cell, F&& f) {
  if (type == ElementType::POI1) return;
  if (type == ElementType::SEG2 || type == ElementType::SEG3) {
    // The facets of a segment are its two end nodes. Segments 1-2 and 2-3 meet at node 2 with
    // senses +1 and -1, so a head-to-tail chain counts as coherent.
    for (int j = 0; j < 2; ++j) {
      FacetKey key;
      key.ids[0] = cell[j];
      key.n = 1;
      f(key, j == 0 ? -1 : 1);
    }
    return;
  }
  for (const Side& side : kind.sides()) {
    const std::size_t k = std::min<std::size_t>(4, element_kind(side.type).corner_count());
    std::array<std::uint32_t, 4> corners{};
    for (std::size_t i = 0; i < k; ++i) corners[i] = cell[side.nodes[i]];
    FacetKey key;
    key.n = static_cast<std::uint8_t>(k);
    // Only the key is sorted; corners keeps the cell's own order, which sense_of needs.
    key.ids = corners;
    for (std::size_t i = 1; i < k; ++i)  // insertion sort of at most four ids
      for (std::size_t j = i; j > 0 && key.ids[j] < key.ids[j - 1]; --j) std::swap(key.ids[j], key.ids[j - 1]);
    f(key, sense_of(corners.data(), k));
  }
}

}  // namespace

Mesh orient(const Mesh& mesh) {
  (void)mesh.coords();  // a mesh without submeshes fails here
  // Running totals that turn (submesh, cell) into one global number: submeshes of 3 and 2 cells
  // give 0, 3, 5, so cell 1 of the second is number 4.
  std::vector<std::size_t> first_cell(mesh.size() + 1, 0);
  // Every (facet, cell, sense), grouped by key with a sort: the groups, and so the
  // result, do not depend on the order in which the records are met.
  struct Record {
    FacetKey key;
    Incidence at;
  };
  std::vector<Record> records;
  for (std::size_t z = 0; z < mesh.size(); ++z) {
    const auto s = mesh.subs()[z].read();
    const ElementType type = s->element_type();
    const ElementKind& kind = element_kind(type);
    const std::size_t cells = s->cell_count();
    records.reserve(records.size() + cells * std::max<std::size_t>(2, kind.sides().size()));
    for (std::size_t c = 0; c < cells; ++c) {
      const auto cell = static_cast<std::uint32_t>(first_cell[z] + c);
      for_each_facet(kind, type, s->cell(c).data(),
                     [&](const FacetKey& key, int sense) { records.push_back({key, {cell, sense}}); });
    }
    first_cell[z + 1] = first_cell[z] + cells;
  }
  const auto key_less = [](const Record& a, const Record& b) {
    if (a.key.n != b.key.n) return a.key.n < b.key.n;
    if (a.key.ids != b.key.ids) return a.key.ids < b.key.ids;
    return a.at.cell < b.at.cell;
  };
  std::sort(records.begin(), records.end(), key_less);
  const std::size_t total = first_cell.back();
  std::vector<std::vector<std::pair<std::uint32_t, bool>>> neighbours(total);
  for (std::size_t i = 0; i < records.size();) {
    std::size_t j = i + 1;
    while (j < records.size() && records[j].key == records[i].key) ++j;
    // Only a facet met exactly twice links cells. Border facets have one record, and where three
    // or more meet there is no single opposite cell, so orientation does not spread across them.
    if (j - i == 2) {
      const Incidence& a = records[i].at;
      const Incidence& b = records[i + 1].at;
      // Coherent neighbours run their shared facet in opposite directions, so equal senses mean
      // that one of the two must be flipped.
      const bool same = a.sense == b.sense;
      neighbours[a.cell].emplace_back(b.cell, same);
      neighbours[b.cell].emplace_back(a.cell, same);
    }
    i = j;
  }
  for (auto& n : neighbours) std::sort(n.begin(), n.end());
  std::vector<std::uint8_t> visited(total, 0), flip(total, 0);
  std::deque<std::uint32_t> queue;
  // The lowest-numbered cell of each connected group starts the walk and keeps its orientation, as
  // its flip stays 0.
  for (std::size_t i = 0; i < total; ++i) {
    if (visited[i]) continue;
    visited[i] = 1;
    queue.push_back(static_cast<std::uint32_t>(i));
    while (!queue.empty()) {
      const std::uint32_t p = queue.front();
      queue.pop_front();
      for (const auto& [q, same] : neighbours[p]) {
        // The first visit settles a cell. On a surface that cannot be oriented, such as a Möbius
        // strip, some links therefore stay incoherent.
        if (visited[q]) continue;
        visited[q] = 1;
        // If p is flipped and the senses were equal, 1 ^ 1 gives 0: q already agrees with the
        // reversed p.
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
