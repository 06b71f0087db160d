// Flat-array import: nodes, submeshes, meshes, node fields and cell fields built from tags and blocks.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>

#include "atoms/element_kind/element_kind.hpp"
#include "base/format.hpp"
#include "exchange/arrays.hpp"
#include "exchange/gauss_map.hpp"

namespace pym {

namespace {

// Builds nodes, meshes and fields from tagged arrays in two phases: checks that may refuse the
// input, then creation. A TagIndex turns node tags into rows; node_rows picks the rows that
// grouped cells use, and a created node's id is the first new id plus its place among them. Cells
// are numbered through the blocks in order, and cell fields find their values by that number. The
// checks leave their findings in Groups, NodeRows and CheckedCellField, which the build steps read
// after create_nodes without looking up a tag again.
constexpr std::uint32_t kNone = 0xffffffffu;

std::string type_text(ElementType t) { return std::string(element_type_name(t)); }

// Rows are 32-bit positions: a list of more entries is refused.
void check_rows(std::size_t n, const char* what) {
  // The largest row allowed is 0xfffffffd, so no row can equal the 0xffffffff that marks an absent
  // one.
  if (n > 0xfffffffeu) fail(std::string(what) + ": " + std::to_string(n) + " entries exceed the 32-bit row range");
}

}  // namespace

// A first pass finds the smallest and largest tag, a second fills the table or the map; the row of
// a tag is its list's first row plus its place. Tags {10, 12, 11} from row 0 give lo = 10 and the
// table {0, 2, 1}.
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
  // Leaves an empty map behind, so find answers "absent" for any tag.
  if (count == 0) return idx;
  if constexpr (std::is_signed_v<Tag>) {
    // Testing the smallest tag covers them all, and it is the one named in the message. Unsigned
    // tags skip the test at compile time.
    if (lo < 0) fail(std::string("negative ") + kind + " tag " + std::to_string(lo));
  }
  const auto span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  auto twice = [&](Tag t) { fail(std::string(kind) + " tag " + std::to_string(t) + " appears twice"); };
  // The first condition keeps 4 * count from wrapping. Three tags 1, 5, 12 span 11, below 12, and
  // get a table; 1, 5, 13 span 12 and go to the map.
  if (count <= std::numeric_limits<std::uint64_t>::max() / 4 && span < 4 * count) {
    idx.dense_ = true;
    idx.min_ = lo;
    // One slot per value from lo to hi, both included.
    idx.table_.assign(static_cast<std::size_t>(span) + 1, kAbsent);
    for (const auto& [tags, first] : lists) {
      for (std::size_t k = 0; k < tags.size(); ++k) {
        std::uint32_t& slot = idx.table_[static_cast<std::uint64_t>(tags[k]) - static_cast<std::uint64_t>(lo)];
        // A slot already taken means a repeated tag, whether within one list or across two, since
        // the lists share the table. This relies on rows staying below kAbsent, which the callers
        // ensure by limiting their counts.
        if (slot != kAbsent) twice(tags[k]);
        slot = static_cast<std::uint32_t>(first + k);
      }
    }
  } else {
    idx.map_.reserve(static_cast<std::size_t>(count));
    for (const auto& [tags, first] : lists) {
      for (std::size_t k = 0; k < tags.size(); ++k) {
        // emplace does not replace an existing key, so a false `second` reveals the repeated tag.
        if (!idx.map_.emplace(tags[k], static_cast<std::uint32_t>(first + k)).second) twice(tags[k]);
      }
    }
  }
  return idx;
}

namespace {

// Marks a cell that the field does not list. Zero could not serve, as it is the start of the first
// cell's values.
constexpr std::uint64_t kNoStart = ~std::uint64_t{0};

// The cells of every block numbered in block order, and the cell tags indexed by number.
template <class Tag>
struct CellNumbering {
  // Starts with 0 and never decreases: blocks of 3 and 2 cells give {0, 3, 5}, the last being the
  // total.
  std::vector<std::uint64_t> offsets;  // one per block, plus one
  TagIndex<Tag> index;

  // Finds the last offset not above the cell: with {0, 3, 5}, cell 3 lies in block 1. An empty
  // block shares its offset with the next one and is passed over. The cell must be below the
  // total.
  std::size_t block_of(std::uint64_t cell) const {
    return static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), cell) - offsets.begin()) - 1;
  }
};

// What a cell field's checks found, kept for building its zones once the nodes exist.
struct CheckedCellField {
  // Indexed by element type; stays empty for a type without a rule and for a field in the per-cell
  // layout.
  std::array<std::vector<std::size_t>, kElementTypeCount> mapping;  // module point -> external point
  std::array<bool, kElementTypeCount> has_rule{};
  std::array<std::uint64_t, kElementTypeCount> points{};  // points of the external rule
  // Offset in the field's values where the run of this cell begins, or kNoStart.
  std::vector<std::uint64_t> start;  // per numbered cell
  std::vector<std::size_t> entries;  // entries that receive a zone
};

// One submesh to build: the cells of one element type of one group, from the blocks listed.
struct Entry {
  // Place of the group in Groups::names, and so also of its mesh in the result.
  std::uint32_t group;
  ElementType type;
  // In block order. build_meshes joins connectivity and build_cell_fields joins values by this
  // same list, which is what keeps the two aligned cell by cell.
  std::vector<std::size_t> blocks;
  // Counts node tags, not cells: 4 cells of 3 nodes make 12.
  std::size_t length = 0;
};

// The groups the blocks name, in first-named order, and their submesh entries.
struct Groups {
  std::vector<std::string> names;
  std::vector<Entry> entries;
  std::vector<std::vector<std::uint32_t>> of_block;  // the groups of each block, each once
};

// The rows every block's cells reference, and the nodes to create: the rows some cell of a
// grouped block references, in row order, with their reference counts.
struct NodeRows {
  // Parallel to the node tags of each block; cell_node_ids frees these lists one by one as it
  // converts them.
  std::vector<std::vector<std::uint32_t>> block_rows;
  std::vector<std::uint32_t> new_index;  // per row: its place among the created nodes, or kNone
  // Inverse of new_index, in ascending row order; `counts` runs parallel to it.
  std::vector<std::uint32_t> to_create;
  std::vector<std::uint32_t> counts;
};

// The coordinates per node (1 to 3) of `n` node tags.
std::size_t coordinate_width(std::size_t n, std::span<const double> node_coords) {
  std::size_t per = 0;
  if (n > 0) {
    // 4 tags with 12 values give 3 per node. With 10 values the division gives 2, but 2 * 4 is not
    // 10, so the input is refused.
    per = node_coords.size() / n;
    if (per < 1 || per > 3 || per * n != node_coords.size()) {
      fail(std::to_string(n) + " node tags call for 1 to 3 coordinates each, got " +
           std::to_string(node_coords.size()) + " values");
    }
  }
  check_rows(n, "node_tags");
  return per;
}

// Whole cells, cell tags, groups and submesh entries of the blocks.
template <class Tag>
Groups group_blocks(std::span<const ImportBlock<Tag>> blocks) {
  Groups out;
  std::unordered_map<std::string, std::uint32_t> group_of;
  // Keyed by group and type, so blocks of one type in the same group join in a single submesh.
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::size_t> entry_of;
  out.of_block.resize(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const ImportBlock<Tag>& blk = blocks[b];
    const auto nn = static_cast<std::size_t>(nodes_per_cell(blk.type));
    const std::size_t L = blk.node_tags.size();
    if (L % nn != 0) {
      fail("a " + type_text(blk.type) + " block holds " + std::to_string(L) +
           " node tags, not a whole number of cells of " + std::to_string(nn));
    }
    // Cell tags are optional, but a block that gives some must give one per cell.
    if (!blk.cell_tags.empty() && blk.cell_tags.size() != L / nn) {
      fail("a " + type_text(blk.type) + " block of " + std::to_string(L / nn) + " cells carries " +
           std::to_string(blk.cell_tags.size()) + " cell tags");
    }
    // A block without groups produces no entry. Its cells are still checked and numbered later,
    // but by itself it causes no node to be created.
    for (const std::string& name : blk.groups) {
      auto [git, fresh] = group_of.emplace(name, static_cast<std::uint32_t>(out.names.size()));
      if (fresh) out.names.push_back(name);
      const std::uint32_t g = git->second;
      auto& mine = out.of_block[b];
      // A name repeated within a block counts once; otherwise its cells would enter the submesh
      // twice and its nodes be counted twice.
      if (std::find(mine.begin(), mine.end(), g) != mine.end()) continue;
      mine.push_back(g);
      auto [eit, efresh] =
          entry_of.emplace(std::make_pair(g, static_cast<std::uint8_t>(blk.type)), out.entries.size());
      if (efresh) out.entries.push_back({g, blk.type, {}, 0});
      // Reached for a new entry and for a known one alike, as eit points at either.
      out.entries[eit->second].blocks.push_back(b);
      out.entries[eit->second].length += L;
    }
  }
  return out;
}

// The rows of every cell node (an unknown tag fails), their reference counts and the nodes to create.
template <class Tag>
NodeRows node_rows(std::span<const ImportBlock<Tag>> blocks, const Groups& groups, const TagIndex<Tag>& index,
                   std::size_t n) {
  NodeRows out;
  std::vector<std::uint32_t> count(n, 0);
  out.block_rows.resize(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    // Each group of a block puts its cells into a separate submesh, so one mention of a node
    // stands for this many references. For a block without groups it is 0: its tags are checked
    // but add nothing.
    const auto uses = static_cast<std::uint32_t>(groups.of_block[b].size());
    auto& rows = out.block_rows[b];
    rows.resize(blocks[b].node_tags.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const Tag t = blocks[b].node_tags[k];
      const auto row = index.find(t);
      if (!row) fail("a cell references unknown node " + std::to_string(t));
      rows[k] = *row;
      std::uint32_t& c = count[*row];
      // Adds without wrapping and stops at the maximum; comparing against the maximum minus `uses`
      // avoids the overflow that testing the sum would risk. A node named by 3 cells of a block in
      // 2 groups gets 6.
      c = (c > Coords::kMaxRefcount - uses) ? Coords::kMaxRefcount : c + uses;
    }
  }
  // Counts {2, 0, 1} give new_index {0, kNone, 1}, to_create {0, 2} and counts {2, 1}.
  out.new_index.assign(n, kNone);
  for (std::uint32_t r = 0; r < n; ++r) {
    if (count[r] == 0) continue;
    out.new_index[r] = static_cast<std::uint32_t>(out.to_create.size());
    out.to_create.push_back(r);
    out.counts.push_back(count[r]);
  }
  return out;
}

// A Coords of fewer dimensions than the rows give keeps the first ones: every node to create
// must then have its dropped coordinates zero, within round-off of the model's size (its
// bounding box's largest side or its largest coordinate, whichever is larger).
template <class Tag>
void check_dropped_coordinates(std::span<const Tag> node_tags, std::span<const double> node_coords, std::size_t per,
                               std::size_t dim, std::span<const std::uint32_t> to_create) {
  // Nothing is dropped when the Coords has at least as many dimensions as the rows, and nothing is
  // tested when no node will be created.
  if (per <= dim || to_create.empty()) return;
  constexpr double kRelative = 1e-12;
  double lo[3] = {0.0, 0.0, 0.0}, hi[3] = {0.0, 0.0, 0.0}, largest = 0.0;
  bool seen[3] = {false, false, false};
  for (std::uint32_t r : to_create) {
    for (std::size_t a = 0; a < per; ++a) {
      const double v = node_coords[std::size_t{r} * per + a];
      // Left out of the size, since one infinite coordinate would make the tolerance infinite and
      // let any value pass.
      if (!std::isfinite(v)) continue;
      lo[a] = seen[a] ? std::min(lo[a], v) : v;
      hi[a] = seen[a] ? std::max(hi[a], v) : v;
      seen[a] = true;
      largest = std::max(largest, std::fabs(v));
    }
  }
  double size = largest;
  // The side can exceed the largest coordinate: from -5 to 5 it is 10 against 5. For a model
  // between 1000 and 1001 the coordinate, 1001, is the larger. A size of 10 allows 1e-11.
  for (std::size_t a = 0; a < per; ++a) size = std::max(size, hi[a] - lo[a]);
  const double tolerance = kRelative * size;
  static constexpr const char* kAxes[] = {"x", "y", "z"};
  for (std::uint32_t r : to_create) {
    // Visits just the axes that would be lost: 3 values per row into a 2-D Coords leave z.
    for (std::size_t a = dim; a < per; ++a) {
      const double v = node_coords[std::size_t{r} * per + a];
      // A NaN fails this comparison and an infinity exceeds the tolerance, so either one in a
      // dropped coordinate is refused.
      if (std::fabs(v) <= tolerance) continue;
      fail("node tag " + std::to_string(node_tags[r]) + " has " + kAxes[a] + " = " + format_repr(v) + ", which a " +
           std::to_string(dim) + "-D Coords would drop: it keeps " + (dim == 1 ? "x" : "x and y") +
           " only, so the others must be 0" + (dim == 1 ? "" : " (a planar model)"));
    }
  }
}

// The node fields checked before any node exists: per field, the (row, position) pairs of the
// nodes it keeps (those created).
template <class Tag>
std::vector<std::vector<std::pair<std::uint32_t, std::size_t>>> check_node_fields(
    std::span<const ImportNodeField<Tag>> node_fields, const TagIndex<Tag>& index, const NodeRows& rows,
    std::size_t n) {
  std::vector<std::vector<std::pair<std::uint32_t, std::size_t>>> kept(node_fields.size());
  for (std::size_t i = 0; i < node_fields.size(); ++i) {
    const ImportNodeField<Tag>& f = node_fields[i];
    const std::size_t C = f.components.size();
    const std::size_t N = f.node_tags.size();
    std::size_t want = 0;
    // The builtin catches a product that wraps, which could otherwise happen to equal the number
    // of values. 2 components at 3 nodes need 6.
    if (__builtin_mul_overflow(C, N, &want) || want != f.values.size()) {
      fail("node field #" + std::to_string(i) + ": " + std::to_string(f.values.size()) + " values for " +
           std::to_string(N) + " nodes of " + std::to_string(C) + " components");
    }
    // Indexed by row and started afresh for each field: a node may appear in several fields, but
    // once in each.
    std::vector<std::uint8_t> seen(n, 0);
    for (std::size_t k = 0; k < N; ++k) {
      const Tag t = f.node_tags[k];
      const auto row = index.find(t);
      if (!row) fail("node field #" + std::to_string(i) + ": unknown node " + std::to_string(t));
      if (seen[*row]) fail("node field #" + std::to_string(i) + ": node " + std::to_string(t) + " appears twice");
      seen[*row] = 1;
      // A known node that no grouped cell uses is checked and then left out. Keeping k lets
      // build_node_fields find the values of the nodes that remain.
      if (rows.new_index[*row] != kNone) kept[i].emplace_back(*row, k);
    }
    // Names are checked at this stage because a refusal while the zones are built would come after
    // the nodes exist.
    check_component_names(f.components, "SubNodeField");
  }
  return kept;
}

// The cells of all blocks numbered in block order, with their tag index (only when a cell field
// needs them).
template <class Tag>
CellNumbering<Tag> number_cells(std::span<const ImportBlock<Tag>> blocks) {
  CellNumbering<Tag> numbering;
  numbering.offsets.assign(1, 0);
  std::vector<std::pair<std::span<const Tag>, std::uint32_t>> lists;
  for (const ImportBlock<Tag>& blk : blocks) {
    const std::uint64_t first = numbering.offsets.back();
    const std::uint64_t cells = blk.node_tags.size() / static_cast<std::size_t>(nodes_per_cell(blk.type));
    // Cell numbers serve as the 32-bit rows of the tag index and must stay below its absent
    // marker.
    if (first + cells > 0xfffffffeu) fail("cells: more than 4294967294 cells");
    // A block without cell tags still takes up numbers, which keeps the offsets in step with the
    // blocks, but no field can name its cells.
    if (!blk.cell_tags.empty()) lists.emplace_back(blk.cell_tags, static_cast<std::uint32_t>(first));
    numbering.offsets.push_back(first + cells);
  }
  // The lists of all tagged blocks share one index, so a cell tag repeated in another block is
  // refused too.
  numbering.index = TagIndex<Tag>::build(lists, "cell");
  return numbering;
}

// One cell field checked before any node exists: its rules matched, its cells located, its value
// count, and the entries it defines entirely.
template <class Tag>
CheckedCellField check_cell_field(std::size_t i, const ImportCellField<Tag>& f,
                                  std::span<const ImportBlock<Tag>> blocks, const CellNumbering<Tag>& numbering,
                                  std::span<const Entry> entries, NodeOrder order) {
  const std::uint64_t total_cells = numbering.offsets.empty() ? 0 : numbering.offsets.back();
  CheckedCellField ck;
  const std::string head = "cell field #" + std::to_string(i);
  const std::uint64_t C = f.components.size();
  if (!f.per_cell) {
    for (const ImportGaussRule& r : f.rules) {
      const auto t = static_cast<std::size_t>(r.type);
      // Gives, for each point of the module's rule, the place of the matching point in the given
      // rule. A second rule for the same type would replace the first.
      ck.mapping[t] = match_gauss_points(r.type, order, r.ref_nodes, r.xi, r.weights);
      ck.has_rule[t] = true;
      ck.points[t] = r.weights.size();
    }
  }
  ck.start.assign(static_cast<std::size_t>(total_cells), kNoStart);
  // Running offset into the values. With 2 components and cells of 4 and 1 points, the starts are
  // 0 and 8, and the total is 10.
  std::uint64_t R = 0;
  for (const Tag t : f.cell_tags) {
    const auto cell = numbering.index.find(t);
    if (!cell) fail(head + ": unknown cell " + std::to_string(t));
    if (ck.start[*cell] != kNoStart) fail(head + ": cell " + std::to_string(t) + " appears twice");
    ck.start[*cell] = R;
    // In the per-cell layout a cell takes one value per component; otherwise that is multiplied by
    // the points of its type's rule.
    std::uint64_t run = C;
    if (!f.per_cell) {
      const ElementType type = blocks[numbering.block_of(*cell)].type;
      const auto ti = static_cast<std::size_t>(type);
      if (!ck.has_rule[ti]) fail(head + ": no Gauss rule given for " + type_text(type));
      if (__builtin_mul_overflow(C, ck.points[ti], &run))
        run = ~std::uint64_t{0};
    }
    // On overflow R sticks at the largest 64-bit number. No span of doubles has that many values,
    // so the comparison after the loop refuses the field.
    if (__builtin_add_overflow(R, run, &R)) R = ~std::uint64_t{0};
  }
  if (R != f.values.size()) {
    fail(head + ": " + std::to_string(f.values.size()) + " values where its cells call for " + std::to_string(R));
  }
  check_component_names(f.components, "SubElementField");
  for (std::size_t e = 0; e < entries.size(); ++e) {
    // Point cells get no zone from a cell field, whether or not the field lists them.
    if (entries[e].type == ElementType::POI1) continue;
    // A single unlisted cell rules out the entry, as a zone holds values for its whole submesh.
    // The `whole` in the loop condition ends the scan of a block at the first gap.
    bool whole = true;
    for (std::size_t b : entries[e].blocks) {
      for (std::uint64_t c = numbering.offsets[b]; c < numbering.offsets[b + 1] && whole; ++c)
        whole = ck.start[static_cast<std::size_t>(c)] != kNoStart;
    }
    if (whole) ck.entries.push_back(e);
  }
  // Listing a few cells of each group is refused instead of giving an empty field; when at least
  // one entry is whole, the incomplete ones are passed over without a message.
  if (ck.entries.empty()) fail(head + " defines no group entirely (a zone needs all its cells)");
  return ck;
}

// The nodes to create, made in one call under one write lock; the id of the first.
std::uint32_t create_nodes(const CoordsHandle& coords, std::span<const double> node_coords, std::size_t per,
                           std::size_t dim, const NodeRows& rows) {
  // The write lock lasts until the function returns, so the whole batch goes in under it.
  auto w = coords.write();
  // Rows may be wider than the Coords: 3 values per row into 2 dimensions take the first 2.
  // check_dropped_coordinates has already accepted what is left behind.
  const Coords::RowSource source{node_coords, per, std::min(dim, per), rows.to_create};
  // The build steps compute ids as this one plus new_index, so they depend on the batch getting
  // consecutive ids in the order of to_create.
  return w->add_nodes_from_rows(rows.to_create.size(), rows.counts, source).first;
}

// The cells of every grouped block as node ids, in the module's node order (the rows are released).
template <class Tag>
std::vector<std::vector<std::uint32_t>> cell_node_ids(std::span<const ImportBlock<Tag>> blocks, const Groups& groups,
                                                      NodeRows& rows, std::uint32_t first, NodeOrder order) {
  std::vector<std::vector<std::uint32_t>> block_ids(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    // Nodes of an ungrouped block may not have been created, so their new_index can be kNone and
    // must not be turned into an id.
    if (groups.of_block[b].empty()) continue;
    const auto perm = element_kind_table_slice(order, blocks[b].type);
    const std::size_t nn = perm.size();
    const auto& block_rows = rows.block_rows[b];
    auto& ids = block_ids[b];
    ids.resize(block_rows.size());
    for (std::size_t c = 0; c < block_rows.size(); c += nn) {
      // Gathers where the export scatters: module node m is read from place perm[m] of the given
      // cell. With perm {0, 2, 1}, tags 10, 11, 12 become the nodes of 10, 12, 11.
      for (std::size_t m = 0; m < nn; ++m) ids[c + m] = first + rows.new_index[block_rows[c + perm[m]]];
    }
    // Swapping with an empty vector gives the memory back, which clear() would not promise.
    std::vector<std::uint32_t>().swap(rows.block_rows[b]);
  }
  return block_ids;
}

// The submeshes of the entries (their references were counted at creation) and the meshes of
// the groups into `result`; the submesh of each entry. A block's id list moves into the entry
// that uses it last.
std::vector<SubMeshHandle> build_meshes(const CoordsHandle& coords, const Groups& groups,
                                        std::vector<std::vector<std::uint32_t>>& block_ids, ImportResult& result) {
  // Entries are visited in ascending order, so the last write leaves the highest entry that uses
  // the block.
  std::vector<std::size_t> last_user(block_ids.size(), kNone);
  for (std::size_t e = 0; e < groups.entries.size(); ++e)
    for (std::size_t b : groups.entries[e].blocks) last_user[b] = e;
  result.meshes.reserve(groups.names.size());
  // One mesh per name in the order of `names`, so that Entry::group can index the list directly.
  for (const std::string& name : groups.names) result.meshes.emplace_back(name, Mesh());
  std::vector<SubMeshHandle> entry_submesh;
  entry_submesh.reserve(groups.entries.size());
  for (std::size_t e = 0; e < groups.entries.size(); ++e) {
    const Entry& entry = groups.entries[e];
    std::vector<std::uint32_t> conn;
    // Moving is allowed just when no later entry needs the list. A block in two groups is copied
    // for the first and can be moved for the second.
    if (entry.blocks.size() == 1 && last_user[entry.blocks[0]] == e) {
      conn = std::move(block_ids[entry.blocks[0]]);
    } else {
      conn.reserve(entry.length);
      for (std::size_t b : entry.blocks) {
        conn.insert(conn.end(), block_ids[b].begin(), block_ids[b].end());
        // Freed as soon as its last user has copied it, which limits how much connectivity is held
        // twice.
        if (last_user[b] == e) std::vector<std::uint32_t>().swap(block_ids[b]);
      }
    }
    entry_submesh.push_back(SubMeshHandle::make(SubMesh::restore(coords, entry.type, std::move(conn), Rgb{}, false)));
    result.meshes[entry.group].second.add_sub(entry_submesh.back());
  }
  return entry_submesh;
}

// The node fields into `result`; fields over the same kept nodes in the same order share one support.
template <class Tag>
void build_node_fields(const CoordsHandle& coords, std::span<const ImportNodeField<Tag>> node_fields,
                       std::span<const std::vector<std::pair<std::uint32_t, std::size_t>>> kept, const NodeRows& rows,
                       std::uint32_t first, ImportResult& result) {
  std::vector<SubMeshHandle> supports;
  for (std::size_t i = 0; i < node_fields.size(); ++i) {
    const ImportNodeField<Tag>& f = node_fields[i];
    const std::size_t C = f.components.size();
    std::vector<std::uint32_t> kept_ids;
    kept_ids.reserve(kept[i].size());
    for (const auto& [row, k] : kept[i]) kept_ids.push_back(first + rows.new_index[row]);
    SubMeshHandle support;
    // Order matters as well as content, because a field's values are matched to the support's
    // nodes by position.
    for (const SubMeshHandle& s : supports) {
      const auto r = s.read();
      if (std::equal(r->connectivity().begin(), r->connectivity().end(), kept_ids.begin(), kept_ids.end())) {
        support = s;
        break;
      }
    }
    if (!support) {
      // The counts given to create_nodes cover the cells alone, not these supports, so restore,
      // which relies on references already counted, is not used here.
      support = SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::POI1, kept_ids));
      supports.push_back(support);
    }
    std::vector<double> values;
    // Nothing was left out, so the values are already in the order of the support and are copied
    // whole. Otherwise they are gathered node by node: with C = 2, the node at place 3 brings
    // values 6 and 7.
    if (kept[i].size() == f.node_tags.size()) {
      values.assign(f.values.begin(), f.values.end());
    } else {
      values.reserve(kept[i].size() * C);
      for (const auto& [row, k] : kept[i])
        values.insert(values.end(), f.values.begin() + static_cast<std::ptrdiff_t>(k * C),
                      f.values.begin() + static_cast<std::ptrdiff_t>((k + 1) * C));
    }
    SubNodeField zone = SubNodeField::create(support, f.components).with_contents(f.components, std::move(values));
    result.node_fields.push_back(NodeField::from_sub(std::move(zone)));
  }
}

// The cell fields into `result`: one zone per entry all of whose cells the field lists; spaces
// shared per entry and layout kind.
template <class Tag>
void build_cell_fields(std::span<const ImportCellField<Tag>> cell_fields, std::span<const CheckedCellField> checked,
                       std::span<const Entry> entries, std::span<const SubMeshHandle> entry_submesh,
                       const CellNumbering<Tag>& numbering, ImportResult& result) {
  // Spaces are shared between fields through these lists, one slot per entry. The two layouts need
  // separate lists because their quadratures differ.
  std::vector<SubSpaceHandle> cell_spaces(entries.size()), gauss_spaces(entries.size());
  for (std::size_t i = 0; i < cell_fields.size(); ++i) {
    const ImportCellField<Tag>& f = cell_fields[i];
    const CheckedCellField& ck = checked[i];
    const std::size_t C = f.components.size();
    ElementField field;
    for (std::size_t e : ck.entries) {
      const Entry& entry = entries[e];
      // A reference into the list, so a space made for this field is found again by the next one
      // with the same layout.
      SubSpaceHandle& space = (f.per_cell ? cell_spaces : gauss_spaces)[e];
      if (!space) {
        const Interpolation interpolation =
            element_kind(entry.type).degree_code() == 0 ? Interpolation::LAGRANGE1 : Interpolation::LAGRANGE2;
        // The per-cell layout uses the reduced rule, while given Gauss rules were matched for the
        // full one.
        space = SubSpaceHandle::make(SubFiniteElementSpace::create(
            entry_submesh[e], interpolation, f.per_cell ? Quadrature::REDUCED : Quadrature::GAUSS));
      }
      const std::size_t ng = space.read()->gauss_count();
      const auto& mapping = ck.mapping[static_cast<std::size_t>(entry.type)];
      // The loop below reads mapping[g] for g up to ng, so a shorter mapping would be read past
      // its end.
      PYM_ASSERT(f.per_cell || mapping.size() == ng, "import: a matched rule has the space's point count");
      std::vector<double> values;
      values.reserve(entry.length / static_cast<std::size_t>(nodes_per_cell(entry.type)) * ng * C);
      // Follows the block order in which build_meshes joined the connectivity, so the n-th cell
      // written here is the n-th cell of the submesh.
      for (std::size_t b : entry.blocks) {
        for (std::uint64_t c = numbering.offsets[b]; c < numbering.offsets[b + 1]; ++c) {
          // Cannot be kNoStart: check_cell_field kept just the entries whose cells are all listed.
          const std::uint64_t start = ck.start[static_cast<std::size_t>(c)];
          for (std::size_t g = 0; g < ng; ++g) {
            // In the per-cell layout the same C values are repeated at each point. Otherwise point
            // g takes the run of its matching external point: start 8, mapping[g] = 3 and C = 2
            // read from 14.
            const std::uint64_t at = f.per_cell ? start : start + mapping[g] * C;
            values.insert(values.end(), f.values.begin() + static_cast<std::ptrdiff_t>(at),
                          f.values.begin() + static_cast<std::ptrdiff_t>(at + C));
          }
        }
      }
      SubElementField zone = SubElementField::create(space, f.components).with_contents(f.components, std::move(values));
      field.add_sub(SubElementFieldHandle::make(std::move(zone)));
    }
    result.element_fields.push_back(std::move(field));
  }
}

}  // namespace

// Every check runs before the nodes are created, so a refused import leaves the Coords as it was.
template <class Tag>
ImportResult import_from_arrays(const CoordsHandle& coords, std::span<const Tag> node_tags,
                                std::span<const double> node_coords, std::span<const ImportBlock<Tag>> blocks,
                                std::span<const ImportNodeField<Tag>> node_fields,
                                std::span<const ImportCellField<Tag>> cell_fields, NodeOrder order) {
  const std::size_t n = node_tags.size();
  const std::size_t per = coordinate_width(n, node_coords);
  // A single list starting at row 0, so the row of a tag is its place in node_tags.
  const std::pair<std::span<const Tag>, std::uint32_t> node_list[] = {{node_tags, 0u}};
  const TagIndex<Tag> index = TagIndex<Tag>::build(node_list, "node");
  const Groups groups = group_blocks(blocks);
  NodeRows rows = node_rows(blocks, groups, index, n);
  // The read lock lasts for this statement alone, so it is not held when create_nodes asks for the
  // write lock.
  const std::size_t dim = coords.read()->dim();
  // Needs the rows to create: a node that no grouped cell uses may have any dropped coordinate.
  check_dropped_coordinates(node_tags, node_coords, per, dim, rows.to_create);
  const auto kept = check_node_fields(node_fields, index, rows, n);
  // Without cell fields the cell tags are never indexed, so repeated or negative ones go
  // unnoticed; their number per block has been checked in either case.
  const CellNumbering<Tag> numbering = cell_fields.empty() ? CellNumbering<Tag>{} : number_cells(blocks);
  std::vector<CheckedCellField> checked;
  checked.reserve(cell_fields.size());
  for (std::size_t i = 0; i < cell_fields.size(); ++i)
    checked.push_back(check_cell_field(i, cell_fields[i], blocks, numbering, groups.entries, order));

  // The first change to the Coords. A new check on the input belongs above this line, or its
  // refusal would leave nodes behind.
  const std::uint32_t first = create_nodes(coords, node_coords, per, dim, rows);
  // Empties rows.block_rows on the way, but rows.new_index must survive, as build_node_fields
  // still turns rows into ids with it.
  std::vector<std::vector<std::uint32_t>> block_ids = cell_node_ids(blocks, groups, rows, first, order);
  ImportResult result;
  // Comes before the cell fields, whose spaces are built on the submesh handles returned here.
  const std::vector<SubMeshHandle> entry_submesh = build_meshes(coords, groups, block_ids, result);
  build_node_fields<Tag>(coords, node_fields, kept, rows, first, result);
  build_cell_fields<Tag>(cell_fields, checked, groups.entries, entry_submesh, numbering, result);
  return result;
}

// The template bodies are in a source file, so other files can link against these two tag types
// and no others; a further type needs its own lines here.
template class TagIndex<std::int64_t>;
template class TagIndex<std::uint64_t>;
template ImportResult import_from_arrays<std::int64_t>(const CoordsHandle&, std::span<const std::int64_t>,
                                                        std::span<const double>,
                                                        std::span<const ImportBlock<std::int64_t>>,
                                                        std::span<const ImportNodeField<std::int64_t>>,
                                                        std::span<const ImportCellField<std::int64_t>>, NodeOrder);
template ImportResult import_from_arrays<std::uint64_t>(const CoordsHandle&, std::span<const std::uint64_t>,
                                                         std::span<const double>,
                                                         std::span<const ImportBlock<std::uint64_t>>,
                                                         std::span<const ImportNodeField<std::uint64_t>>,
                                                         std::span<const ImportCellField<std::uint64_t>>, NodeOrder);

}  // namespace pym
