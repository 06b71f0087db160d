/*
 * Stores the cells of one element type as a flat list of node ids and holds a reference in the
 * coordinate registry for the entries of that list. Factories and edits take the references under
 * the registry's write lock, and destruction or move assignment gives them back. A hash index of
 * the distinct nodes and a sealed point support are built from the list on first demand and
 * cached. An edit that changes the list must therefore drop both caches. A sealed submesh refuses
 * added cells and remapping.
 */
#include "containers/submesh.hpp"


#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "base/cancel_poll.hpp"
#include "base/parallel.hpp"

namespace pym {

namespace {

// A slot packs the node id in its high 32 bits and its rank in the low 32. All ones would need
// both at 0xffffffff, so it can mark a free slot.
constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};

std::string type_name(ElementType t) { return std::string(element_type_name(t)); }

}  // namespace

// ---- NodeIndex -------------------------------------------------------------------------

NodeIndex::NodeIndex(std::span<const std::uint32_t> connectivity) {
  // Start small and double: a connectivity usually repeats each node several times.
  std::size_t want = 16;
  while (want < connectivity.size() / 2 && want < (std::size_t{1} << 20)) want *= 2;
  slots_.assign(want, kEmptySlot);
  // The table size is a power of two, and the shift keeps as many top bits of the hash as index
  // it. A list of 100 ids gives 64 slots and a shift of 58, so hashes land in 0 to 63.
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(want));
  for (std::uint32_t id : connectivity) {
    // Ranks follow first appearance: 7 4 7 9 gives distinct nodes 7, 4, 9 with ranks 0, 1, 2. The
    // push must follow insert, which takes the current size of distinct_ as the new rank.
    if (insert(id)) distinct_.push_back(id);
  }
}

// Inserts id with the next rank; false when it is already there.
bool NodeIndex::insert(std::uint32_t id) {
  // The table stays at most half full, so every probe meets a free slot and ends. With 16 slots
  // the ninth id triggers growth, since 18 > 16. This must precede the mask, which depends on the
  // size.
  if ((distinct_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_);
  for (;; i = (i + 1) & mask) {
    const std::uint64_t s = slots_[i];
    if (s == kEmptySlot) {
      slots_[i] = (std::uint64_t{id} << 32) | static_cast<std::uint32_t>(distinct_.size());
      return true;
    }
    if (static_cast<std::uint32_t>(s >> 32) == id) return false;
  }
}

// Doubles the table and places each entry again. Ranks travel inside the slots, so distinct_ is
// untouched, and ids are already unique, so probing looks only for a free slot.
void NodeIndex::grow() {
  std::vector<std::uint64_t> old(slots_.size() * 2, kEmptySlot);
  old.swap(slots_);
  // Twice the slots need one more bit of the hash, hence a shift smaller by one.
  shift_ -= 1;
  const std::size_t mask = slots_.size() - 1;
  for (std::uint64_t s : old) {
    if (s == kEmptySlot) continue;
    const auto id = static_cast<std::uint32_t>(s >> 32);
    std::size_t i = static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_);
    while (slots_[i] != kEmptySlot) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

// Follows the same probe sequence as insert, so the first free slot proves the id absent. The
// narrowing cast of a slot keeps its low half, the rank.
std::optional<std::uint32_t> NodeIndex::find(std::uint32_t id) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_);
  for (;; i = (i + 1) & mask) {
    const std::uint64_t s = slots_[i];
    if (s == kEmptySlot) return std::nullopt;
    if (static_cast<std::uint32_t>(s >> 32) == id) return static_cast<std::uint32_t>(s);
  }
}

// ---- SubMesh ---------------------------------------------------------------------------

SubMesh::SubMesh(CoordsHandle coords, ElementType type, std::vector<std::uint32_t> connectivity)
    : type_(type), coords_(std::move(coords)), connectivity_(std::move(connectivity)) {}

SubMesh::SubMesh(SubMesh&& o) noexcept
    : type_(o.type_),
      coords_(std::move(o.coords_)),
      connectivity_(std::move(o.connectivity_)),
      face_color_(o.face_color_),
      sealed_(o.sealed_),
      node_index_(std::move(o.node_index_)),
      poi1_(std::move(o.poi1_)) {
  // The references moved along with the list, with no change to the counts. The source is emptied
  // so that its destructor gives nothing back.
  o.coords_.reset();
  o.connectivity_.clear();
}

SubMesh& SubMesh::operator=(SubMesh&& o) noexcept {
  if (this != &o) {
    // The nodes held so far must go back while coords_ and connectivity_ still describe them.
    release_nodes();
    type_ = o.type_;
    coords_ = std::move(o.coords_);
    connectivity_ = std::move(o.connectivity_);
    face_color_ = o.face_color_;
    sealed_ = o.sealed_;
    node_index_ = std::move(o.node_index_);
    poi1_ = std::move(o.poi1_);
    o.coords_.reset();
    o.connectivity_.clear();
  }
  return *this;
}

SubMesh::~SubMesh() { release_nodes(); }

namespace {
// Lowers the count once per entry, so a node used by three cells goes down by three. A count
// already at zero is left alone.
void give_back_nodes(const CoordsHandle& coords, std::span<const std::uint32_t> ids) noexcept {
  try {
    auto w = coords.write();
    for (std::uint32_t id : ids) {
      if (w->refcount(id) > 0) w->decref(id);
    }
  } catch (const LockRefused&) {
    // Dropped by foreign code while this thread holds the registry: given back once it does not.
    try {
      // The deferred call owns copies of the handle and the ids, because the submesh that held
      // them may be gone when it runs.
      reentry::defer([coords, list = std::vector<std::uint32_t>(ids.begin(), ids.end())] {
        give_back_nodes(coords, list);
      });
    } catch (...) {
    }
  } catch (...) {
    // Destruction never fails.
  }
}
}  // namespace

// A null handle means the submesh was moved from or already released. Resetting it at the end
// makes a second call do nothing.
void SubMesh::release_nodes() noexcept {
  if (!coords_) return;
  if (!connectivity_.empty()) give_back_nodes(coords_, connectivity_);
  coords_.reset();
}

SubMesh SubMesh::from_connectivity(CoordsHandle coords, ElementType type, std::vector<std::uint32_t> connectivity) {
  const auto n = static_cast<std::size_t>(pym::nodes_per_cell(type));
  if (connectivity.size() % n != 0) {
    fail("from_connectivity(" + type_name(type) + "): " + std::to_string(connectivity.size()) +
         " node(s) is not a multiple of " + std::to_string(n));
  }
  PYM_ASSERT(coords, "from_connectivity: no Coords");
  // References are taken before the submesh exists: if this throws, no destructor runs to give
  // back what was not taken. The list is moved only afterwards, since it is read here.
  coords.write()->incref(connectivity);
  return SubMesh(std::move(coords), type, std::move(connectivity));
}

SubMesh SubMesh::poi1_from_ids(CoordsHandle coords, std::span<const std::uint32_t> ids) {
  return from_connectivity(std::move(coords), ElementType::POI1, std::vector<std::uint32_t>(ids.begin(), ids.end()));
}

SubMesh SubMesh::poi1_from_nodes(std::span<const Node* const> nodes) {
  // The first node supplies the registry that the others are checked against, so an empty list has
  // no answer.
  if (nodes.empty()) fail("SubMesh::poi1_from_nodes: nodes must not be empty");
  const CoordsHandle& coords = nodes[0]->coords();
  std::vector<std::uint32_t> ids;
  ids.reserve(nodes.size());
  for (const Node* node : nodes) {
    PYM_ASSERT(!node->empty(), "poi1_from_nodes: empty node");
    check_coords_match(coords, node->coords());
    ids.push_back(node->id());
  }
  return from_connectivity(coords, ElementType::POI1, std::move(ids));
}

SubMesh SubMesh::poi1_from_nodes(std::span<const Node> nodes) {
  std::vector<const Node*> ptrs;
  ptrs.reserve(nodes.size());
  for (const Node& n : nodes) ptrs.push_back(&n);
  return poi1_from_nodes(std::span<const Node* const>(ptrs));
}

// Unlike from_connectivity, this takes no node references; incref_nodes takes them as a separate
// step. Bad input is reported as a serialization error.
SubMesh SubMesh::restore(CoordsHandle coords, ElementType type, std::vector<std::uint32_t> connectivity,
                         Rgb face_color, bool sealed) {
  const auto n = static_cast<std::size_t>(pym::nodes_per_cell(type));
  if (!coords) throw Error::serialization("SubMesh: no Coords");
  if (connectivity.size() % n != 0) {
    throw Error::serialization("SubMesh(" + type_name(type) + "): " + std::to_string(connectivity.size()) +
                               " node(s) is not a multiple of " + std::to_string(n));
  }
  SubMesh s(std::move(coords), type, std::move(connectivity));
  s.face_color_ = face_color;
  s.sealed_ = sealed;
  return s;
}

std::span<const std::uint32_t> SubMesh::cell(std::size_t c) const {
  const std::size_t n = nodes_per_cell();
  PYM_ASSERT(c < cell_count(), "SubMesh::cell: index out of range");
  return std::span<const std::uint32_t>(connectivity_).subspan(c * n, n);
}

// Also the gate for sealed submeshes: both add_cell overloads pass through it before anything
// changes.
void SubMesh::check_cell_size(std::size_t count) const {
  if (sealed_) throw Error::submesh_sealed();
  const std::size_t n = nodes_per_cell();
  if (count != n)
    fail("add_cell(" + type_name(type_) + "): expected " + std::to_string(n) + " nodes, got " + std::to_string(count));
}

std::size_t SubMesh::add_cell(std::span<const std::uint32_t> ids) {
  check_cell_size(ids.size());
  const std::size_t n = nodes_per_cell();
  const std::size_t index = cell_count();
  // Room first (growing geometrically), so nothing can fail once the references are taken.
  if (connectivity_.capacity() < connectivity_.size() + n)
    connectivity_.reserve(std::max(2 * connectivity_.capacity(), connectivity_.size() + n));
  // The lock is a temporary, released at the end of this statement. If incref throws, the list has
  // not changed.
  coords_.write()->incref(ids);
  connectivity_.insert(connectivity_.end(), ids.begin(), ids.end());
  drop_caches();
  return index;
}

std::size_t SubMesh::add_cell(std::span<const Node* const> nodes) {
  check_cell_size(nodes.size());
  const std::size_t n = nodes_per_cell();
  // The size check above ensures exactly n nodes, so the loop neither overruns the input nor
  // leaves part of this buffer unset.
  std::uint32_t ids[kMaxNodesPerCell];
  for (std::size_t k = 0; k < n; ++k) {
    PYM_ASSERT(!nodes[k]->empty(), "add_cell: empty node");
    check_coords_match(coords_, nodes[k]->coords());
    ids[k] = nodes[k]->id();
  }
  return add_cell(std::span<const std::uint32_t>(ids, n));
}

// Replaces each entry by map[entry] and returns the number of entries changed, not of nodes: node
// 5 sent to 9 in three cells counts three. The map needs an entry even for nodes that stay, equal
// to their own id.
std::size_t SubMesh::remap_nodes(std::span<const std::uint32_t> map) {
  if (sealed_) throw Error::submesh_sealed();
  std::size_t changed = 0;
  try {
    auto w = coords_.write();
    // The whole list is checked before the first change, so a short map or a dead target leaves
    // the submesh as it was. One write lock spans both passes, so the check still holds in the
    // second.
    for (std::uint32_t old : connectivity_) {
      PYM_ASSERT(old < map.size(), "remap_nodes: the map has no entry for node " + std::to_string(old));
      const std::uint32_t image = map[old];
      if (image != old && !w->is_alive(image)) {
        fail("remap_nodes: node " + std::to_string(image) + " is not found or collected");
      }
    }
    for (std::uint32_t& entry : connectivity_) {
      const std::uint32_t image = map[entry];
      if (image == entry) continue;
      w->incref(std::span<const std::uint32_t>(&image, 1));
      w->decref(entry);
      entry = image;
      ++changed;
    }
  } catch (...) {
    // Entries before the failure are already rewritten, so the cached index and support no longer
    // match.
    if (changed > 0) drop_caches();
    throw;
  }
  if (changed > 0) drop_caches();
  return changed;
}

// The copy takes its own references and keeps the colour. The sealed flag and the caches are not
// carried over.
SubMesh SubMesh::duplicate() const {
  SubMesh copy = from_connectivity(coords_, type_, connectivity_);
  copy.face_color_ = face_color_;
  return copy;
}

namespace {
// The returned function refers to the list without copying it, so it must run while the submesh
// lives.
auto index_of(const std::vector<std::uint32_t>& connectivity) {
  return [&connectivity] { return std::make_shared<const NodeIndex>(connectivity); };
}
}  // namespace

std::shared_ptr<const NodeIndex> SubMesh::node_index() const { return node_index_.get_or_fill(index_of(connectivity_)); }

std::optional<std::uint32_t> SubMesh::node_position(std::uint32_t id) const {
  // The index is dropped only under the write lock, so a reader may use it without a reference.
  return node_index_.ref(index_of(connectivity_)).find(id);
}

// The support lists the distinct nodes in rank order, so node_position gives a node's place in it.
// It is sealed because every caller shares the cached one, and holds its own node references.
SubMeshHandle SubMesh::to_poi1() const {
  auto support = poi1_.get_or_fill([&] {
    const auto index = node_index();
    auto h = SubMeshHandle::make(from_connectivity(coords_, ElementType::POI1, index->distinct()));
    h.unlocked_mut().sealed_ = true;  // not shared yet
    return std::make_shared<const SubMeshHandle>(std::move(h));
  });
  return *support;
}

// Completes a restored submesh. Nodes no longer alive are skipped, both here and in the rollback,
// which the held write lock keeps consistent.
void SubMesh::incref_nodes() {
  if (!coords_ || connectivity_.empty()) return;
  auto w = coords_.write();
  std::size_t done = 0;
  try {
    for (; done < connectivity_.size(); ++done) {
      // Polls at entry 0 and then every 4096 entries, so a long list can be cancelled at little
      // cost.
      if ((done & 4095u) == 0) poll_cancel_step();
      const std::uint32_t id = connectivity_[done];
      if (w->is_alive(id)) w->incref(std::span<const std::uint32_t>(&id, 1));
    }
  } catch (...) {
    // Stopped part way: the references taken are given back, and the submesh holds none.
    for (std::size_t i = 0; i < done; ++i) {
      const std::uint32_t id = connectivity_[i];
      if (w->is_alive(id)) w->decref(id);
    }
    // With an empty list the destructor has no references to give back.
    connectivity_.clear();
    throw;
  }
}

// Index and support derive from the list and go together. A caller still holding a shared pointer
// from node_index keeps the old index.
void SubMesh::drop_caches() {
  node_index_.reset();
  poi1_.reset();
}

SubMeshHandle SubMesh::seal(const SubMeshHandle& submesh) {
  // The read lock ends with the condition, before the write lock is requested. An already sealed
  // submesh costs only the read.
  if (!submesh.read()->sealed_) submesh.write()->sealed_ = true;
  return submesh;
}

CoordsHandle SubMesh::coords_of(const SubMeshHandle& submesh) { return submesh.read()->coords_; }

// Both values are read under one lock, so they describe the same state.
std::pair<ElementType, std::size_t> SubMesh::type_and_cells(const SubMeshHandle& submesh) {
  const auto s = submesh.read();
  return {s->element_type(), s->cell_count()};
}

// Builds a new submesh from the cells that keep accepts, with the same type and colour but its own
// references. If none is accepted, the result has no cells.
SubMesh SubMesh::kept_cells(const SubMeshHandle& submesh, const KeepCell& keep) {
  ElementType type;
  Rgb color;
  CoordsHandle coords;
  std::vector<std::uint32_t> conn;
  {
    // The block confines the read lock: it is released before from_connectivity asks for the
    // registry's write lock. Everything needed later is copied out first.
    const auto s = submesh.read();
    type = s->element_type();
    color = s->face_color();
    coords = s->coords();
    const std::size_t npc = s->nodes_per_cell();
    const auto src = s->connectivity();
    // The predicate runs inside the tasks while the read lock is held, so it must not write to
    // this submesh. With three nodes per cell, cell 2 is entries 6 to 8.
    conn = par::collect_ranges<std::uint32_t>(
        s->cell_count(), par::rows_per_task(npc),
        [&](std::size_t a, std::size_t e, std::vector<std::uint32_t>& items, const par::FirstError&) {
          for (std::size_t c = a; c < e; ++c) {
            const auto cell = src.subspan(c * npc, npc);
            if (keep(c, cell)) items.insert(items.end(), cell.begin(), cell.end());
          }
        });
  }
  SubMesh out = from_connectivity(std::move(coords), type, std::move(conn));
  out.set_face_color(color);
  return out;
}

}  // namespace pym
