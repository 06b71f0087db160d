// The SubFiniteElementSpace, FiniteElementSpace and Element classes.
#include "dump/space.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/options.hpp"
#include "py/classes.hpp"
#include "py/aggregate.hpp"
#include "py/text.hpp"

namespace pym::py {
namespace {

PyObject* float_list(std::span<const double> v) {
  return list_of(std::vector<double>(v.begin(), v.end()), [](double x) { return from_float(x); });
}

std::size_t one_count(const char* fn, const char* cls, const char* name, PyObject* const* args, Py_ssize_t n,
                      PyObject* kw) {
  const char* const pos[] = {name};
  const ParameterDescription d{fn, cls, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  return static_cast<std::size_t>(arg(name, [&] { return to_uint64(s[0]); }));
}

std::pair<std::size_t, std::size_t> two_counts(const char* fn, const char* cls, const char* a, const char* b,
                                               PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const char* const pos[] = {a, b};
  const ParameterDescription d{fn, cls, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  const auto x = static_cast<std::size_t>(arg(a, [&] { return to_uint64(s[0]); }));
  const auto y = static_cast<std::size_t>(arg(b, [&] { return to_uint64(s[1]); }));
  return {x, y};
}

PyObject* element_list(const SubSpaceHandle& h, std::size_t count) {
  Ref l = own(PyList_New(static_cast<Py_ssize_t>(count)));
  for (std::size_t i = 0; i < count; ++i)
    PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), new_instance(Element::create(h, i)));
  return l.release();
}

// ---- SubFiniteElementSpace ----

using SubSpace = SubSpaceHandle;
const char* const kSub = "SubFiniteElementSpace";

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
  if constexpr (std::is_same_v<T, Element>) {
    return v.fespace();
  } else {
    return v;
  }
}

template <class T>
PyObject* gauss_xi(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const std::size_t g = one_count("gauss_xi", ClassName<T>::value, "g", args, n, kw);
  Shared<T> v(self);
  std::vector<double> r;
  {
    auto s = space_of(*v).read();
    auto x = s->gauss_xi(g);
    r.assign(x.begin(), x.end());
  }
  return float_list(r);
}
template <class T>
PyObject* gauss_weight(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const std::size_t g = one_count("gauss_weight", ClassName<T>::value, "g", args, n, kw);
  Shared<T> v(self);
  return from_float(space_of(*v).read()->gauss_weight(g));
}
template <class T>
PyObject* n_at_g(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const std::size_t g = one_count("n_at_g", ClassName<T>::value, "g", args, n, kw);
  Shared<T> v(self);
  std::vector<double> r;
  {
    auto s = space_of(*v).read();
    auto x = s->n_at_g(g);
    r.assign(x.begin(), x.end());
  }
  return float_list(r);
}
template <class T>
PyObject* dn_at_g(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const std::size_t g = one_count("dn_at_g", ClassName<T>::value, "g", args, n, kw);
  Shared<T> v(self);
  std::vector<double> r;
  {
    auto s = space_of(*v).read();
    auto x = s->dn_at_g(g);
    r.assign(x.begin(), x.end());
  }
  return float_list(r);
}

PyObject* sub_jacobian(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  auto [c, g] = two_counts("jacobian", kSub, "cell_idx", "g", args, n, kw);
  Shared<SubSpace> s(self);
  return float_list(s->read()->jacobian(c, g));
}
PyObject* sub_det_jacobian(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  auto [c, g] = two_counts("det_jacobian", kSub, "cell_idx", "g", args, n, kw);
  Shared<SubSpace> s(self);
  return from_float(s->read()->det_jacobian(c, g));
}
PyObject* sub_dn_dx(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  auto [c, g] = two_counts("dn_dx", kSub, "cell_idx", "g", args, n, kw);
  Shared<SubSpace> s(self);
  return float_list(s->read()->dn_dx(c, g));
}

PyObject* sub_element(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const std::size_t i = one_count("element", kSub, "i", args, n, kw);
  Shared<SubSpace> s(self);
  return new_instance(Element::create(*s, i));
}

PyObject* sub_elements(PyObject* self) {
  Shared<SubSpace> s(self);
  const std::size_t count = s->read()->cell_count();
  return element_list(*s, count);
}

Py_ssize_t sub_len(PyObject* self) {
  return guard_size([&] { return static_cast<Py_ssize_t>(Shared<SubSpace>(self)->read()->cell_count()); });
}

PyObject* sub_item(PyObject* self, PyObject* key) {
  return guard([&] {
    Shared<SubSpace> s(self);
    const std::int64_t i = read_index(key);
    const std::size_t count = s->read()->cell_count();
    auto k = resolve_index(i, count);
    if (!k)
      index_error("subspace element index " + std::to_string(i) + " out of range (len=" + std::to_string(count) + ")");
    return new_instance(Element::create(*s, *k));
  });
}

PyObject* sub_or(PyObject* a, PyObject* b) {
  return guard([&] {
    auto l = operand<SubSpace>(a);
    auto r = operand<SubSpace>(b);
    if (!l || !r) return not_implemented();
    return new_instance(FiniteElementSpace::from_pair(**l, **r));
  });
}

std::string sub_dump(const SubSpace& s, const DumpOptions& o) { return sub_space_dump_text(s, o); }

const ClassDeclaration<SubSpace> sub_declaration(
    "One subspace of a `FiniteElementSpace`: the finite elements over a single submesh, with their interpolation and "
    "quadrature.\n\nA read-only view obtained by indexing the parent (`fes[i]`); index it further (`fes[i][j]`) to "
    "reach an `Element`. Not constructed directly.",
    /*constructible=*/false);

const PropertyBodies kSubType{&sub_element_type, nullptr}, kSubInterp{&sub_interpolation, nullptr},
    kSubQuad{&sub_quadrature, nullptr}, kSubRef{&sub_ref_dim, nullptr}, kSubSpaceDim{&sub_space_dim, nullptr},
    kSubAxi{&sub_is_axisymmetric, nullptr}, kSubNpc{&sub_nodes_per_cell, nullptr};

PyGetSetDef getter(const char* name, const char* doc, const PropertyBodies& b) {
  return PyGetSetDef{name, &shared_getter_entry, nullptr, doc, const_cast<PropertyBodies*>(&b)};
}

const ClassBlock sub_members(
    kSub,
    {
        noarg_def<&sub_cell_count>("cell_count",
                                   "cell_count($self)\n--\n\nNumber of elements (cells) in this subspace."),
        noarg_def<&sub_gauss_count>("gauss_count",
                                    "gauss_count($self)\n--\n\nNumber of Gauss (quadrature) points per element."),
        fast_def<&gauss_xi<SubSpace>>("gauss_xi",
                                      "gauss_xi($self, g)\n--\n\nReference coordinates of the `g`-th Gauss point."),
        fast_def<&gauss_weight<SubSpace>>("gauss_weight", "gauss_weight($self, g)\n--\n\nWeight of the `g`-th Gauss point."),
        fast_def<&n_at_g<SubSpace>>("n_at_g",
                                    "n_at_g($self, g)\n--\n\n`N_i(ξ_g)` at the `g`-th Gauss point (flat, length "
                                    "`nodes_per_cell`)."),
        fast_def<&dn_at_g<SubSpace>>("dn_at_g", "dn_at_g($self, g)\n--\n\n`∂N_i/∂ξ_j(ξ_g)` at the `g`-th Gauss point."),
        fast_def<&sub_jacobian>("jacobian",
                                "jacobian($self, cell_idx, g)\n--\n\nJacobian `J = ∂x/∂ξ` of cell `cell_idx` at Gauss "
                                "point `g`."),
        fast_def<&sub_det_jacobian>("det_jacobian",
                                    "det_jacobian($self, cell_idx, g)\n--\n\n`|J|` — `|det(J)|` if `space_dim == "
                                    "ref_dim`, else `sqrt(det(JᵀJ))`. Always non-negative."),
        fast_def<&sub_dn_dx>("dn_dx",
                             "dn_dx($self, cell_idx, g)\n--\n\nPhysical derivatives `∂N_i/∂x_a` of cell `cell_idx` at "
                             "Gauss point `g`."),
        fast_def<&sub_element>("element", "element($self, i)\n--\n\nElement view on the `i`-th cell of this subspace."),
        noarg_def<&sub_elements>("elements", "elements($self)\n--\n\nAll elements as a Python list."),
        dump_def<SubSpace, &sub_dump>(),
    },
    {
        getter("element_type", "Element type name of the submesh (\"POI1\" … \"HEX27\").", kSubType),
        getter("interpolation", "Interpolation name (\"LAGRANGE1\", \"LAGRANGE2\", \"HERMITE3\", \"MODEL_EMBEDDED\").",
               kSubInterp),
        getter("quadrature", "Quadrature-rule name (\"GAUSS\" or \"REDUCED\").", kSubQuad),
        getter("ref_dim", "Reference (parametric) dimension of the elements.", kSubRef),
        getter("space_dim", "Spatial dimension the elements live in.", kSubSpaceDim),
        getter("is_axisymmetric",
               "Whether the underlying geometry is a body of revolution — inherited from the `Coords`, so a body and "
               "its boundary can never disagree.",
               kSubAxi),
        getter("nodes_per_cell", "Number of nodes per element.", kSubNpc),
    },
    {
        {Py_mp_subscript, reinterpret_cast<void*>(&sub_item)},
        {Py_sq_item, reinterpret_cast<void*>(&item_by_position<&sub_item>)},
        {Py_mp_length, reinterpret_cast<void*>(&sub_len)},
        {Py_nb_or, reinterpret_cast<void*>(&sub_or)},
        {Py_tp_repr, reinterpret_cast<void*>(&text_slot<SubSpace, &sub_space_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<SubSpace, &sub_space_str>)},
    });

// ---- FiniteElementSpace ----

const char* const kFes = "FiniteElementSpace";

Shared<Mesh> mesh_arg(PyObject* o) {
  return arg("mesh", [&] { return extract<Mesh>(o); });
}

PyObject* fes_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static constexpr const char* pos[] = {"mesh", "interpolation", "quadrature"};
  static constexpr ParameterDescription d{kFes, nullptr, pos, 1};
  auto s = parse<3>(d, args, kwargs);
  auto mesh = mesh_arg(s[0]);
  FiniteElementSpace::Choice c;
  if (s.has(1)) c.interpolation = arg("interpolation", [&] { return parse_interpolation(s[1]); });
  if (s.has(2)) c.quadrature = arg("quadrature", [&] { return parse_quadrature(s[2]); });
  return new_instance(FiniteElementSpace::uniform(*mesh, c));
}

PyObject* lagrange1(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"mesh"};
  static constexpr ParameterDescription d{"lagrange1", kFes, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  auto mesh = mesh_arg(s[0]);
  return new_instance(FiniteElementSpace::lagrange1(*mesh));
}

PyObject* with_choices(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"mesh", "choices"};
  static constexpr ParameterDescription d{"with_choices", kFes, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  auto mesh = mesh_arg(s[0]);
  std::vector<FiniteElementSpace::Choice> choices = arg("choices", [&] {
    std::vector<FiniteElementSpace::Choice> v;
    for_each_item(s[1], [&](PyObject* item, std::size_t) {
      check_tuple(item, 2);
      FiniteElementSpace::Choice c;
      c.interpolation = parse_interpolation(PyTuple_GetItem(item, 0));
      c.quadrature = parse_quadrature(PyTuple_GetItem(item, 1));
      v.push_back(c);
    });
    return v;
  });
  return new_instance(FiniteElementSpace::create(*mesh, choices));
}

PyObject* fes_element(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  auto [si, ci] = two_counts("element", kFes, "sub_idx", "cell_idx", args, n, kw);
  Shared<FiniteElementSpace> f(self);
  return new_instance(Element::create(f->sub(si), ci));
}

PyObject* fes_elements(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const std::size_t si = one_count("elements", kFes, "sub_idx", args, n, kw);
  Shared<FiniteElementSpace> f(self);
  auto [h, count] = f->elements(si);
  return element_list(h, count);
}

PyObject* fes_mesh(PyObject* self) { return new_instance(Shared<FiniteElementSpace>(self)->mesh()); }

PyObject* fes_item(PyObject* self, PyObject* key) {
  return guard([&] {
    Shared<FiniteElementSpace> f(self);
    if (PySlice_Check(key)) return new_instance(f->slice(slice_positions(key, f->size())));
    const std::size_t k = aggregate_index(key, kFes, f->size());
    return new_instance(SubSpaceHandle(f->subs()[k]));
  });
}

PyObject* fes_or(PyObject* a, PyObject* b) {
  return guard([&] {
    if (auto l = operand<FiniteElementSpace>(a)) {
      if (auto r = operand<FiniteElementSpace>(b)) return new_instance(FiniteElementSpace::union_of(**l, **r));
      if (auto r = operand<SubSpace>(b)) return new_instance(FiniteElementSpace::union_with_sub(**l, **r));
    }
    if (auto r = operand<FiniteElementSpace>(b)) {
      if (auto l = operand<SubSpace>(a)) return new_instance(FiniteElementSpace::sub_union(**l, **r));
    }
    return not_implemented();
  });
}

std::string fes_dump(const FiniteElementSpace& f, const DumpOptions& o) { return space_dump_text(f, o); }

const ClassDeclaration<FiniteElementSpace> fes_declaration(
    "FiniteElementSpace(mesh, interpolation=None, quadrature=None)\n--\n\nThe finite-element discretization of a "
    "mesh: one subspace per submesh, each carrying an interpolation and a quadrature rule.\n\nBuild from a `Mesh` "
    "with `FiniteElementSpace(mesh)` (or `.with_choices(...)` per submesh); index it (`fes[i]`) to reach a "
    "`SubFiniteElementSpace`, compose several with `|`.");

constexpr char kSubspaces[] = "subspace(s)";
const ClassBlock fes_aggregate_members(kFes, aggregate_methods<FiniteElementSpace, SubSpace, kSubspaces>());

const ClassBlock fes_members(
    kFes,
    {
        fast_def<&with_choices>("with_choices",
                                "with_choices($cls, mesh, choices)\n--\n\nExplicit `(interpolation, quadrature)` per "
                                "submesh.",
                                METH_CLASS),
        fast_def<&lagrange1>("lagrange1", "lagrange1($cls, mesh)\n--\n\nConvenience: same as `FiniteElementSpace(mesh)`.",
                             METH_CLASS),
        fast_def<&fes_element>("element",
                               "element($self, sub_idx, cell_idx)\n--\n\n`fes.element(sub_idx, cell_idx)` — Element "
                               "view on a single cell."),
        fast_def<&fes_elements>("elements",
                                "elements($self, sub_idx)\n--\n\n`fes.elements(sub_idx)` — list of every Element in "
                                "subspace `sub_idx`."),
        noarg_def<&fes_mesh>("mesh", "mesh($self)\n--\n\nThe mesh of the distinct submeshes of the subspaces."),
        dump_def<FiniteElementSpace, &fes_dump>(),
    },
    {},
    {
        {Py_tp_new, reinterpret_cast<void*>(&new_trampoline<&fes_new>)},
        {Py_mp_subscript, reinterpret_cast<void*>(&fes_item)},
        {Py_sq_item, reinterpret_cast<void*>(&item_by_position<&fes_item>)},
        {Py_mp_length, reinterpret_cast<void*>(&aggregate_len<FiniteElementSpace>)},
        {Py_nb_or, reinterpret_cast<void*>(&fes_or)},
        {Py_tp_repr, reinterpret_cast<void*>(&text_slot<FiniteElementSpace, &space_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<FiniteElementSpace, &space_str>)},
    });

// ---- Element ----

PyObject* el_index(PyObject* self) { return from_uint(Shared<Element>(self)->index()); }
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

PyObject* el_nodes(PyObject* self) {
  std::vector<Node> v = Shared<Element>(self)->cell().nodes();
  Ref l = own(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), new_instance(std::move(v[i])));
  return l.release();
}

PyObject* el_jacobian(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const std::size_t g = one_count("jacobian", "Element", "g", args, n, kw);
  return float_list(Shared<Element>(self)->jacobian(g));
}
PyObject* el_det_jacobian(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const std::size_t g = one_count("det_jacobian", "Element", "g", args, n, kw);
  return from_float(Shared<Element>(self)->det_jacobian(g));
}
PyObject* el_dn_dx(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const std::size_t g = one_count("dn_dx", "Element", "g", args, n, kw);
  return float_list(Shared<Element>(self)->dn_dx(g));
}

std::string el_dump(const Element& e, const DumpOptions& o) { return element_dump_text(e, o); }

const ClassDeclaration<Element> el_declaration(
    "A single finite element — its geometry together with the interpolation and quadrature of its space.\n\nA "
    "read-only view obtained by indexing a finite-element subspace (`fes[i][j]`); not constructed directly.",
    /*constructible=*/false);

const PropertyBodies kElIndex{&el_index, nullptr}, kElNpc{&el_npc, nullptr}, kElSpace{&el_space_dim, nullptr},
    kElRef{&el_ref_dim, nullptr}, kElGauss{&el_gauss_count, nullptr};

const ClassBlock el_members(
    "Element",
    {
        noarg_def<&el_cell>("cell", "cell($self)\n--\n\nUnderlying mesh cell view."),
        noarg_def<&el_nodes>("nodes",
                             "nodes($self)\n--\n\nMaterialised nodes of this element (each refcounted on the Coords) — "
                             "symmetric with `Cell.nodes()`."),
        fast_def<&gauss_xi<Element>>("gauss_xi",
                                     "gauss_xi($self, g)\n--\n\nReference coordinates of the `g`-th Gauss point."),
        fast_def<&gauss_weight<Element>>("gauss_weight", "gauss_weight($self, g)\n--\n\nWeight of the `g`-th Gauss point."),
        fast_def<&n_at_g<Element>>("n_at_g",
                                   "n_at_g($self, g)\n--\n\n`N_i(ξ_g)` at the `g`-th Gauss point (length "
                                   "`nodes_per_cell`)."),
        fast_def<&dn_at_g<Element>>("dn_at_g", "dn_at_g($self, g)\n--\n\n`∂N_i/∂ξ_j(ξ_g)` at the `g`-th Gauss point."),
        fast_def<&el_jacobian>("jacobian", "jacobian($self, g)\n--\n\nJacobian `J = ∂x/∂ξ` at the `g`-th Gauss point."),
        fast_def<&el_det_jacobian>("det_jacobian",
                                   "det_jacobian($self, g)\n--\n\n`|J|` at the `g`-th Gauss point. Always "
                                   "non-negative."),
        fast_def<&el_dn_dx>("dn_dx",
                            "dn_dx($self, g)\n--\n\nPhysical derivatives `∂N_i/∂x_a` at the `g`-th Gauss point."),
        dump_def<Element, &el_dump>(),
    },
    {
        getter("index", "Index of this element within its subspace.", kElIndex),
        getter("nodes_per_cell", "Number of nodes of this element.", kElNpc),
        getter("space_dim", "Spatial dimension the element lives in.", kElSpace),
        getter("ref_dim", "Reference (parametric) dimension of the element.", kElRef),
        getter("gauss_count", "Number of Gauss (quadrature) points.", kElGauss),
    },
    {
        {Py_tp_repr, reinterpret_cast<void*>(&text_slot<Element, &element_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<Element, &element_str>)},
    });

}  // namespace
}  // namespace pym::py
