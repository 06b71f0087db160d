// Flat-array export: groups of cells and fields laid out as tags, coordinates, blocks and values.
#include <algorithm>
#include <limits>
#include <map>

#include "atoms/element_kind/element_kind.hpp"
#include "base/parallel.hpp"
#include "exchange/arrays.hpp"

namespace pym {

namespace {

// Flattens named groups of meshes, and fields on them, into one numbering of nodes and cells.
// export_to_arrays read-locks the submeshes, then their Coords, and number_nodes_and_cells fills
// the Numbering that the later steps read. write_nodes and write_blocks turn its positions into
// tags, both counted from the same first tag. The Coords lock ends before the blocks are written
// and the submesh locks before the fields are read. From then on fields find their nodes through
// the position table and their cells through the `exported` list of an Entry.
constexpr std::uint32_t kNoPosition = 0xffffffffu;
// Marks both a free slot of the key table and a failed lookup; no vector of cells can grow to this
// index.
constexpr std::size_t kNoCell = std::numeric_limits<std::size_t>::max();

// One submesh as carried by one group: a submesh that two groups share gives two entries.
struct Entry {
  std::uint32_t group;
  SubMeshHandle submesh;
  const SubMesh* data = nullptr;     // valid while the submesh locks are held
  // Outlives the locks, unlike `data`. Two cells can hold the same number here once they are
  // merged.
  std::vector<std::size_t> exported;  // exported cell of each of its cells
};

// Entry and index name the first cell seen with this node set. Its node order is the one exported;
// a merged cell that lists the same nodes in another order leaves no trace of that order.
struct ExportedCell {
  ElementType type;
  // Id in GroupSets. It starts as the set of one group and is replaced when a further group turns
  // out to carry the cell.
  std::uint32_t set;
  std::uint32_t entry;
  std::size_t index;
};

// Ascending lists of group indices, each stored once; the extension of a set by a group is cached.
class GroupSets {
 public:
  // Ids are dense: a new set takes the current number of sets as its id. The emplace copies the
  // list into the map key, so the list itself can still be moved into sets_ afterwards.
  std::uint32_t intern(std::vector<std::uint32_t> set) {
    auto [it, fresh] = ids_.emplace(set, static_cast<std::uint32_t>(sets_.size()));
    if (fresh) sets_.push_back(std::move(set));
    return it->second;
  }
  std::uint32_t single(std::uint32_t g) { return intern({g}); }
  // Needs g to be absent from the set, or it would be stored twice; the caller asks contains()
  // first. Extending {0, 2} by 1 gives {0, 1, 2}.
  std::uint32_t extend(std::uint32_t set, std::uint32_t g) {
    // The set id fills the high 32 bits and the group the low 32, so two different pairs cannot
    // share a key.
    const std::uint64_t key = (std::uint64_t{set} << 32) | g;
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    // Must be a copy: other cells still refer to the old set, and intern may reallocate sets_
    // while the new list is in use.
    std::vector<std::uint32_t> s = sets_[set];
    s.insert(std::lower_bound(s.begin(), s.end(), g), g);
    const std::uint32_t id = intern(std::move(s));
    cache_.emplace(key, id);
    return id;
  }
  // Binary search relies on the ascending order that extend keeps with lower_bound.
  bool contains(std::uint32_t set, std::uint32_t g) const {
    return std::binary_search(sets_[set].begin(), sets_[set].end(), g);
  }
  const std::vector<std::uint32_t>& members(std::uint32_t set) const { return sets_[set]; }

 private:
  std::vector<std::vector<std::uint32_t>> sets_;
  std::map<std::vector<std::uint32_t>, std::uint32_t> ids_;
  std::unordered_map<std::uint64_t, std::uint32_t> cache_;
};

// Cells of the types that two or more groups carry, found by (type, sorted node ids).
class CellKeys {
 public:
  // Holds references, so cells appended to the list later are visible here. The submeshes of the
  // entries must stay read-locked while keys are looked up, because a comparison reads their
  // connectivity.
  CellKeys(const std::vector<Entry>& entries, const std::vector<ExportedCell>& cells) : entries_(entries), cells_(cells) {}
  // Sizes the table to a power of two, as the masks need, with room for n keys at no more than
  // half load: n = 20 goes 16, 32, 64.
  void reserve(std::size_t n) {
    std::size_t size = 16;
    while (size < 2 * n) size *= 2;
    slots_.assign(size, kNoCell);
  }
  // The exported cell of this key, or kNoCell after recording `candidate` under it.
  std::size_t find_or_insert(ElementType type, std::span<const std::uint32_t> ids, std::size_t candidate) {
    // Sorting makes the key independent of node order, so the same nodes listed from another start
    // or in the other sense match.
    sorted(ids, a_);
    std::uint64_t h = 0xcbf29ce484222325ull ^ static_cast<std::uint64_t>(type);
    for (std::uint32_t v : a_) h = (h ^ v) * 0x100000001b3ull;
    // Growing before the probe keeps more than half of the slots free, which is what guarantees
    // that the endless loop below meets a free one. It also gives a table of size zero its first
    // 16 slots.
    if (used_ * 2 >= slots_.size()) grow();
    std::size_t mask = slots_.size() - 1;
    // Linear probing: the mask wraps the index from the last slot back to the first.
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::size_t c = slots_[i];
      if (c == kNoCell) {
        // The candidate does not exist in the cell list yet. The caller has to append it under
        // exactly this index before the next lookup, which may read its type and nodes.
        slots_[i] = candidate;
        // Indexed by exported cell, so cells of types that are not shared leave unused gaps. No
        // slot refers to those gaps.
        hashes_.resize(std::max(hashes_.size(), candidate + 1));
        hashes_[candidate] = h;
        ++used_;
        return kNoCell;
      }
      // The hash and the type are cheap filters; equal hashes do not prove equal cells, so the
      // sorted node lists decide.
      if (hashes_[c] == h && cells_[c].type == type) {
        const Entry& e = entries_[cells_[c].entry];
        sorted(e.data->cell(cells_[c].index), b_);
        if (a_ == b_) return c;
      }
    }
  }

 private:
  static void sorted(std::span<const std::uint32_t> ids, std::vector<std::uint32_t>& out) {
    out.assign(ids.begin(), ids.end());
    std::sort(out.begin(), out.end());
  }
  // Doubles the table and places the cells again by their stored hashes, without reading any
  // connectivity. The keys are already known to differ, so a free slot is all that each one needs.
  void grow() {
    std::vector<std::size_t> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(16, old.size() * 2), kNoCell);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t c : old) {
      if (c == kNoCell) continue;
      std::size_t i = hashes_[c] & mask;
      while (slots_[i] != kNoCell) i = (i + 1) & mask;
      slots_[i] = c;
    }
  }
  const std::vector<Entry>& entries_;
  const std::vector<ExportedCell>& cells_;
  std::vector<std::size_t> slots_;
  std::vector<std::uint64_t> hashes_;  // by exported cell
  std::size_t used_ = 0;
  // Scratch lists reused between lookups to avoid allocating per cell; two threads therefore
  // cannot share one CellKeys.
  std::vector<std::uint32_t> a_, b_;
};

// first + count - 1 must stay within 64 bits.
void check_tag_range(std::int64_t first, std::size_t count, const char* what) {
  // An empty range has no last tag, and count - 1 would wrap around to a huge number.
  if (count == 0) return;
  std::int64_t last;
  // The first test makes the cast to a signed value exact, and the builtin then catches the sum.
  // With first = 2^63 - 1, one item passes and two are refused.
  if (count - 1 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_add_overflow(first, static_cast<std::int64_t>(count - 1), &last)) {
    fail("to_arrays: first_tag " + std::to_string(first) + " with " + std::to_string(count) + " " + what +
         " passes the 64-bit tag range");
  }
}

// Any quadrature other than REDUCED takes the full rule of the element kind. The result is a
// reference, not a copy.
const GaussRule& rule_of(const SubFiniteElementSpace& space) {
  const ElementKind& k = element_kind(space.element_type());
  return space.quadrature() == Quadrature::REDUCED ? k.reduced_gauss_rule() : k.gauss_rule();
}

// Compares the doubles exactly and in order: the same points listed in another order count as a
// different rule.
bool same_rule(const GaussRule& a, const GaussRule& b) { return a.points == b.points && a.weights == b.weights; }

// The reference nodes are renumbered as write_blocks renumbers connectivity, so both describe one
// node order. Points and weights keep the rule's own order, which is also the order in which
// export_cell_field writes the values per point.
ExportRule make_rule(ElementType type, const GaussRule& rule, NodeOrder order) {
  const ElementKind& k = element_kind(type);
  const auto perm = element_kind_table_slice(order, type);
  const std::size_t d = k.dimension();
  ExportRule r{type, std::vector<double>(k.node_count() * d), rule.points, rule.weights};
  for (std::size_t node = 0; node < k.node_count(); ++node) {
    // Node `node` of the module goes to place perm[node]: in 3-D, perm[2] = 1 puts its coordinates
    // at indices 3 to 5.
    const auto x = k.reference_node(node);
    for (std::size_t j = 0; j < d; ++j) r.ref_nodes[perm[node] * d + j] = x[j];
  }
  return r;
}

// The one Coords every non-empty group lives on; an empty handle when every group is empty.
CoordsHandle common_coords(std::span<const std::pair<std::string, Mesh>> groups) {
  // The first non-empty group sets the reference that the later ones are compared with. Empty
  // groups are passed over, so they can neither set it nor clash with it.
  CoordsHandle coords;
  for (const auto& [name, mesh] : groups) {
    if (mesh.empty()) continue;
    CoordsHandle c = mesh.coords();
    if (!coords) {
      coords = std::move(c);
    } else if (!c.same(coords)) {
      fail("to_arrays: group " + name + " lives on another Coords than the first group");
    }
  }
  return coords;
}

// The exported nodes and cells: node ids in order of first sight with the position of each id,
// and the cells, those of a type two or more groups carry merged by their node set.
struct Numbering {
  // Sized to the capacity of the Coords, so a node id indexes it directly. It is the inverse of
  // `nodes`: nodes[table[id]] == id for an exported node.
  std::vector<std::uint32_t> table;  // by node id: position among the exported nodes, or kNoPosition
  std::vector<std::uint32_t> nodes;  // exported node ids
  std::vector<ExportedCell> cells;
  GroupSets sets;
};

// Numbers the nodes and cells of the entries (their submeshes read-locked, `reg` their Coords).
void number_nodes_and_cells(const Coords& reg, std::vector<Entry>& entries, Numbering& num) {
  num.table.assign(reg.capacity(), kNoPosition);
  // The element types two or more groups carry.
  std::array<std::uint32_t, kElementTypeCount> carriers{};
  // The group last seen with each type. Entries come group by group, so comparing with it counts a
  // group once: two submeshes of a type in group 0 and one in group 1 give 2 carriers.
  std::array<std::uint32_t, kElementTypeCount> last_group;
  last_group.fill(kNoPosition);
  std::size_t shared_cells = 0;
  for (const Entry& e : entries) {
    const auto t = static_cast<std::size_t>(e.data->element_type());
    if (last_group[t] != e.group) {
      last_group[t] = e.group;
      ++carriers[t];
    }
  }
  // An upper bound on the number of keys, counting cells before any merge, so the table reserved
  // from it never has to grow.
  for (const Entry& e : entries)
    if (carriers[static_cast<std::size_t>(e.data->element_type())] >= 2) shared_cells += e.data->cell_count();

  CellKeys keys(entries, num.cells);
  keys.reserve(shared_cells);
  for (std::uint32_t ei = 0; ei < entries.size(); ++ei) {
    Entry& e = entries[ei];
    const SubMesh& s = *e.data;
    const ElementType type = s.element_type();
    // A type carried by one group skips the key table. Cells repeated inside that group then stay
    // separate in the export.
    const bool shared = carriers[static_cast<std::size_t>(type)] >= 2;
    const std::uint32_t single = num.sets.single(e.group);
    const std::size_t nc = s.cell_count();
    const std::size_t npc = s.nodes_per_cell();
    const auto conn = s.connectivity();
    e.exported.resize(nc);
    for (std::size_t c = 0; c < nc; ++c) {
      const auto ids = conn.subspan(c * npc, npc);
      for (std::uint32_t id : ids) {
        // Checked before the id is used as an index: an id outside the table or a node no longer
        // alive stops the export.
        if (id >= num.table.size() || !reg.is_alive(id)) fail("to_arrays: " + node_not_found(id));
        // Positions follow first sight: connectivity 7, 3, 7 gives table[7] = 0, table[3] = 1 and
        // nodes {7, 3}.
        if (num.table[id] == kNoPosition) {
          // A position equal to the marker kNoPosition would read as "not exported", so numbering
          // stops before reaching it.
          if (num.nodes.size() >= kNoPosition) fail("to_arrays: more than 4294967294 nodes");
          num.table[id] = static_cast<std::uint32_t>(num.nodes.size());
          num.nodes.push_back(id);
        }
      }
      if (shared) {
        // The candidate is the index that this cell will take if it is new; the push_back at the
        // end of the loop body makes that true before the next lookup.
        const std::size_t found = keys.find_or_insert(type, ids, num.cells.size());
        if (found != kNoCell) {
          e.exported[c] = found;
          ExportedCell& x = num.cells[found];
          // The contains test is needed because a group can hold the same cell twice, and extend
          // must not be given a group already in the set.
          if (!num.sets.contains(x.set, e.group)) x.set = num.sets.extend(x.set, e.group);
          continue;
        }
      }
      e.exported[c] = num.cells.size();
      num.cells.push_back({type, single, ei, c});
    }
  }
}

// Node tags and coordinates of the exported nodes (under the Coords read lock).
void write_nodes(const Coords& reg, const Numbering& num, std::int64_t first_tag, ArrayExport& out) {
  // Nodes and cells are numbered separately from the same first tag, so each count gets its own
  // check, before anything is written.
  check_tag_range(first_tag, num.nodes.size(), "nodes");
  check_tag_range(first_tag, num.cells.size(), "cells");
  const std::size_t n = num.nodes.size();
  const std::size_t d = out.dim;
  out.node_tags.resize(n);
  out.node_coords.resize(n * d);
  const auto positions = reg.active_positions();
  // Tasks write disjoint ranges of rows in arrays already at full size, so they need no lock among
  // themselves.
  par::for_ranges(n, par::kTaskGrain, [&](std::size_t a, std::size_t b) {
    for (std::size_t i = a; i < b; ++i) {
      out.node_tags[i] = first_tag + static_cast<std::int64_t>(i);
      // Positions are stored by node id, d values each: node 5 in 3-D starts at 15. The result is
      // packed by export position instead.
      const std::size_t at = std::size_t{num.nodes[i]} * d;
      for (std::size_t j = 0; j < d; ++j) out.node_coords[i * d + j] = positions[at + j];
    }
  });
}

// The blocks, one per (type, group set) in order of first appearance: connectivity, cell tags and
// group names (the submeshes read-locked). The tag of each exported cell.
std::vector<std::int64_t> write_blocks(std::span<const std::pair<std::string, Mesh>> groups,
                                       const std::vector<Entry>& entries, const Numbering& num, NodeOrder order,
                                       std::int64_t first_tag, ArrayExport& out) {
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::size_t> block_of;
  std::vector<std::vector<std::size_t>> block_cells;
  for (std::size_t x = 0; x < num.cells.size(); ++x) {
    // The size of block_cells is evaluated as the index a new (type, group set) pair would take,
    // which gives blocks in order of first appearance.
    auto [it, fresh] = block_of.emplace(
        std::make_pair(static_cast<std::uint8_t>(num.cells[x].type), num.cells[x].set), block_cells.size());
    if (fresh) block_cells.emplace_back();
    block_cells[it->second].push_back(x);
  }
  std::vector<std::int64_t> cell_tag(num.cells.size());
  std::int64_t next_tag = first_tag;
  out.blocks.reserve(block_cells.size());
  for (const auto& list : block_cells) {
    // Any cell of the list could stand for the block, since type and group set are the same for
    // the whole list.
    const ExportedCell& head = num.cells[list.front()];
    const auto perm = element_kind_table_slice(order, head.type);
    const std::size_t nn = perm.size();
    ArrayExport::Block blk{head.type, std::vector<std::int64_t>(list.size() * nn), {}, {}};
    par::for_ranges(list.size(), par::rows_per_task(nn), [&](std::size_t a, std::size_t b) {
      for (std::size_t i = a; i < b; ++i) {
        const ExportedCell& x = num.cells[list[i]];
        // Nodes are read from the submesh where the cell was first seen, through `data`, so the
        // submesh locks must still be held here.
        const auto ids = entries[x.entry].data->cell(x.index);
        // Scatters module node k to place perm[k] of the cell. The tag is the node's export
        // position plus the first tag, not its id in the Coords.
        for (std::size_t k = 0; k < nn; ++k)
          blk.connectivity[i * nn + perm[k]] = first_tag + static_cast<std::int64_t>(num.table[ids[k]]);
      }
    });
    blk.cell_tags.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Tags run on from block to block: with first_tag 1, blocks of 2 and 3 cells get 1 to 2 and
      // 3 to 5. They need not follow the order of num.cells, hence the returned table that the
      // cell fields use.
      blk.cell_tags[i] = next_tag;
      cell_tag[list[i]] = next_tag++;
    }
    // Names come out in the order of the input groups, because the members of a set are ascending.
    for (std::uint32_t g : num.sets.members(head.set)) blk.groups.push_back(groups[g].first);
    out.blocks.push_back(std::move(blk));
  }
  return cell_tag;
}

// "groups "a", "b"" or "the mesh" (one group without a name), with the exported node count.
std::string exported_meshes(std::span<const std::pair<std::string, Mesh>> groups, std::size_t n_nodes) {
  // Groups "a" and "b" with 12 nodes give: groups "a", "b" (12 nodes). Nameless groups are left
  // out of the list.
  std::string names;
  for (const auto& [name, mesh] : groups)
    if (!name.empty()) names += (names.empty() ? "groups \"" : ", \"") + name + "\"";
  return (names.empty() ? std::string("the mesh") : names) + " (" + std::to_string(n_nodes) + " nodes)";
}

// Node field #f at the exported nodes: the first zone that defines a (node, component) wins; 0
// elsewhere. A field that defines none of the exported nodes (when there are some) is refused.
ArrayExport::NodeValues export_node_field(std::size_t f, const NodeField& field, const CoordsHandle& coords,
                                          const Numbering& num, std::string_view who,
                                          std::span<const std::pair<std::string, Mesh>> groups) {
  const NodeFieldView view(field);
  const std::size_t n_nodes = num.nodes.size();
  ArrayExport::NodeValues nv{view.components(), {}};
  const std::size_t nc = nv.components.size();
  nv.values.assign(n_nodes * nc, 0.0);
  // A flag per (node, component) is needed because 0.0 can be a real value and so cannot mark an
  // unwritten place.
  std::vector<std::uint8_t> written(n_nodes * nc, 0);
  const NameIndex names(nv.components);
  for (std::size_t z = 0; z < view.zone_count(); ++z) {
    const SubMesh& support = view.support(z);
    if (!support.coords().same(coords))
      fail("to_arrays: node field #" + std::to_string(f) + " lives on another Coords than the exported meshes");
    const SubNodeField& zone = view.zone(z);
    const std::size_t zc = zone.components().size();
    std::vector<std::size_t> u(zc);
    // Column of each zone component among the field's components: a zone with just B in a field of
    // A and B gets u = {1}.
    for (std::size_t j = 0; j < zc; ++j) u[j] = *names.find(zone.components()[j]);
    const auto conn = support.connectivity();
    // A zone without components gives no rows, which also avoids dividing by zero. The smaller of
    // the two counts keeps the loop inside both the connectivity and the values.
    const std::size_t rows = zc == 0 ? 0 : std::min(conn.size(), zone.values().size() / zc);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::uint32_t id = conn[r];
      // The table covers ids up to the capacity seen when the nodes were numbered; a higher id
      // cannot have been exported, and one marked kNoPosition was not.
      if (id >= num.table.size() || num.table[id] == kNoPosition) continue;
      const std::size_t i = num.table[id];
      for (std::size_t j = 0; j < zc; ++j) {
        const std::size_t at = i * nc + u[j];
        if (written[at]) continue;
        written[at] = 1;
        nv.values[at] = zone.values()[r * zc + j];
      }
    }
  }
  // With no exported node there is nothing to define, so the field passes. A field without
  // components writes nothing and is refused as soon as one node is exported.
  if (n_nodes > 0 && std::find(written.begin(), written.end(), std::uint8_t{1}) == written.end()) {
    std::string names;
    for (const std::string& c : nv.components) names += (names.empty() ? "" : ", ") + c;
    fail(std::string(who) + ": node field #" + std::to_string(f) + " (" + (names.empty() ? "no component" : names) +
         ") defines no node of " + exported_meshes(groups, n_nodes) + ": all its " +
         std::to_string(view.distinct_nodes().size()) + " node(s) lie elsewhere");
  }
  return nv;
}

// Element field #f over the exported cells, per cell (the mean of its points) or per Gauss point
// with the rules of its types.
ArrayExport::CellValues export_cell_field(std::size_t f, const ElementField& field, bool gauss,
                                          const std::vector<Entry>& entries,
                                          const std::unordered_map<const void*, std::uint32_t>& entry_of,
                                          std::size_t n_cells, std::span<const std::int64_t> cell_tag,
                                          NodeOrder order, const CoordsHandle& coords) {
  // Zones, then their spaces, then the spaces' submeshes (rank order), each read-locked once.
  LockSet locks;
  // The zone locks come first because the next loop reads the zones' supports through unlocked();
  // the spaces must in turn be locked before their submeshes are read from them.
  for (const SubElementFieldHandle& z : field.subs()) locks.read(z);
  for (const SubElementFieldHandle& z : field.subs()) locks.read(z.unlocked().support());
  LockSet submesh_locks;
  for (const SubElementFieldHandle& z : field.subs()) submesh_locks.read(z.unlocked().support().unlocked().submesh());
  for (const SubElementFieldHandle& z : field.subs())
    if (!z.unlocked().support().unlocked().submesh().unlocked().coords().same(coords))
      fail("to_arrays: element field #" + std::to_string(f) + " lives on another Coords than the exported meshes");
  // The submeshes were needed just for the Coords comparison; below they serve by identity alone.
  // Zones and spaces stay locked to the end, since values and rules are read from them.
  submesh_locks.release();
  ArrayExport::CellValues cv;
  for (const SubElementFieldHandle& z : field.subs())
    for (const std::string& c : z.unlocked().components())
      if (std::find(cv.components.begin(), cv.components.end(), c) == cv.components.end())
        cv.components.push_back(c);
  const std::size_t nc = cv.components.size();
  const NameIndex names(cv.components);

  // A zone with the column of each of its components among the field's components.
  struct Attached {
    const SubElementField* zone;
    std::vector<std::size_t> u;
  };
  std::vector<std::vector<Attached>> attached(entries.size());
  IdentitySet seen_zones;
  for (const SubElementFieldHandle& h : field.subs()) {
    // A zone listed twice would otherwise clash with itself in the component test below.
    if (!seen_zones.insert(h.identity())) continue;
    const SubElementField& z = h.unlocked();
    // Matching goes by submesh identity, not by equal cells. A zone whose submesh is not among the
    // exported ones contributes nothing.
    auto it = entry_of.find(z.support().unlocked().submesh().identity());
    if (it == entry_of.end()) continue;
    Attached a{&z, {}};
    for (const std::string& c : z.components()) a.u.push_back(*names.find(c));
    // Two zones on one submesh may complete each other with different components, but a shared
    // component would leave two values for one place.
    for (const Attached& other : attached[it->second])
      for (std::size_t u : a.u)
        if (std::find(other.u.begin(), other.u.end(), u) != other.u.end())
          fail(
              "to_arrays: a component is carried by two zones on the same support — consolidate the field first "
              "(ElementField.consolidate())");
    attached[it->second].push_back(std::move(a));
  }
  // Merging can lead several entries to one exported cell; the flag keeps its tag from being
  // listed twice, and the first entry to reach it supplies the values.
  std::vector<std::uint8_t> listed(n_cells, 0);
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (attached[e].empty()) continue;
    const SubElementField& first = *attached[e].front().zone;
    const SubFiniteElementSpace& space = first.support().unlocked();
    const ElementType type = space.element_type();
    const GaussRule& rule = rule_of(space);
    const std::size_t ng = first.gauss_count();
    const std::size_t cell_count = entries[e].exported.size();
    // Zones on one submesh are written side by side into the same run of values, so they must
    // agree on the points. Each must also cover the cells of the submesh, or the reads below would
    // pass its end.
    for (const Attached& a : attached[e]) {
      const SubElementField& z = *a.zone;
      if (z.gauss_count() != ng || !same_rule(rule_of(z.support().unlocked()), rule))
        fail("to_arrays: two zones of one element field on the same submesh use different Gauss rules");
      if (z.cell_count() < cell_count)
        fail("to_arrays: an element-field zone holds fewer cells than its submesh");
    }
    if (gauss) {
      // The export holds one rule per element type for the whole field, so a later submesh of the
      // same type has to use identical points and weights.
      auto known = std::find_if(cv.rules.begin(), cv.rules.end(), [&](const ExportRule& r) { return r.type == type; });
      if (known == cv.rules.end()) {
        cv.rules.push_back(make_rule(type, rule, order));
      } else if (known->points != rule.points || known->weights != rule.weights) {
        fail("to_arrays: two zones of type " + std::string(element_type_name(type)) + " use different Gauss rules");
      }
    }
    // Values per cell: 4 Gauss points and 2 components take 8, or 2 when exported per cell.
    const std::size_t run = (gauss ? ng : 1) * nc;
    for (std::size_t c = 0; c < cell_count; ++c) {
      const std::size_t x = entries[e].exported[c];
      if (listed[x]) continue;
      listed[x] = 1;
      cv.cell_tags.push_back(cell_tag[x]);
      const std::size_t base = cv.values.size();
      // Components that no zone of this submesh carries keep this 0.0.
      cv.values.resize(base + run, 0.0);
      for (const Attached& a : attached[e]) {
        const SubElementField& z = *a.zone;
        const std::size_t zc = z.components().size();
        const auto v = z.values();
        for (std::size_t j = 0; j < zc; ++j) {
          if (gauss) {
            // Source and target are both point-major but differ in width, zc against nc. With nc =
            // 3, point 1 and column 2 land at base + 5.
            for (std::size_t p = 0; p < ng; ++p) cv.values[base + p * nc + a.u[j]] = v[(c * ng + p) * zc + j];
          } else if (ng > 0) {
            // A plain mean in which the Gauss weights play no part: values 1 and 3 give 2. With no
            // points at all the 0.0 stays.
            double sum = 0.0;
            for (std::size_t p = 0; p < ng; ++p) sum += v[(c * ng + p) * zc + j];
            cv.values[base + a.u[j]] = sum / static_cast<double>(ng);
          }
        }
      }
    }
  }
  return cv;
}

}  // namespace

ArrayExport export_to_arrays(std::span<const std::pair<std::string, Mesh>> groups,
                             std::span<const NodeField> node_fields,
                             std::span<const std::pair<ElementField, bool>> element_fields, NodeOrder order,
                             std::int64_t first_tag, std::string_view who) {
  // Tags are read back as signed tags, which may not be negative.
  if (first_tag < 0) {
    fail(std::string(who) + ": first_tag is " + std::to_string(first_tag) +
         ", but tags may not be negative (from_arrays refuses them)");
  }
  ArrayExport out;
  const CoordsHandle coords = common_coords(groups);
  // When every group is empty the result is blank, with dim 0, and the fields are not looked at.
  if (!coords) return out;

  // Entries are built group by group; the count of carriers per type in number_nodes_and_cells
  // depends on that order.
  std::vector<Entry> entries;
  for (std::uint32_t g = 0; g < groups.size(); ++g)
    for (const SubMeshHandle& s : groups[g].second.subs()) entries.push_back({g, s, nullptr, {}});
  if (entries.size() >= kNoPosition) fail("to_arrays: too many submeshes");

  // Submeshes first, then their Coords: each distinct container read-locked once.
  LockSet submesh_locks;
  for (Entry& e : entries) {
    submesh_locks.read(e.submesh);
    // The pointer is taken once the read lock is held and must not be used after submesh_locks is
    // released.
    e.data = &e.submesh.unlocked();
  }
  Numbering num;
  {
    const auto reg = coords.read();
    out.dim = reg->dim();
    number_nodes_and_cells(*reg, entries, num);
    write_nodes(*reg, num, first_tag, out);
  }  // The Coords lock goes.
  const std::vector<std::int64_t> cell_tag = write_blocks(groups, entries, num, order, first_tag, out);
  // Released before the fields are exported: export_cell_field locks zones, then spaces, then
  // submeshes, and starting it with submeshes already held would break that order.
  submesh_locks.release();

  for (std::size_t f = 0; f < node_fields.size(); ++f)
    out.node_fields.push_back(export_node_field(f, node_fields[f], coords, num, who, groups));
  std::unordered_map<const void*, std::uint32_t> entry_of;
  // emplace keeps the first entry of a submesh that several groups carry. That is enough, because
  // its cells were merged and both entries lead to the same exported cells.
  for (std::uint32_t e = 0; e < entries.size(); ++e) entry_of.emplace(entries[e].submesh.identity(), e);
  for (std::size_t f = 0; f < element_fields.size(); ++f) {
    const auto& [field, gauss] = element_fields[f];
    out.cell_fields.push_back(
        export_cell_field(f, field, gauss, entries, entry_of, num.cells.size(), cell_tag, order, coords));
  }
  return out;
}

}  // namespace pym
