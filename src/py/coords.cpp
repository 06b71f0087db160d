// The Coords class.
#include "atoms/coords.hpp"

#include "dump/mesh.hpp"
#include "py/binding/convert.hpp"
#include "py/classes.hpp"
#include "py/text.hpp"

namespace pym::py {
namespace {

// Gives the handle inside a borrow. The reference is valid only while the borrow lives, so the
// getters below use it within a single expression.
const CoordsHandle& value(const Shared<CoordsHandle>& s) { return *s; }

// The descriptor is a constexpr object at namespace scope because it is passed as a template
// argument, next to the body it belongs to.
constexpr auto kNew = describe("Coords", nullptr, "dim");
PyObject* coords_new(PyTypeObject*, const Slots<1>& s) {
  const auto dim = s.as<std::uint8_t>(0);
  // The type argument is unused: the instance is built on the module's own Coords type.
  return new_instance(CoordsHandle::make(Coords::create(dim)));
}

// Registered with METH_CLASS, so the unnamed argument is the class and not an instance.
PyObject* axisymmetric(PyObject*) { return new_instance(CoordsHandle::make(Coords::axisymmetric())); }

PyObject* get_dim(PyObject* self) { return from_int(value(Shared<CoordsHandle>(self)).read()->dim()); }
PyObject* get_is_axisymmetric(PyObject* self) {
  return from_bool(value(Shared<CoordsHandle>(self)).read()->is_axisymmetric());
}
PyObject* get_active(PyObject* self) {
  return from_uint(value(Shared<CoordsHandle>(self)).read()->active());
}

PyObject* node_count(PyObject* self) {
  return from_uint(value(Shared<CoordsHandle>(self)).read()->node_count());
}
PyObject* capacity(PyObject* self) { return from_uint(value(Shared<CoordsHandle>(self)).read()->capacity()); }

// Each descriptor carries the method name, the class and the parameter name, which is why the
// method_def entries below give only a docstring. One parameter name goes with Slots<1> in the
// body.
constexpr auto kIsAlive = describe("is_alive", "Coords", "id");
constexpr auto kRefcount = describe("refcount", "Coords", "id");
constexpr auto kAcquire = describe("acquire", "Coords", "id");

PyObject* is_alive(PyObject* self, const Slots<1>& s) {
  Shared<CoordsHandle> c(self);
  return from_bool(c->read()->is_alive(s.as<std::uint32_t>(0)));
}

PyObject* refcount(PyObject* self, const Slots<1>& s) {
  Shared<CoordsHandle> c(self);
  return from_uint(c->read()->refcount(s.as<std::uint32_t>(0)));
}

constexpr auto kAddNode = describe("add_node", "Coords", "coords");
PyObject* add_node(PyObject* self, const Slots<1>& s) {
  // A shared borrow is enough even for methods that change the registry: the handle itself stays
  // the same, and the change goes through its write() access.
  Shared<CoordsHandle> c(self);
  // The dimension is copied out first, so the object returned by read() is gone before the
  // argument is converted.
  const std::size_t dim = c->read()->dim();
  // The dimension is given to the conversion as its limit. A cut result is refused with the length
  // it reports, before any node is added.
  const auto x = s.read(0, [&](PyObject* o) { return to_prefix<double>(o, dim); });
  if (x.cut()) fail(Coords::point_size_message("add_node", dim, x.length));
  std::uint32_t id;
  {
    auto w = c->write();
    id = w->add_node(x.items);
  }
  return new_instance(Node::adopt(*c, id));
}

PyObject* acquire(PyObject* self, const Slots<1>& s) {
  Shared<CoordsHandle> c(self);
  // The new Node is built from the handle inside c, so it is attached to this registry and not to
  // a copy of its coordinates.
  return new_instance(Node::acquire(*c, s.as<std::uint32_t>(0)));
}

PyObject* gc(PyObject* self) {
  Shared<CoordsHandle> c(self);
  return from_uint(c->write()->gc());
}

constexpr auto kAddConfig = describe("add_config", "Coords", "name");
PyObject* add_config(PyObject* self, const Slots<1>& s) {
  Shared<CoordsHandle> c(self);
  // The name is converted before write() is called, so a bad argument fails without write access
  // having been taken.
  auto name = s.as<std::string>(0);
  return from_uint(c->write()->add_config(std::move(name)));
}

constexpr auto kSelect = describe("select", "Coords", "config");
PyObject* select(PyObject* self, const Slots<1>& s) {
  Shared<CoordsHandle> c(self);
  // Read into a local first for the same reason as in add_config: conversion errors come before
  // write access.
  const auto config = s.as<std::uint64_t>(0);
  c->write()->select(static_cast<std::size_t>(config));
  return none();
}

PyObject* names(PyObject* self) {
  Shared<CoordsHandle> c(self);
  return from_text_list(c->read()->config_names());
}

PyObject* permutation(PyObject* self) {
  Shared<CoordsHandle> c(self);
  // p is a vector of its own, so the Python list is built from it after the object returned by
  // read() has gone.
  std::optional<std::vector<std::uint32_t>> p = c->read()->permutation();
  // None means that no permutation is set, which stays distinct from an empty list.
  if (!p) return none();
  return list_of(*p, [](std::uint32_t x) { return from_uint(x); });
}

constexpr auto kSetPermutation = describe("set_permutation", "Coords", "perm");
PyObject* set_permutation(PyObject* self, const Slots<1>& s) {
  Shared<CoordsHandle> c(self);
  // The length is measured against capacity, the count of ids ever given out, and not against
  // node_count, so collected ids need an entry too.
  const std::size_t capacity = c->read()->capacity();
  auto perm = s.read(0, [&](PyObject* o) { return to_prefix<std::uint32_t>(o, capacity); });
  if (perm.cut()) fail(Coords::permutation_length_message(perm.length, capacity));
  // The items are moved in, so perm must not be read after this line.
  c->write()->set_permutation(std::move(perm.items));
  return none();
}

PyObject* clear_permutation(PyObject* self) {
  Shared<CoordsHandle> c(self);
  c->write()->clear_permutation();
  return none();
}

std::string dump_text(const CoordsHandle& c, const DumpOptions& o) { return coords_dump_text(c, o); }

// This and the ClassBlock below run as static initialisers. Both reach the record named "Coords",
// so that name has to match the one in PYM_CLASS_NAME; a differing block name would put the
// members in another record.
const ClassDeclaration<CoordsHandle> declaration(
    constructor<&coords_new, kNew>(),
    "The registry of live nodes and their coordinates, in a fixed spatial\ndimension.\n\nCreate one "
    "with `Coords(dim)`, then add nodes with\n`add_node([x, y, ...])`. Every mesh, node and field is attached to a\n"
    "`Coords`.\n\n`Coords.axisymmetric()` builds the 2-D meridian plane of a body of\nrevolution instead (`x = r ≥ 0`, "
    "`y = z`): every integral over it then runs\nover the full ring, `dΩ = 2πr |J| dξ`.");

// Kept at namespace scope because the property entries store pointers to them. There are no
// setters: the active configuration, for instance, is changed through select().
const PropertyBodies kDim{&get_dim, nullptr}, kIsAxi{&get_is_axisymmetric, nullptr}, kActive{&get_active, nullptr};

const ClassBlock members(
    "Coords",
    {
        noarg_def<&axisymmetric>(
            "axisymmetric",
            "A 2-D registry for the meridian plane of a body of revolution (x = r ≥ 0, y = z).",
            METH_CLASS),
        noarg_def<&node_count>(
            "node_count",
            "The number of live nodes, those no longer held but not yet collected included."),
        noarg_def<&capacity>("capacity", "The number of node ids ever given out."),
        method_def<&is_alive, kIsAlive>(
            "Whether the raw node id is live. A `Node` object keeps its node live, so use raw ids to watch "
            "collection."),
        method_def<&add_node, kAddNode>("Add a node at `coords`; returns its `Node`."),
        method_def<&acquire, kAcquire>("A new `Node` holding one more reference on `id`."),
        method_def<&refcount, kRefcount>(
            "The reference count of a raw node id (0 when collected). A `Node` object holds a reference, so it "
            "never sees 0."),
        noarg_def<&gc>("gc", "Collect the live nodes nobody holds; returns how many."),
        method_def<&add_config, kAddConfig>("Append a configuration copying the active positions; returns its index."),
        method_def<&select, kSelect>("Make configuration `config` the active one."),
        noarg_def<&names>("names", "The configuration names."),
        noarg_def<&permutation>("permutation", "The node permutation, or None."),
        method_def<&set_permutation, kSetPermutation>("Set the node permutation (one entry per id)."),
        noarg_def<&clear_permutation>("clear_permutation", "Drop the permutation."),
        dump_def<CoordsHandle, &dump_text>(),
    },
    {
        property("dim", "The spatial dimension.", kDim),
        property("is_axisymmetric", "Whether the frame is axisymmetric.", kIsAxi),
        property("active", "The index of the active configuration.", kActive),
    },
    text_slots<CoordsHandle, &coords_repr, &coords_str>());

}  // namespace
}  // namespace pym::py
