// The SubMesh and Mesh classes, and the | compositions of nodes, submeshes and meshes.
#include "containers/mesh.hpp"

#include "containers/query_point.hpp"
#include "dump/mesh.hpp"
#include "analysis/node_field/positions.hpp"
#include "py/binding/convert.hpp"
#include "py/node_field.hpp"
#include "py/options.hpp"
#include "py/classes.hpp"
#include "py/aggregate.hpp"
#include "py/text.hpp"

namespace pym::py {
namespace {

// ---- SubMesh ----

PyObject* sub_element_type(PyObject* self) {
  // The Shared and the read access are temporaries of this one expression, so they last until the
  // name has been turned into Python text.
  return from_text(element_type_name(Shared<SubMeshHandle>(self)->read()->element_type()));
}
PyObject* sub_is_sealed(PyObject* self) { return from_bool(Shared<SubMeshHandle>(self)->read()->sealed()); }
PyObject* sub_face_color(PyObject* self) {
  // The colour is copied out by value, so the read access has ended before any Python object is
  // built.
  const Rgb c = Shared<SubMeshHandle>(self)->read()->face_color();
  return check(Py_BuildValue("(iii)", c.r, c.g, c.b));
}
void sub_set_face_color(PyObject* self, PyObject* value) {
  Shared<SubMeshHandle> s(self);
  // The value is converted before write() is called: a bad colour leaves the submesh unchanged,
  // and no write access is open while the Python object is read.
  const auto c = arg("rgb", [&] { return extract_rgb(value); });
  s->write()->set_face_color(Rgb{c[0], c[1], c[2]});
}

constexpr auto kAddCell = describe("add_cell", "SubMesh", "nodes");
// The nodes of add_cell, each held by a strong reference and a borrow until the cell is added
// (a sequence may hand out fresh Node objects).
class HeldNodes {
 public:
  // A failing extract() leaves count_ as it was, and count_ goes up last, so an entry counts only
  // once its pointer, reference and borrow are all in place. The pointer is taken before node is
  // moved away into borrows_.
  void add(PyObject* o) {
    PYM_ASSERT(count_ < ptrs_.size(), "add_cell: more nodes than a cell holds");
    auto node = extract<Node>(o);
    ptrs_[count_] = &*node;
    refs_[count_] = Ref::borrow(o);
    borrows_[count_].emplace(std::move(node));
    ++count_;
  }
  // The span covers the first count_ entries and points into this object, so it must not outlive
  // it.
  std::span<const Node* const> nodes() const { return {ptrs_.data(), count_}; }

 private:
  std::size_t count_ = 0;
  // Declared before borrows_ on purpose of order: members are destroyed in reverse, so each borrow
  // is released before the reference that keeps its Node alive.
  std::array<Ref, kMaxNodesPerCell> refs_;
  // Optional, so that a slot can stay empty until add() fills it.
  std::array<std::optional<Shared<Node>>, kMaxNodesPerCell> borrows_;
  std::array<const Node*, kMaxNodesPerCell> ptrs_{};
};

// A list longer than the kind's cell is refused by the length it reports, unread.
PyObject* add_cell(PyObject* self, const Slots<1>& s) {
  Shared<SubMeshHandle> sub(self);
  // This read access ends with the statement, which matters because write() is called on the same
  // submesh further down.
  const std::size_t n = sub->read()->nodes_per_cell();
  HeldNodes held;
  // The callback returns the reported length so that the size can be judged after the read. For a
  // cell of 3 nodes, a list of 5 gives length 5 with held still empty, while a list of 2 is read
  // in full and its 2 nodes go on to add_cell().
  const std::size_t length = s.read(0, [&](PyObject* nodes) {
    const std::size_t reported = sequence_length(nodes);
    // The last argument bounds the walk at n items, even when a sequence yields more than the
    // length it reported.
    if (reported <= n) for_each_item(nodes, [&](PyObject* o, std::size_t) { held.add(o); }, n);
    return reported;
  });
  // Called for its error, which quotes the full reported length although no item was read.
  if (length > n) sub->read()->check_cell_size(length);
  std::size_t index;
  {
    // Write access is opened only after the Python list has been read, and the block closes it
    // before the index becomes a Python integer. held was declared earlier, so the nodes outlive
    // the insertion.
    auto w = sub->write();
    index = w->add_cell(held.nodes());
  }
  return from_uint(index);
}

PyObject* sub_cell_count(PyObject* self) { return from_uint(Shared<SubMeshHandle>(self)->read()->cell_count()); }

Py_ssize_t sub_len(PyObject* self) {
  return static_cast<Py_ssize_t>(Shared<SubMeshHandle>(self)->read()->cell_count());
}

PyObject* sub_duplicate(PyObject* self) {
  Shared<SubMeshHandle> s(self);
  // The copy is a plain SubMesh that then gets a handle of its own, so the returned object does
  // not share the handle in s.
  SubMesh copy = s->read()->duplicate();
  return new_instance(SubMeshHandle::make(std::move(copy)));
}

PyObject* sub_item(PyObject* self, PyObject* key) {
  Shared<SubMeshHandle> s(self);
  // The key is converted before the count is read, so a key whose conversion runs Python code
  // cannot leave an outdated count behind.
  const std::int64_t i = read_index(key);
  const std::size_t count = s->read()->cell_count();
  auto k = resolve_index(i, count);
  // The message quotes the key as it was given: key 7 on a submesh of 4 cells reads "submesh index
  // 7 out of range (len=4)".
  if (!k) index_error("submesh index " + std::to_string(i) + " out of range (len=" + std::to_string(count) + ")");
  return new_instance(Cell::create(*s, *k));
}

// One function fills the | slot of both classes, with a separate union for each pairing of Mesh
// and SubMesh. Python may call the slot of either operand and passes both in written order, so the
// function has to sort out the types itself.
constexpr auto mesh_or = &compose<Mesh, SubMeshHandle, &SubMesh::union_of, &Mesh::union_of, &Mesh::union_with_sub,
                                  &Mesh::sub_union>;

std::string sub_dump_text(const SubMeshHandle& s, const DumpOptions& o) { return submesh_dump_text(s, o); }

// No constructor is given here, in contrast to mesh_declaration; instances come from
// new_instance() in the functions above and below.
const ClassDeclaration<SubMeshHandle> sub_declaration(
    "A **view** into one submesh of a `Mesh` — the cells of a single element\ntype. Obtained by indexing (`mesh[i]`); "
    "never constructed directly.\nBuild at the parent level instead: `Mesh(coords, element_type)` for a\nsingle zone, "
    "composed with `|` for several.");

// Each pair is getter then setter; a null setter leaves the property read-only.
const PropertyBodies kSubType{&sub_element_type, nullptr}, kSealed{&sub_is_sealed, nullptr},
    kFaceColor{&sub_face_color, &sub_set_face_color};

const ClassBlock sub_members(
    "SubMesh",
    {
        method_def<&add_cell, kAddCell>("Append a cell through its nodes; returns the new cell's index."),
        noarg_def<&sub_cell_count>("cell_count", "The number of cells."),
        noarg_def<&sub_duplicate>("duplicate", "A fresh, unsealed copy on the same nodes, in no mesh."),
        dump_def<SubMeshHandle, &sub_dump_text>(),
    },
    {
        property("element_type", "Element type name of this submesh (\"POI1\" … \"HEX27\").", kSubType),
        property("is_sealed",
                 "Whether this submesh is sealed: `True` once it is used by a\nfinite-element space, field or matrix, "
                 "after which `add_cell` fails.",
                 kSealed),
        property("face_color", "Face colour as an `(r, g, b)` tuple of bytes.", kFaceColor),
    },
    slot_list({item_slots<&sub_item>(),
               {slot<Py_mp_length, &sub_len>(), slot<Py_nb_or, mesh_or>()},
               text_slots<SubMeshHandle, &submesh_repr, &submesh_str>()}));

// ---- Mesh ----

constexpr auto kMeshNew = describe("Mesh", nullptr, "coords", opt("element_type"));
PyObject* mesh_new(PyTypeObject*, const Slots<2>& s) {
  // Converted even when no element type follows, so a wrong first argument is refused in both
  // cases.
  const auto coords = s.as<Shared<CoordsHandle>>(0);
  // Without an element type, or with None, the result is a mesh without zones, and it does not
  // remember coords.
  if (!s.has(1)) return new_instance(Mesh());
  const ElementType t = s.read(1, &parse_element_type);
  // The empty connectivity gives one zone of type t with no cells yet; they are appended later
  // through mesh[0].add_cell().
  return new_instance(Mesh::from_sub(SubMesh::from_connectivity(*coords, t, {})));
}

PyObject* mesh_item(PyObject* self, PyObject* key) {
  Shared<Mesh> m(self);
  // A slice gives a new Mesh over the chosen zones. An integer gives a SubMesh on a copy of the
  // zone's handle, a view through which changes reach the zone inside the mesh.
  if (PySlice_Check(key)) {
    const std::vector<std::size_t> at = slice_positions(key, m->size());
    return new_instance(m->subs_at(at));
  }
  const std::size_t k = aggregate_index(key, "Mesh", m->size());
  return new_instance(SubMeshHandle(m->subs()[k]));
}

PyObject* element_types(PyObject* self) {
  Shared<Mesh> m(self);
  std::vector<std::string> v;
  // One entry per zone in zone order, repeats included: two TRI3 zones list "TRI3" twice.
  for (const SubMeshHandle& h : m->subs()) v.emplace_back(element_type_name(h.read()->element_type()));
  return from_text_list(v);
}

PyObject* cell_counts(PyObject* self) {
  Shared<Mesh> m(self);
  std::vector<std::size_t> v;
  // The counts are gathered first, so no zone is held for reading while the Python list is built.
  for (const SubMeshHandle& h : m->subs()) v.push_back(h.read()->cell_count());
  return list_of(v, [](std::size_t x) { return from_uint(x); });
}

PyObject* mesh_cell_count(PyObject* self) { return from_uint(Shared<Mesh>(self)->cell_count()); }
// A mesh without zones has no Coords to return and the call fails; nearest_node relies on the same
// failure.
PyObject* mesh_coords(PyObject* self) { return new_instance(Shared<Mesh>(self)->coords()); }
PyObject* mesh_duplicate(PyObject* self) { return new_instance(Shared<Mesh>(self)->duplicate()); }

constexpr auto kSetFaceColor = describe("set_face_color", "Mesh", "rgb");
PyObject* set_face_color(PyObject* self, const Slots<1>& s) {
  Shared<Mesh> m(self);
  // The colour is converted before any zone is touched, so a bad value changes nothing.
  const auto c = s.read(0, &extract_rgb);
  return new_instance(m->set_face_color(Rgb{c[0], c[1], c[2]}));
}

constexpr auto kCell = describe("cell", "Mesh", "submesh_idx", "cell_idx");
PyObject* mesh_cell(PyObject* self, const Slots<2>& s) {
  Shared<Mesh> m(self);
  // The indices are read as unsigned numbers and passed on as they are, without the
  // resolve_index() step that indexing a SubMesh goes through.
  const auto si = s.as<std::uint64_t>(0);
  const auto ci = s.as<std::uint64_t>(1);
  return new_instance(Cell::create(m->sub(si), ci));
}

constexpr auto kNode = describe("node", "Mesh", "submesh_idx", "cell_idx", "node_idx");
PyObject* mesh_node(PyObject* self, const Slots<3>& s) {
  Shared<Mesh> m(self);
  // One statement per argument fixes the order of conversion, so with several bad indices the
  // leftmost is reported.
  const auto si = s.as<std::uint64_t>(0);
  const auto ci = s.as<std::uint64_t>(1);
  const auto ni = s.as<std::uint64_t>(2);
  return new_instance(m->node(si, ci, ni));
}

constexpr auto kNearestNode = describe("nearest_node", "Mesh", "point");
PyObject* nearest_node(PyObject* self, const Slots<1>& s) {
  Shared<Mesh> m(self);
  const std::size_t dim = m->coords().read()->dim();  // fails for a mesh without zones
  // At most dim numbers are read. On a 2-D mesh a point of 3 numbers comes back cut, and the next
  // line fails with length 3 against dimension 2.
  const auto p = s.read(0, [&](PyObject* o) { return to_prefix<double>(o, dim); });
  if (p.cut()) fail(Mesh::point_size_message(p.length, dim));
  // Only a point of the right length is tested for NaN and infinity; a shorter one goes on to
  // nearest_node() untested.
  if (p.items.size() == dim) {
    if (auto message = non_finite_point_message("nearest_node", p.items)) value_error(*message);
  }
  return new_instance(m->nearest_node(p.items));
}

constexpr auto kPositions = describe("positions", "Mesh", opt("components"));
PyObject* mesh_positions(PyObject* self, const Slots<1>& s) {
  Shared<Mesh> m(self);
  // Omitted names stay an empty optional, which keeps the default of all axes distinct from a list
  // without names.
  const auto names = s.optional<std::vector<std::string>>(0);
  return new_instance(node_field::positions(*m, names));
}

PyObject* node_or(PyObject* a, PyObject* b) {
  // The right operand must be a Node. For mesh | node Python tries the slot of Mesh first and
  // comes here if that one declines; node | mesh is declined here, which lets Python try the slot
  // of Mesh.
  if (auto r = operand<Node>(b)) {
    if (auto l = operand<Node>(a)) return new_instance(Mesh::union_of_nodes(**l, **r));
    if (auto l = operand<Mesh>(a)) return new_instance(Mesh::union_with_node(**l, **r));
  }
  return not_implemented();
}

std::string mesh_dump(const Mesh& m, const DumpOptions& o) { return mesh_dump_text(m, o); }

const ClassDeclaration<Mesh> mesh_declaration(
    constructor<&mesh_new, kMeshNew>(),
    "A geometric mesh: a collection of submeshes, each holding the cells of a\n"
    "single element type.\n\nBuild with `Mesh(coords, element_type)` for one zone, compose several\nwith `|`; index "
    "it (`mesh[i]`) to reach a `SubMesh`.");

const ClassBlock mesh_aggregate_members("Mesh", aggregate_methods<Mesh, SubMeshHandle>());

const ClassBlock mesh_members(
    "Mesh",
    {
        noarg_def<&element_types>("element_types", "The element type of each zone."),
        noarg_def<&cell_counts>("cell_counts", "The number of cells of each zone."),
        noarg_def<&mesh_duplicate>("duplicate", "Fresh, unsealed copies of every zone on the same nodes."),
        method_def<&set_face_color, kSetFaceColor>(
            "Set the face colour of every zone; returns a mesh over the same zones."),
        method_def<&mesh_node, kNode>("Node `node_idx` of cell `cell_idx` of zone `submesh_idx`."),
        method_def<&nearest_node, kNearestNode>(
            "The node used by a cell that is closest to `point` (ties to the smaller id). A point with a "
            "coordinate that is NaN or infinite is refused (ValueError)."),
        method_def<&mesh_cell, kCell>("Cell `cell_idx` of zone `submesh_idx`."),
        noarg_def<&mesh_cell_count>("cell_count", "The number of cells over all zones."),
        noarg_def<&mesh_coords>("coords", "The `Coords` of the mesh."),
        dump_def<Mesh, &mesh_dump>(),
        method_def<&mesh_positions, kPositions>(
            "The coordinates of the nodes as a `NodeField`: one zone per submesh, components \"X\", \"Y\", \"Z\" "
            "(all the axes of the `Coords` by default)."),
    },
    {},
    slot_list({item_slots<&mesh_item>(),
               {slot<Py_mp_length, &aggregate_len<Mesh>>(), slot<Py_nb_or, mesh_or>()},
               text_slots<Mesh, &mesh_repr, &mesh_str>()}));

// Adds the | operator to the class Node from this file, because its results are meshes.
const ClassBlock node_composition("Node", {}, {}, {slot<Py_nb_or, &node_or>()});

}  // namespace
}  // namespace pym::py
