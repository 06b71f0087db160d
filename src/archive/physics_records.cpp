/*
 * Saves and loads sub-models by finding the record that matches their physics kind, and checks the
 * meshes such records refer to. Saving writes the kind's catalogue index and runs the record's
 * fields function with a writer; loading reads the index, finds the record by the same lookup and
 * runs the same function with a reader. The record functions call the checks at the end on what
 * they have read.
 */
#include <algorithm>

#include "archive/physics_record.hpp"
#include "atoms/element_type.hpp"

namespace pym::archive {

// The physics that have a record, one line each: X(Name) names kNameRecord, defined in
// archive/physics/<name>.cpp. Their order does not matter (the kind's catalogue index is stored).
#define PYM_PHYSICS_RECORDS(X) \
  X(HeatConduction)            \
  X(Dirichlet)                 \
  X(Mpc)                       \
  X(Embedded)                  \
  X(Contact)                   \
  X(Truss)                     \
  X(Elasticity)                \
  X(Plasticity)                \
  X(Timoshenko)                \
  X(Bernoulli)                 \
  X(Shell)                     \
  X(Flux)                      \
  X(Damage)                    \
  X(Fick)                      \
  X(BoundaryTransfer)          \
  X(Radiation)                 \
  X(InterfaceTransfer)

#define PYM_DECLARE_PHYSICS_RECORD(name) extern const PhysicsRecord k##name##Record;
PYM_PHYSICS_RECORDS(PYM_DECLARE_PHYSICS_RECORD)
#undef PYM_DECLARE_PHYSICS_RECORD

namespace {

#define PYM_PHYSICS_RECORD_ADDRESS(name) &k##name##Record,
// The table holds only addresses and is constant-initialized, so it is ready before any dynamic
// initialization can use it.
constinit const PhysicsRecord* const kRecords[] = {PYM_PHYSICS_RECORDS(PYM_PHYSICS_RECORD_ADDRESS)};
#undef PYM_PHYSICS_RECORD_ADDRESS

[[noreturn]] void no_record(const PhysicsKind& kind) {
  fail("SubModel: the physics " + std::string(kind.name()) + " has no archive record in this build");
}

}  // namespace

const PhysicsRecord* physics_record(const PhysicsKind& kind) {
  // Kinds are matched by address, not by name, so a record must point at the very PhysicsKind
  // object that the sub-model returns.
  for (const PhysicsRecord* r : kRecords)
    if (r->kind == &kind) return r;
  return nullptr;
}

void encode_sub_model(const SubModel& sub, Writer& w) {
  const std::optional<std::size_t> index = physics_kind_index(sub.kind());
  const PhysicsRecord* record = physics_record(sub.kind());
  // Both lookups are settled before the first write, so a kind without a record adds nothing to
  // the payload.
  if (!index || !record) no_record(sub.kind());
  w.varint(*index);
  RecordIO io{&w, nullptr, &sub.record()};
  record->fields(io);
}

SubModelHandle decode_sub_model(Reader& r) {
  // Bounding the index by the catalogue's size is what the dereference on the next line relies on.
  const std::uint32_t index = r.variant(static_cast<std::uint32_t>(physics_kinds().size()));
  const PhysicsKind& kind = *physics_kind_from_index(index);
  const PhysicsRecord* record = physics_record(kind);
  if (!record) no_record(kind);
  RecordIO io{nullptr, &r, nullptr};
  SubModelHandle out = record->fields(io);
  PYM_ASSERT(static_cast<bool>(out), "archive: a physics record read no sub-model");
  return out;
}

void check_domain(const SubSpaceHandle& space, const SubMeshHandle& support, std::size_t dim, std::string_view who) {
  SubMeshHandle submesh;
  std::size_t space_dim = 0;
  {
    // The submesh handle and the dimension are copied out so that this guard is gone before the
    // locks below are taken.
    const auto s = space.read();
    submesh = s->submesh();
    space_dim = s->space_dim();
  }
  const std::string name(who);
  if (dim != space_dim) {
    fail(name + ": space_dim " + std::to_string(dim) + " does not match its space's (" + std::to_string(space_dim) +
         ")");
  }
  // unlocked() relies on these locks, so the set must outlive both references.
  LockSet locks;
  locks.read(submesh);
  locks.read(support);
  const SubMesh& cells = submesh.unlocked();
  const SubMesh& points = support.unlocked();
  bool same = points.element_type() == ElementType::POI1 && points.coords().same(cells.coords());
  if (same) {
    // The distinct nodes of the cells in order of first appearance, walked against the support.
    const auto ids = points.connectivity();
    const auto nodes = cells.connectivity();
    std::uint32_t top = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      Reader::poll_at(i);
      top = std::max(top, nodes[i]);
    }
    // The size is computed as size_t because top + 1 would wrap to 0 in 32 bits for the largest
    // id. Without nodes there is nothing to mark.
    std::vector<bool> seen(nodes.empty() ? 0 : std::size_t{top} + 1);
    std::size_t k = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      Reader::poll_at(i);
      const std::uint32_t id = nodes[i];
      if (seen[id]) continue;
      seen[id] = true;
      // For cells listing 4 7 7 2 the support must read 4 7 2; a support of 4 2 7 stops here at k
      // = 1.
      if (k >= ids.size() || ids[k] != id) {
        same = false;
        break;
      }
      ++k;
    }
    // The walk only proves that the support starts correctly; this rejects extra points after the
    // last distinct node.
    same = same && k == ids.size();
  }
  if (!same) fail(name + ": the support is not the POI1 submesh of its space's nodes");
}

void check_poi1_mesh(const Mesh& mesh, std::string_view what, std::string_view who) {
  for (std::size_t i = 0; i < mesh.size(); ++i) {
    const ElementType type = mesh.subs()[i].read()->element_type();
    if (type != ElementType::POI1) {
      fail(std::string(who) + ": " + std::string(what) + " submesh " + std::to_string(i) + " must be POI1, got " +
           std::string(element_type_name(type)));
    }
  }
}

}  // namespace pym::archive
