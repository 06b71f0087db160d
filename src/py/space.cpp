// The SubFiniteElementSpace, FiniteElementSpace and Element classes.
#include "dump/space.hpp"
#include "py/binding/convert.hpp"
#include "py/options.hpp"
#include "py/classes.hpp"
#include "py/aggregate.hpp"
#include "py/text.hpp"

namespace pym::py {
namespace {

// The caller passes count, which it has read from the same space; this function takes no lock of
// its own while it creates the views. A count of 0 gives an empty list.
PyObject* element_list(const SubSpaceHandle& h, std::size_t count) {
  std::vector<Element> v;
  v.reserve(count);
  for (std::size_t i = 0; i < count; ++i) v.push_back(Element::create(h, i));
  return instance_list(std::move(v));
}

// ---- SubFiniteElementSpace ----

using SubSpace = SubSpaceHandle;
constexpr const char* kSub = "SubFiniteElementSpace";

// Runs f while the read lock is held. The auto return type drops references, but a pointer or span
// into the space would still outlive the lock, so f must return a plain value, as the enum and
// number getters below do.
template <class F>
auto read_sub(PyObject* self, F&& f) {
  Shared<SubSpace> s(self);
  auto r = s->read();
  return f(*r);
}

PyObject* sub_element_type(PyObject* self) {
  return from_text(element_type_name(read_sub(self, [](const auto& s) { return s.element_type(); })));
}
PyObject* sub_interpolation(PyObject* self) {
  return from_text(interpolation_name(read_sub(self, [](const auto& s) { return s.interpolation(); })));
}
PyObject* sub_quadrature(PyObject* self) {
  return from_text(quadrature_name(read_sub(self, [](const auto& s) { return s.quadrature(); })));
}
PyObject* sub_ref_dim(PyObject* self) { return from_uint(read_sub(self, [](const auto& s) { return s.ref_dim(); })); }
PyObject* sub_space_dim(PyObject* self) {
  return from_uint(read_sub(self, [](const auto& s) { return s.space_dim(); }));
}
PyObject* sub_is_axisymmetric(PyObject* self) {
  return from_bool(read_sub(self, [](const auto& s) { return s.axisymmetric(); }));
}
PyObject* sub_nodes_per_cell(PyObject* self) {
  return from_uint(read_sub(self, [](const auto& s) { return s.nodes_per_cell(); }));
}
PyObject* sub_cell_count(PyObject* self) {
  return from_uint(read_sub(self, [](const auto& s) { return s.cell_count(); }));
}
PyObject* sub_gauss_count(PyObject* self) {
  return from_uint(read_sub(self, [](const auto& s) { return s.gauss_count(); }));
}

// The Gauss-point queries serve both the sub-space and the element classes.
template <class T>
const SubSpaceHandle& space_of(const T& v) {
  // The result is a reference, to something reached through the element or to the argument itself,
  // so v must outlive its use; the callers keep their Shared local for that.
  if constexpr (std::is_same_v<T, Element>) {
    return v.fespace();
  } else {
    return v;
  }
}

// A table row at Gauss point g, copied under the sub-space's read lock.
template <class T, std::span<const double> (SubFiniteElementSpace::*Row)(std::size_t) const>
PyObject* gauss_row(PyObject* self, const Slots<1>& s) {
  // Row is a template argument, so one body serves gauss_xi, n_at_g and dn_at_g. The index is
  // converted before the object is borrowed, so a bad argument fails first.
  const auto g = s.as<std::uint64_t>(0);
  Shared<T> v(self);
  std::vector<double> r;
  {
    // The guard must be a named local: x is a span into the data of the sub-space and is to be
    // used just while sp is held. The inner braces release the lock before the Python list is
    // built from the copy.
    auto sp = space_of(*v).read();
    auto x = ((*sp).*Row)(g);
    r.assign(x.begin(), x.end());
  }
  return from_float_list(r);
}
template <class T>
PyObject* gauss_weight(PyObject* self, const Slots<1>& s) {
  const auto g = s.as<std::uint64_t>(0);
  Shared<T> v(self);
  // The guard is a temporary that lives until the end of the full expression, so the lock covers
  // the lookup of the weight.
  return from_float(space_of(*v).read()->gauss_weight(g));
}

template <class T>
constexpr auto kGaussXi = describe("gauss_xi", ClassName<T>::value, "g");
template <class T>
constexpr auto kGaussWeight = describe("gauss_weight", ClassName<T>::value, "g");
template <class T>
constexpr auto kNAtG = describe("n_at_g", ClassName<T>::value, "g");
template <class T>
constexpr auto kDnAtG = describe("dn_at_g", ClassName<T>::value, "g");

// The Gauss-point queries of class T; `n_at_g` documented per class.
template <class T>
std::vector<PyMethodDef> gauss_methods(const char* n_at_g_doc) {
  // A PyMethodDef keeps its text as a bare pointer, so n_at_g_doc should last as long as the
  // class; both callers pass a string literal.
  return {
      method_def<&gauss_row<T, &SubFiniteElementSpace::gauss_xi>, kGaussXi<T>>(
          "Reference coordinates of the `g`-th Gauss point."),
      method_def<&gauss_weight<T>, kGaussWeight<T>>("Weight of the `g`-th Gauss point."),
      method_def<&gauss_row<T, &SubFiniteElementSpace::n_at_g>, kNAtG<T>>(n_at_g_doc),
      method_def<&gauss_row<T, &SubFiniteElementSpace::dn_at_g>, kDnAtG<T>>(
          "`∂N_i/∂ξ_j(ξ_g)` at the `g`-th Gauss point."),
  };
}

// Cell queries at (cell_idx, g) under the sub-space's read lock.
constexpr auto kJacobian = describe("jacobian", kSub, "cell_idx", "g");
constexpr auto kDetJacobian = describe("det_jacobian", kSub, "cell_idx", "g");
constexpr auto kDnDx = describe("dn_dx", kSub, "cell_idx", "g");

template <auto Query>
PyObject* cell_query(PyObject* self, const Slots<2>& s) {
  const auto c = s.as<std::uint64_t>(0);
  const auto g = s.as<std::uint64_t>(1);
  Shared<SubSpace> sp(self);
  // The result has to own its numbers: the read guard is a temporary that is gone after this
  // statement, before the Python object is made.
  const auto r = ((*sp->read()).*Query)(c, g);
  // Since r is declared const, decltype gives const double for a scalar query such as
  // det_jacobian; without remove_cv_t the test would be false and a single number would take the
  // list branch.
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(r)>, double>) {
    return from_float(r);
  } else {
    return from_float_list(r);
  }
}

constexpr auto kSubElement = describe("element", kSub, "i");
PyObject* sub_element(PyObject* self, const Slots<1>& s) {
  // The index is unsigned and goes unchanged to Element::create; resolving a signed index against
  // the cell count belongs to sub_item.
  const auto i = s.as<std::uint64_t>(0);
  Shared<SubSpace> sp(self);
  return new_instance(Element::create(*sp, i));
}

PyObject* sub_elements(PyObject* self) {
  Shared<SubSpace> s(self);
  const std::size_t count = s->read()->cell_count();
  return element_list(*s, count);
}

Py_ssize_t sub_len(PyObject* self) { return static_cast<Py_ssize_t>(Shared<SubSpace>(self)->read()->cell_count()); }

PyObject* sub_item(PyObject* self, PyObject* key) {
  Shared<SubSpace> s(self);
  // Kept signed and unresolved, so that resolve_index can see a negative index and the error shows
  // the number as the caller wrote it.
  const std::int64_t i = read_index(key);
  const std::size_t count = s->read()->cell_count();
  auto k = resolve_index(i, count);
  // An empty result means out of range: index 7 in a subspace of 5 cells raises "subspace element
  // index 7 out of range (len=5)". IndexError is also the signal that ends Python's fallback
  // iteration through __getitem__.
  if (!k)
    index_error("subspace element index " + std::to_string(i) + " out of range (len=" + std::to_string(count) + ")");
  return new_instance(Element::create(*s, *k));
}

// Python hands nb_or its operands in written order, and either side may be a space or a subspace.
// The four functions cover the four pairings, and the same fes_or is installed in the slots of
// both classes, so a | b works whichever class comes first.
constexpr auto fes_or = &compose<FiniteElementSpace, SubSpace, &FiniteElementSpace::from_pair,
                                 &FiniteElementSpace::union_of, &FiniteElementSpace::union_with_sub,
                                 &FiniteElementSpace::sub_union>;

std::string sub_dump(const SubSpace& s, const DumpOptions& o) { return sub_space_dump_text(s, o); }

const ClassDeclaration<SubSpace> sub_declaration(
    "One subspace of a `FiniteElementSpace`: the finite elements over a single submesh, with their interpolation and "
    "quadrature.\n\nA read-only view obtained by indexing the parent (`fes[i]`); index it further (`fes[i][j]`) to "
    "reach an `Element`. Not constructed directly.");

// The null second body leaves these properties without a setter, in keeping with a read-only view.
const PropertyBodies kSubType{&sub_element_type, nullptr}, kSubInterp{&sub_interpolation, nullptr},
    kSubQuad{&sub_quadrature, nullptr}, kSubRef{&sub_ref_dim, nullptr}, kSubSpaceDim{&sub_space_dim, nullptr},
    kSubAxi{&sub_is_axisymmetric, nullptr}, kSubNpc{&sub_nodes_per_cell, nullptr};

// Here cell_count and gauss_count are methods, while Element offers gauss_count as a property.
// Python code therefore writes sub.gauss_count() but element.gauss_count, and changing either form
// breaks its callers.
const ClassBlock sub_members(
    kSub,
    {
        noarg_def<&sub_cell_count>("cell_count", "Number of elements (cells) in this subspace."),
        noarg_def<&sub_gauss_count>("gauss_count", "Number of Gauss (quadrature) points per element."),
        method_def<&cell_query<&SubFiniteElementSpace::jacobian>, kJacobian>(
            "Jacobian `J = ∂x/∂ξ` of cell `cell_idx` at Gauss point `g`."),
        method_def<&cell_query<&SubFiniteElementSpace::det_jacobian>, kDetJacobian>(
            "`|J|` — `|det(J)|` if `space_dim == ref_dim`, else `sqrt(det(JᵀJ))`. Never negative; NaN for a NaN node "
            "coordinate."),
        method_def<&cell_query<&SubFiniteElementSpace::dn_dx>, kDnDx>(
            "Physical derivatives `∂N_i/∂x_a` of cell `cell_idx` at Gauss point `g`."),
        method_def<&sub_element, kSubElement>("Element view on the `i`-th cell of this subspace."),
        noarg_def<&sub_elements>("elements", "All elements as a Python list."),
        dump_def<SubSpace, &sub_dump>(kViewDumpDoc),
    },
    {
        property("element_type", "Element type name of the submesh (\"POI1\" … \"HEX27\").", kSubType),
        property("interpolation", "Interpolation name (\"LAGRANGE1\", \"LAGRANGE2\", \"HERMITE3\", \"MODEL_EMBEDDED\").",
               kSubInterp),
        property("quadrature", "Quadrature-rule name (\"GAUSS\" or \"REDUCED\").", kSubQuad),
        property("ref_dim", "Reference (parametric) dimension of the elements.", kSubRef),
        property("space_dim", "Spatial dimension the elements live in.", kSubSpaceDim),
        property("is_axisymmetric",
               "Whether the underlying geometry is a body of revolution — inherited from the `Coords`, so a body and "
               "its boundary can never disagree.",
               kSubAxi),
        property("nodes_per_cell", "Number of nodes per element.", kSubNpc),
    },
    slot_list({item_slots<&sub_item>(),
               {slot<Py_mp_length, &sub_len>(), slot<Py_nb_or, fes_or>()},
               text_slots<SubSpace, &sub_space_repr, &sub_space_str>()}));
const ClassBlock sub_gauss_members(kSub, gauss_methods<SubSpace>(
                                             "`N_i(ξ_g)` at the `g`-th Gauss point (flat, length `nodes_per_cell`)."));

// ---- FiniteElementSpace ----

constexpr const char* kFes = "FiniteElementSpace";

constexpr auto kFesNew = describe(kFes, nullptr, "mesh", opt("interpolation"), opt("quadrature"));
PyObject* fes_new(PyTypeObject*, const Slots<3>& s) {
  const auto mesh = s.as<Shared<Mesh>>(0);
  // An omitted interpolation or quadrature keeps the value a new Choice starts with; the docstring
  // promises LAGRANGE1 and GAUSS. This one choice goes to uniform for the whole mesh, so a mesh
  // mixing linear and quadratic cells needs with_choices.
  FiniteElementSpace::Choice c;
  if (s.has(1)) c.interpolation = s.read(1, &parse_interpolation);
  if (s.has(2)) c.quadrature = s.read(2, &parse_quadrature);
  return new_instance(FiniteElementSpace::uniform(*mesh, c));
}

constexpr auto kLagrange1 = describe("lagrange1", kFes, "mesh");
PyObject* lagrange1(PyObject*, const Slots<1>& s) {
  return new_instance(FiniteElementSpace::lagrange1(*s.as<Shared<Mesh>>(0)));
}

// One pair per submesh: a longer list is refused by the length it reports, unread.
constexpr auto kWithChoices = describe("with_choices", kFes, "mesh", "choices");
PyObject* with_choices(PyObject*, const Slots<2>& s) {
  const auto mesh = s.as<Shared<Mesh>>(0);
  const std::size_t n = mesh->size();
  std::vector<FiniteElementSpace::Choice> choices;
  // The lambda returns the reported length because the count check below needs it even when no
  // item was read. For a mesh of 2 submeshes, a list reporting 1000000 items returns at once with
  // choices empty; a list of 2 pairs fills choices with 2 entries.
  const std::size_t length = s.read(1, [&](PyObject* list) {
    const std::size_t reported = sequence_length(list);
    if (reported > n) return reported;
    for_each_item(list, [&](PyObject* item, std::size_t) {
      // PyTuple_GetItem returns a borrowed reference and expects a tuple with the index in range,
      // so the check for 2 items has to come first. Both words are required here, whereas the
      // constructor lets either be omitted.
      check_tuple(item, 2);
      FiniteElementSpace::Choice c;
      c.interpolation = parse_interpolation(PyTuple_GetItem(item, 0));
      c.quadrature = parse_quadrature(PyTuple_GetItem(item, 1));
      choices.push_back(c);
    }, reported);
    return reported;
  });
  // This call is relied on to raise the error for the reported length: choices is empty in this
  // case, so create must not be reached. A list shorter than n passes the test and goes to create
  // as it is.
  if (length > n) FiniteElementSpace::check_choice_count(*mesh, length);
  return new_instance(FiniteElementSpace::create(*mesh, choices));
}

constexpr auto kFesElement = describe("element", kFes, "sub_idx", "cell_idx");
PyObject* fes_element(PyObject* self, const Slots<2>& s) {
  const auto si = s.as<std::uint64_t>(0);
  const auto ci = s.as<std::uint64_t>(1);
  Shared<FiniteElementSpace> f(self);
  // The first index picks the subspace handle, and create makes the view on cell ci of it. Both
  // indices are unsigned and are passed on as given, without the resolving step that indexing with
  // fes[i][j] goes through.
  return new_instance(Element::create(f->sub(si), ci));
}

constexpr auto kFesElements = describe("elements", kFes, "sub_idx");
PyObject* fes_elements(PyObject* self, const Slots<1>& s) {
  const auto si = s.as<std::uint64_t>(0);
  Shared<FiniteElementSpace> f(self);
  auto [h, count] = f->elements(si);
  return element_list(h, count);
}

PyObject* fes_mesh(PyObject* self) { return new_instance(Shared<FiniteElementSpace>(self)->mesh()); }

PyObject* fes_item(PyObject* self, PyObject* key) {
  Shared<FiniteElementSpace> f(self);
  // A slice is tested first, because aggregate_index works out a single position. The two forms
  // give different classes: on a space that is not empty, fes[0:1] is a FiniteElementSpace of one
  // subspace and fes[0] the subspace itself.
  if (PySlice_Check(key)) return new_instance(f->slice(slice_positions(key, f->size())));
  const std::size_t k = aggregate_index(key, kFes, f->size());
  // A new handle is built from the one in the list, so the Python object does not refer to storage
  // inside f.
  return new_instance(SubSpaceHandle(f->subs()[k]));
}

std::string fes_dump(const FiniteElementSpace& f, const DumpOptions& o) { return space_dump_text(f, o); }

const ClassDeclaration<FiniteElementSpace> fes_declaration(
    constructor<&fes_new, kFesNew>(),
    "The finite-element discretization of a "
    "mesh: one subspace per submesh, each carrying an interpolation and a quadrature rule.\n\nBuild from a `Mesh` "
    "with `FiniteElementSpace(mesh)` (or `.with_choices(...)` per submesh); index it (`fes[i]`) to reach a "
    "`SubFiniteElementSpace`, compose several with `|`.\n\n`FiniteElementSpace(mesh, interpolation=\"LAGRANGE1\", "
    "quadrature=\"GAUSS\")`: the interpolation must match the cells' own degree, so a mesh of quadratic "
    "cells (SEG3, TRI6, QUA8, QUA9, TET10, PENTA15, HEX20, HEX27) needs `FiniteElementSpace(mesh, "
    "\"LAGRANGE2\")`, and a mesh mixing linear and quadratic cells `with_choices`.");

const ClassBlock fes_aggregate_members(kFes, aggregate_methods<FiniteElementSpace, SubSpace>());

// METH_CLASS makes Python pass the class as first argument; with_choices and lagrange1 ignore it,
// so the result is a FiniteElementSpace whatever class they are called on.
const ClassBlock fes_members(
    kFes,
    {
        method_def<&with_choices, kWithChoices>("Explicit `(interpolation, quadrature)` per submesh.", METH_CLASS),
        method_def<&lagrange1, kLagrange1>("Convenience: same as `FiniteElementSpace(mesh)`.", METH_CLASS),
        method_def<&fes_element, kFesElement>("`fes.element(sub_idx, cell_idx)` — Element view on a single cell."),
        method_def<&fes_elements, kFesElements>(
            "`fes.elements(sub_idx)` — list of every Element in subspace `sub_idx`."),
        noarg_def<&fes_mesh>("mesh", "The mesh of the distinct submeshes of the subspaces."),
        dump_def<FiniteElementSpace, &fes_dump>(),
    },
    {},
    slot_list({item_slots<&fes_item>(),
               {slot<Py_mp_length, &aggregate_len<FiniteElementSpace>>(), slot<Py_nb_or, fes_or>()},
               text_slots<FiniteElementSpace, &space_repr, &space_str>()}));

// ---- Element ----

PyObject* el_index(PyObject* self) { return from_uint(Shared<Element>(self)->index()); }
// These numbers are read from the sub-space of the element, under that space's read lock, which
// lasts through f and the conversion to a Python integer.
template <class F>
PyObject* el_space_count(PyObject* self, F&& f) {
  Shared<Element> e(self);
  return from_uint(f(*e->fespace().read()));
}
PyObject* el_npc(PyObject* self) {
  return el_space_count(self, [](const SubFiniteElementSpace& s) { return s.nodes_per_cell(); });
}
PyObject* el_space_dim(PyObject* self) {
  return el_space_count(self, [](const SubFiniteElementSpace& s) { return s.space_dim(); });
}
PyObject* el_ref_dim(PyObject* self) {
  return el_space_count(self, [](const SubFiniteElementSpace& s) { return s.ref_dim(); });
}
PyObject* el_gauss_count(PyObject* self) {
  return el_space_count(self, [](const SubFiniteElementSpace& s) { return s.gauss_count(); });
}

PyObject* el_cell(PyObject* self) { return new_instance(Shared<Element>(self)->cell()); }

// The temporary cell lives until instance_list has returned, so its nodes can be used in the same
// expression without naming it.
PyObject* el_nodes(PyObject* self) { return instance_list(Shared<Element>(self)->cell().nodes()); }

constexpr auto kElJacobian = describe("jacobian", "Element", "g");
constexpr auto kElDetJacobian = describe("det_jacobian", "Element", "g");
constexpr auto kElDnDx = describe("dn_dx", "Element", "g");

// The element already fixes the cell, so Query takes g alone. As in cell_query, the borrow ends
// before the Python object is made, so the result must be a value and not a view.
template <auto Query>
PyObject* el_query(PyObject* self, const Slots<1>& s) {
  const auto g = s.as<std::uint64_t>(0);
  const auto r = ((*Shared<Element>(self)).*Query)(g);
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(r)>, double>) {
    return from_float(r);
  } else {
    return from_float_list(r);
  }
}

std::string el_dump(const Element& e, const DumpOptions& o) { return element_dump_text(e, o); }

const ClassDeclaration<Element> el_declaration(
    "A single finite element — its geometry together with the interpolation and quadrature of its space.\n\nA "
    "read-only view obtained by indexing a finite-element subspace (`fes[i][j]`); not constructed directly.");

const PropertyBodies kElIndex{&el_index, nullptr}, kElNpc{&el_npc, nullptr}, kElSpace{&el_space_dim, nullptr},
    kElRef{&el_ref_dim, nullptr}, kElGauss{&el_gauss_count, nullptr};

// The text slots are passed without slot_list, because an element adds no length, index or |
// operator to them.
const ClassBlock el_members(
    "Element",
    {
        noarg_def<&el_cell>("cell", "Underlying mesh cell view."),
        noarg_def<&el_nodes>(
            "nodes",
            "Materialised nodes of this element (each refcounted on the Coords) — symmetric with `Cell.nodes()`."),
        method_def<&el_query<&Element::jacobian>, kElJacobian>("Jacobian `J = ∂x/∂ξ` at the `g`-th Gauss point."),
        method_def<&el_query<&Element::det_jacobian>, kElDetJacobian>(
            "`|J|` at the `g`-th Gauss point. Never negative; NaN for a NaN node coordinate."),
        method_def<&el_query<&Element::dn_dx>, kElDnDx>("Physical derivatives `∂N_i/∂x_a` at the `g`-th Gauss point."),
        dump_def<Element, &el_dump>(kViewDumpDoc),
    },
    {
        property("index", "Index of this element within its subspace.", kElIndex),
        property("nodes_per_cell", "Number of nodes of this element.", kElNpc),
        property("space_dim", "Spatial dimension the element lives in.", kElSpace),
        property("ref_dim", "Reference (parametric) dimension of the element.", kElRef),
        property("gauss_count", "Number of Gauss (quadrature) points.", kElGauss),
    },
    text_slots<Element, &element_repr, &element_str>());
const ClassBlock el_gauss_members("Element", gauss_methods<Element>(
                                                 "`N_i(ξ_g)` at the `g`-th Gauss point (length `nodes_per_cell`)."));

}  // namespace
}  // namespace pym::py
