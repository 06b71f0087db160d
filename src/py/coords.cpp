// The Coords class.
#include "coords.hpp"

#include "dump/mesh.hpp"
#include "py/binding/convert.hpp"
#include "py/classes.hpp"
#include "py/text.hpp"

namespace pym::py {
namespace {

const CoordsHandle& value(const Shared<CoordsHandle>& s) { return *s; }

PyObject* coords_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static constexpr const char* pos[] = {"dim"};
  static constexpr ParameterDescription d{"Coords", nullptr, pos, 1};
  auto s = parse<1>(d, args, kwargs);
  const std::uint8_t dim = arg("dim", [&] { return to_uint8(s[0]); });
  return new_instance(CoordsHandle::make(Coords::create(dim)));
}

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

std::uint32_t one_id(const char* fn, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"id"};
  const ParameterDescription d{fn, "Coords", pos, 1};
  auto s = parse<1>(d, args, n, kw);
  return arg("id", [&] { return to_uint32(s[0]); });
}

PyObject* is_alive(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  Shared<CoordsHandle> c(self);
  const std::uint32_t id = one_id("is_alive", args, n, kw);
  return from_bool(c->read()->is_alive(id));
}

PyObject* refcount(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  Shared<CoordsHandle> c(self);
  const std::uint32_t id = one_id("refcount", args, n, kw);
  return from_uint(c->read()->refcount(id));
}

PyObject* add_node(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"coords"};
  static constexpr ParameterDescription d{"add_node", "Coords", pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<CoordsHandle> c(self);
  const std::vector<double> x = arg("coords", [&] { return to_float_list(s[0]); });
  std::uint32_t id;
  {
    auto w = c->write();
    id = w->add_node(x);
  }
  return new_instance(Node::adopt(*c, id));
}

PyObject* acquire(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  Shared<CoordsHandle> c(self);
  const std::uint32_t id = one_id("acquire", args, n, kw);
  return new_instance(Node::acquire(*c, id));
}

PyObject* gc(PyObject* self) {
  Shared<CoordsHandle> c(self);
  return from_uint(c->write()->gc());
}

PyObject* add_config(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"name"};
  static constexpr ParameterDescription d{"add_config", "Coords", pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<CoordsHandle> c(self);
  std::string name = arg("name", [&] { return to_text(s[0]); });
  return from_uint(c->write()->add_config(std::move(name)));
}

PyObject* select(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"config"};
  static constexpr ParameterDescription d{"select", "Coords", pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<CoordsHandle> c(self);
  const std::uint64_t config = arg("config", [&] { return to_uint64(s[0]); });
  c->write()->select(static_cast<std::size_t>(config));
  return none();
}

PyObject* names(PyObject* self) {
  Shared<CoordsHandle> c(self);
  std::vector<std::string> v = c->read()->config_names();
  return list_of(v, [](const std::string& x) { return from_text(x); });
}

PyObject* permutation(PyObject* self) {
  Shared<CoordsHandle> c(self);
  std::optional<std::vector<std::uint32_t>> p = c->read()->permutation();
  if (!p) return none();
  return list_of(*p, [](std::uint32_t x) { return from_uint(x); });
}

PyObject* set_permutation(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"perm"};
  static constexpr ParameterDescription d{"set_permutation", "Coords", pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<CoordsHandle> c(self);
  std::vector<std::uint32_t> perm = arg("perm", [&] { return to_id_list(s[0]); });
  c->write()->set_permutation(std::move(perm));
  return none();
}

PyObject* clear_permutation(PyObject* self) {
  Shared<CoordsHandle> c(self);
  c->write()->clear_permutation();
  return none();
}

std::string dump_text(const CoordsHandle& c, const DumpOptions& o) { return coords_dump_text(c, o); }

const ClassDeclaration<CoordsHandle> declaration(
    "Coords(dim)\n--\n\nThe registry of live nodes and their coordinates, in a fixed spatial\ndimension.\n\nCreate one "
    "with `Coords(dim)`, then add nodes with\n`add_node([x, y, ...])`. Every mesh, node and field is attached to a\n"
    "`Coords`.\n\n`Coords.axisymmetric()` builds the 2-D meridian plane of a body of\nrevolution instead (`x = r ≥ 0`, "
    "`y = z`): every integral over it then runs\nover the full ring, `dΩ = 2πr |J| dξ`.");

const PropertyBodies kDim{&get_dim, nullptr}, kIsAxi{&get_is_axisymmetric, nullptr}, kActive{&get_active, nullptr};

const ClassBlock members(
    "Coords",
    {
        noarg_def<&axisymmetric>("axisymmetric",
                                 "axisymmetric($cls)\n--\n\nA 2-D registry for the meridian plane of a body of "
                                 "revolution (x = r ≥ 0, y = z).",
                                 METH_CLASS),
        noarg_def<&node_count>("node_count",
                               "node_count($self)\n--\n\nThe number of live nodes, those no longer held but not yet "
                               "collected included."),
        noarg_def<&capacity>("capacity", "capacity($self)\n--\n\nThe number of node ids ever given out."),
        fast_def<&is_alive>("is_alive",
                            "is_alive($self, id)\n--\n\nWhether the raw node id is live. A `Node` object keeps its "
                            "node live, so use raw ids to watch collection."),
        fast_def<&add_node>("add_node", "add_node($self, coords)\n--\n\nAdd a node at `coords`; returns its `Node`."),
        fast_def<&acquire>("acquire", "acquire($self, id)\n--\n\nA new `Node` holding one more reference on `id`."),
        fast_def<&refcount>("refcount",
                            "refcount($self, id)\n--\n\nThe reference count of a raw node id (0 when collected). A "
                            "`Node` object holds a reference, so it never sees 0."),
        noarg_def<&gc>("gc", "gc($self)\n--\n\nCollect the live nodes nobody holds; returns how many."),
        fast_def<&add_config>("add_config",
                              "add_config($self, name)\n--\n\nAppend a configuration copying the active positions; "
                              "returns its index."),
        fast_def<&select>("select", "select($self, config)\n--\n\nMake configuration `config` the active one."),
        noarg_def<&names>("names", "names($self)\n--\n\nThe configuration names."),
        noarg_def<&permutation>("permutation", "permutation($self)\n--\n\nThe node permutation, or None."),
        fast_def<&set_permutation>("set_permutation",
                                   "set_permutation($self, perm)\n--\n\nSet the node permutation (one entry per id)."),
        noarg_def<&clear_permutation>("clear_permutation", "clear_permutation($self)\n--\n\nDrop the permutation."),
        dump_def<CoordsHandle, &dump_text>(),
    },
    {
        PyGetSetDef{"dim", &shared_getter_entry, nullptr, "The spatial dimension.", const_cast<PropertyBodies*>(&kDim)},
        PyGetSetDef{"is_axisymmetric", &shared_getter_entry, nullptr, "Whether the frame is axisymmetric.",
                    const_cast<PropertyBodies*>(&kIsAxi)},
        PyGetSetDef{"active", &shared_getter_entry, nullptr, "The index of the active configuration.",
                    const_cast<PropertyBodies*>(&kActive)},
    },
    {
        {Py_tp_new, reinterpret_cast<void*>(&new_trampoline<&coords_new>)},
        {Py_tp_repr, reinterpret_cast<void*>(&text_slot<CoordsHandle, &coords_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<CoordsHandle, &coords_str>)},
    });

}  // namespace
}  // namespace pym::py
