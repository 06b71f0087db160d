// Flat-array import: nodes, submeshes, meshes and node fields built from tags and blocks.
#include <algorithm>
#include <limits>
#include <map>
#include <type_traits>

#include "atoms/element_kind/element_kind.hpp"
#include "ops/mesh/arrays.hpp"

namespace pym {

namespace {

// Marks a node that gets no new index and a block that no entry uses.
constexpr std::uint32_t kNone = 0xffffffffu;

std::string type_text(ElementType t) { return std::string(element_type_name(t)); }

// Rows are 32-bit positions: a list of more entries is refused.
void check_rows(std::size_t n, const char* what) {
  // The largest count let through ends at row 0xfffffffd, so no row or new index can equal kNone.
  if (n > 0xfffffffeu) fail(std::string(what) + ": " + std::to_string(n) + " entries exceed the 32-bit row range");
}

}  // namespace

// Maps each tag to a row: the tags of a list take consecutive rows from its `first`, so {7, 9}
// with first = 10 gives 7 → 10 and 9 → 11. A first pass finds the tag range, which decides between
// a direct table and a hash map. A tag may occur once over all the lists together.
template <class Tag>
TagIndex<Tag> TagIndex<Tag>::build(std::span<const std::pair<std::span<const Tag>, std::uint32_t>> lists,
                                   const char* kind) {
  TagIndex idx;
  std::uint64_t count = 0;
  Tag lo = std::numeric_limits<Tag>::max();
  Tag hi = std::numeric_limits<Tag>::min();
  for (const auto& [tags, first] : lists) {
    count += tags.size();
    for (Tag t : tags) {
      lo = std::min(lo, t);
      hi = std::max(hi, t);
    }
  }
  // Without tags lo and hi still hold their reversed starting values, and the range below would be
  // meaningless.
  if (count == 0) return idx;
  if constexpr (std::is_signed_v<Tag>) {
    // lo is the smallest tag, so this one test covers the whole input.
    if (lo < 0) fail(std::string("negative ") + kind + " tag " + std::to_string(lo));
  }
  const auto span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  auto twice = [&](Tag t) { fail(std::string(kind) + " tag " + std::to_string(t) + " appears twice"); };
  // The table is used when it needs at most four slots per tag. Tags {10, 12, 20} span 10, below 4
  // × 3, and get 11 slots; {10, 12, 30} span 20 and go to the map. The test on count keeps 4 *
  // count from wrapping.
  if (count <= std::numeric_limits<std::uint64_t>::max() / 4 && span < 4 * count) {
    idx.dense_ = true;
    idx.min_ = lo;
    idx.table_.assign(static_cast<std::size_t>(span) + 1, kAbsent);
    for (const auto& [tags, first] : lists) {
      for (std::size_t k = 0; k < tags.size(); ++k) {
        std::uint32_t& slot = idx.table_[static_cast<std::uint64_t>(tags[k]) - static_cast<std::uint64_t>(lo)];
        if (slot != kAbsent) twice(tags[k]);
        slot = static_cast<std::uint32_t>(first + k);
      }
    }
  } else {
    idx.map_.reserve(static_cast<std::size_t>(count));
    for (const auto& [tags, first] : lists) {
      for (std::size_t k = 0; k < tags.size(); ++k) {
        // emplace leaves an existing tag in place and returns false, which is how a repeat shows
        // here.
        if (!idx.map_.emplace(tags[k], static_cast<std::uint32_t>(first + k)).second) twice(tags[k]);
      }
    }
  }
  return idx;
}

// Cells go from tags to rows (positions in node_tags) and then to node ids, which exist only once
// step 6 has run. The checks of steps 1 to 4 come before that write, so a failure there leaves the
// coordinates as they were.
template <class Tag>
ImportResult import_from_arrays(const CoordsHandle& coords, std::span<const Tag> node_tags,
                                std::span<const double> node_coords, std::span<const ImportBlock<Tag>> blocks,
                                std::span<const ImportNodeField<Tag>> node_fields, NodeOrder order) {
  // 1. Shape of the coordinates.
  const std::size_t n = node_tags.size();
  std::size_t per = 0;
  if (n > 0) {
    // The coordinates per node follow from the sizes: 6 values for 2 nodes give 3 each, while 7
    // values also divide to 3 but fail the multiplication back.
    per = node_coords.size() / n;
    if (per < 1 || per > 3 || per * n != node_coords.size()) {
      fail(std::to_string(n) + " node tags call for 1 to 3 coordinates each, got " +
           std::to_string(node_coords.size()) + " values");
    }
  }
  check_rows(n, "node_tags");

  // 2. Node index.
  const std::pair<std::span<const Tag>, std::uint32_t> node_list[] = {{node_tags, 0u}};
  const TagIndex<Tag> index = TagIndex<Tag>::build(node_list, "node");

  // 3. Blocks: whole cells, cell tags, groups and submesh entries.
  struct Entry {
    // Index into group_names and later into result.meshes, which is filled in the same order.
    std::uint32_t group;
    ElementType type;
    std::vector<std::size_t> blocks;
    // Node references over all its blocks, used to reserve the joined connectivity.
    std::size_t length = 0;
  };
  std::vector<std::string> group_names;
  std::unordered_map<std::string, std::uint32_t> group_of;
  std::vector<Entry> entries;
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::size_t> entry_of;
  std::vector<std::vector<std::uint32_t>> block_groups(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const ImportBlock<Tag>& blk = blocks[b];
    const auto nn = static_cast<std::size_t>(nodes_per_cell(blk.type));
    const std::size_t L = blk.node_tags.size();
    if (L % nn != 0) {
      fail("a " + type_text(blk.type) + " block holds " + std::to_string(L) +
           " node tags, not a whole number of cells of " + std::to_string(nn));
    }
    if (!blk.cell_tags.empty() && blk.cell_tags.size() != L / nn) {
      fail("a " + type_text(blk.type) + " block of " + std::to_string(L / nn) + " cells carries " +
           std::to_string(blk.cell_tags.size()) + " cell tags");
    }
    for (const std::string& name : blk.groups) {
      // The next free number is offered; a name already known keeps its own. Groups are thus
      // numbered in order of first appearance.
      auto [git, fresh] = group_of.emplace(name, static_cast<std::uint32_t>(group_names.size()));
      if (fresh) group_names.push_back(name);
      const std::uint32_t g = git->second;
      auto& mine = block_groups[b];
      // A group named twice on one block counts once; otherwise its cells would enter the submesh
      // twice.
      if (std::find(mine.begin(), mine.end(), g) != mine.end()) continue;
      mine.push_back(g);
      // Each pair of group and element type gets one entry, so a group holding triangles and
      // quadrangles ends up with two submeshes in its mesh.
      auto [eit, efresh] = entry_of.emplace(std::make_pair(g, static_cast<std::uint8_t>(blk.type)), entries.size());
      if (efresh) entries.push_back({g, blk.type, {}, 0});
      entries[eit->second].blocks.push_back(b);
      entries[eit->second].length += L;
    }
  }

  // 4. Rows and reference counts.
  std::vector<std::uint32_t> count(n, 0);
  std::vector<std::vector<std::uint32_t>> block_rows(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    // The block's cells are referenced once per group: a node in 3 cells of a block in 2 groups
    // counts 6. A block in no group adds 0, yet its tags are still looked up and an unknown one
    // fails.
    const auto uses = static_cast<std::uint32_t>(block_groups[b].size());
    auto& rows = block_rows[b];
    rows.resize(blocks[b].node_tags.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const Tag t = blocks[b].node_tags[k];
      const auto row = index.find(t);
      if (!row) fail("a cell references unknown node " + std::to_string(t));
      rows[k] = *row;
      std::uint32_t& c = count[*row];
      // Saturates at the maximum; comparing with the maximum minus uses avoids forming a sum that
      // could wrap.
      c = (c > Coords::kMaxRefcount - uses) ? Coords::kMaxRefcount : c + uses;
    }
  }

  // 5. Nodes to create, in row order.
  std::vector<std::uint32_t> new_index(n, kNone);
  std::vector<std::uint32_t> rows_to_create;
  std::vector<std::uint32_t> counts;
  // Nodes that no grouped cell references are not created. Counts {2, 0, 1} give rows_to_create
  // {0, 2}, counts {2, 1} and new_index {0, kNone, 1}.
  for (std::uint32_t r = 0; r < n; ++r) {
    if (count[r] == 0) continue;
    new_index[r] = static_cast<std::uint32_t>(rows_to_create.size());
    rows_to_create.push_back(r);
    counts.push_back(count[r]);
  }
  // Swapping with an empty vector releases the memory, which clear() would not.
  std::vector<std::uint32_t>().swap(count);

  // 6. Node creation under one write lock.
  const std::size_t dim = coords.read()->dim();
  std::uint32_t first = 0;
  {
    auto w = coords.write();
    // Only components present on both sides are taken: 3 values per node going into 2-dimensional
    // coordinates use 2.
    const Coords::RowSource source{node_coords, per, std::min(dim, per), rows_to_create};
    first = w->add_nodes_from_rows(rows_to_create.size(), counts, source).first;
  }

  // 7. Cells renumbered into node ids, in the module's order.
  std::vector<std::vector<std::uint32_t>> block_ids(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (block_groups[b].empty()) continue;
    const auto perm = element_kind_table_slice(order, blocks[b].type);
    const std::size_t nn = perm.size();
    const auto& rows = block_rows[b];
    auto& ids = block_ids[b];
    ids.resize(rows.size());
    for (std::size_t c = 0; c < rows.size(); c += nn) {
      // Node m of the new cell comes from slot perm[m] of the given one: with perm {0, 2, 1}, a
      // cell (a, b, c) becomes (a, c, b). new_index cannot be kNone here, since a block in at
      // least one group has counted each of its nodes.
      for (std::size_t m = 0; m < nn; ++m) ids[c + m] = first + new_index[rows[c + perm[m]]];
    }
    std::vector<std::uint32_t>().swap(block_rows[b]);
  }

  // 8-9. Submeshes (their references were counted at creation) and meshes.
  // A block's id list moves into the entry that uses it last.
  std::vector<std::size_t> last_user(blocks.size(), kNone);
  for (std::size_t e = 0; e < entries.size(); ++e)
    for (std::size_t b : entries[e].blocks) last_user[b] = e;
  ImportResult result;
  result.meshes.reserve(group_names.size());
  for (const std::string& name : group_names) result.meshes.emplace_back(name, Mesh());
  for (std::size_t e = 0; e < entries.size(); ++e) {
    Entry& entry = entries[e];
    std::vector<std::uint32_t> conn;
    // Moving is allowed only for the last user. When one block belongs to two groups, the first
    // entry copies the ids and the second takes them over; moving earlier would leave the second
    // with an empty list.
    if (entry.blocks.size() == 1 && last_user[entry.blocks[0]] == e) {
      conn = std::move(block_ids[entry.blocks[0]]);
    } else {
      conn.reserve(entry.length);
      for (std::size_t b : entry.blocks) {
        conn.insert(conn.end(), block_ids[b].begin(), block_ids[b].end());
        if (last_user[b] == e) std::vector<std::uint32_t>().swap(block_ids[b]);
      }
    }
    SubMesh sub = SubMesh::restore(coords, entry.type, std::move(conn), Rgb{}, false);
    result.meshes[entry.group].second.add_sub(SubMeshHandle::make(std::move(sub)));
  }

  // 10. Node fields.
  std::vector<SubMeshHandle> supports;
  for (std::size_t i = 0; i < node_fields.size(); ++i) {
    const ImportNodeField<Tag>& f = node_fields[i];
    const std::size_t C = f.components.size();
    const std::size_t N = f.node_tags.size();
    std::size_t want = 0;
    // The product is checked for overflow so that a wrapped count cannot happen to match the
    // number of values.
    if (__builtin_mul_overflow(C, N, &want) || want != f.values.size()) {
      fail("node field #" + std::to_string(i) + ": " + std::to_string(f.values.size()) + " values for " +
           std::to_string(N) + " nodes of " + std::to_string(C) + " components");
    }
    std::vector<std::uint8_t> seen(n, 0);
    std::vector<std::uint32_t> kept_ids;
    std::vector<std::size_t> kept_pos;
    for (std::size_t k = 0; k < N; ++k) {
      const Tag t = f.node_tags[k];
      const auto row = index.find(t);
      if (!row) fail("node field #" + std::to_string(i) + ": unknown node " + std::to_string(t));
      if (seen[*row]) fail("node field #" + std::to_string(i) + ": node " + std::to_string(t) + " appears twice");
      // Set before the skip below, so a repeated node is refused even when it was not created.
      seen[*row] = 1;
      // The node belongs to no grouped cell and has no id, so its value is left out of the field.
      if (new_index[*row] == kNone) continue;
      kept_ids.push_back(first + new_index[*row]);
      kept_pos.push_back(k);
    }
    SubMeshHandle support;
    for (const SubMeshHandle& s : supports) {
      const auto r = s.read();
      // The four-iterator form compares lengths as well as ids. Fields share a support only when
      // they keep the same nodes in the same order; {5, 6} and {6, 5} get one each.
      if (std::equal(r->connectivity().begin(), r->connectivity().end(), kept_ids.begin(), kept_ids.end())) {
        support = s;
        break;
      }
    }
    if (!support) {
      support = SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::POI1, kept_ids));
      supports.push_back(support);
    }
    std::vector<double> values;
    if (kept_pos.size() == N) {
      values.assign(f.values.begin(), f.values.end());
    } else {
      values.reserve(kept_pos.size() * C);
      // Values are stored node by node: with 3 components, position 2 covers values 6 to 8.
      // Following kept_pos keeps them aligned with kept_ids.
      for (std::size_t k : kept_pos) values.insert(values.end(), f.values.begin() + k * C, f.values.begin() + (k + 1) * C);
    }
    SubNodeField zone = SubNodeField::create(support, f.components).with_contents(f.components, std::move(values));
    result.node_fields.push_back(NodeField::from_sub(std::move(zone)));
  }
  return result;
}

// The template bodies are in this source file, so other sources can link only against the tag
// types instantiated here.
template class TagIndex<std::int64_t>;
template class TagIndex<std::uint64_t>;
template ImportResult import_from_arrays<std::int64_t>(const CoordsHandle&, std::span<const std::int64_t>,
                                                        std::span<const double>,
                                                        std::span<const ImportBlock<std::int64_t>>,
                                                        std::span<const ImportNodeField<std::int64_t>>, NodeOrder);
template ImportResult import_from_arrays<std::uint64_t>(const CoordsHandle&, std::span<const std::uint64_t>,
                                                         std::span<const double>,
                                                         std::span<const ImportBlock<std::uint64_t>>,
                                                         std::span<const ImportNodeField<std::uint64_t>>, NodeOrder);

}  // namespace pym
