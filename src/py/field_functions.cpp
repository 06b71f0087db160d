// Module functions that carry fields to and from the Gauss points: masks, gradients, strains,
// interpolation, integrals and weak divergences.
#include "ops/element_field/consolidate.hpp"
#include "ops/element_field/divergence.hpp"
#include "ops/measure/integral.hpp"
#include "ops/node_field/gradient.hpp"
#include "models/drivers.hpp"
#include "py/binding/convert.hpp"
#include "py/element_field.hpp"
#include "py/node_field.hpp"

namespace pym::py {

// The node field at the Gauss points of every sub-space of `space`, with its component names.
ElementField interp_to_gauss(const NodeField& field, const FiniteElementSpace& space) {
  // Kept outside the unnamed namespace, so it can be called from other sources as well as through
  // the Python wrapper below.
  return ElementField::from_subs(nodal_pointwise(field, space.subs()));
}

namespace {

// Extracts the object inside `arg`, which is given the parameter's name, so every wrapper below
// ties a failed conversion to the parameter it concerns. The returned Shared must stay in a local
// for as long as the object is used.
template <class T>
Shared<T> object_arg(const char* name, PyObject* o) {
  return arg(name, [&] { return extract<T>(o); });
}

// Accepts either an aggregate or a single zone as `field`. The band is read before the class of
// `field` is looked at, so when both are wrong the bad bound is the one reported.
PyObject* mask_element(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"field", "ge", "gt", "le", "lt", "components"};
  // The last number counts the required parameters: `field` alone here, the other five being
  // optional. The order of `pos` is also the slot order used below.
  static constexpr ParameterDescription d{"mask_element", nullptr, pos, 1};
  auto s = parse<6>(d, args, n, kw);
  // The pointer skips slot 0, the field, and so starts at `ge`. The names after `field` in `pos`
  // must stay in the order in which band_from_slots takes them.
  const BandArgs b = band_from_slots(s.v.data() + 1);
  // The class is tested before borrowing, so an object of another class moves on to the next test
  // instead of raising at once.
  if (is_instance<ElementField>(s[0])) {
    Shared<ElementField> f(s[0]);
    return new_instance(mask_element_field_impl(*f, b.ge, b.gt, b.le, b.lt, b.components));
  }
  if (is_instance<SubElementFieldHandle>(s[0])) {
    Shared<SubElementFieldHandle> z(s[0]);
    return new_instance(mask_sub_element_field_impl(*z, b.ge, b.gt, b.le, b.lt, b.components));
  }
  // type_error has to leave by an exception, since no return follows it. The same holds for the
  // final line of each function here that chooses by class.
  type_error("expected a PyElementField or PySubElementField");
}

// f(field, fespace) for a NodeField and a FiniteElementSpace.
template <ElementField (*F)(const NodeField&, const FiniteElementSpace&)>
PyObject* node_field_on_space(const char* fn, const char* first, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  // Not static, unlike the other tables here, because the first name changes with the caller.
  // `first` serves both as the accepted keyword and as the name in the error: for deformation it
  // is "u", so `deformation(u=..., fespace=...)` is the keyword form.
  const char* pos[] = {first, "fespace"};
  const ParameterDescription d{fn, nullptr, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  const Shared<NodeField> field = object_arg<NodeField>(first, s[0]);
  const Shared<FiniteElementSpace> space = object_arg<FiniteElementSpace>("fespace", s[1]);
  // Both borrows are locals, so they last until the result has been computed and wrapped.
  return new_instance(F(*field, *space));
}

// The core function is a template argument, and its parameter type fixes the signature that `F`
// must have. Each wrapper that results is a plain function, which fast_def can take as a template
// argument in turn.
PyObject* gradient_function(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return node_field_on_space<&gradient>("gradient", "field", args, n, kw);
}
PyObject* deformation_function(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return node_field_on_space<&deformation>("deformation", "u", args, n, kw);
}
PyObject* interp_to_gauss_function(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return node_field_on_space<&interp_to_gauss>("interp_to_gauss", "field", args, n, kw);
}

PyObject* consolidate_element(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"field"};
  static constexpr ParameterDescription d{"consolidate_element", nullptr, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  const Shared<ElementField> field = object_arg<ElementField>("field", s[0]);
  // The result of the fusion is wrapped as a new Python object; the argument is only borrowed for
  // the length of the call.
  return new_instance(element_field::consolidate(*field));
}

// All four parameters are required and converted in signature order, so `t_ref` is looked at only
// once the three objects have been accepted.
PyObject* thermal_strain_function(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"temperature", "materials", "fespace", "t_ref"};
  static constexpr ParameterDescription d{"thermal_strain", nullptr, pos, 4};
  auto s = parse<4>(d, args, n, kw);
  const Shared<ElementField> temperature = object_arg<ElementField>("temperature", s[0]);
  const Shared<ElementField> materials = object_arg<ElementField>("materials", s[1]);
  const Shared<FiniteElementSpace> space = object_arg<FiniteElementSpace>("fespace", s[2]);
  const double t_ref = arg("t_ref", [&] { return to_float(s[3]); });
  // By the documented formula, alpha = 1e-5, T = 120 and t_ref = 20 give 1e-5 * (120 - 20) = 1e-3.
  return new_instance(thermal_strain(*temperature, *materials, *space, t_ref));
}

// The class of `field` chooses the integral, but only after `component` and a given `fespace` have
// been converted, so errors in those two come before the one about `field`.
PyObject* integral_function(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"field", "component", "fespace"};
  static constexpr ParameterDescription d{"integral", nullptr, pos, 2};
  auto s = parse<3>(d, args, n, kw);
  const std::string component = arg("component", [&] { return to_text(s[1]); });
  // Stays empty when `fespace` is left out, which is an error only in the NodeField branch.
  std::optional<Shared<FiniteElementSpace>> space;
  // Converted whenever it is given, so an object of the wrong class is refused even beside an
  // ElementField, whose integral then makes no use of the space.
  if (s.has(2)) space.emplace(object_arg<FiniteElementSpace>("fespace", s[2]));
  if (is_instance<NodeField>(s[0])) {
    // A node field holds values at nodes and has no Gauss points of its own, so without a space
    // there is nothing to integrate over. This test is also what makes the dereference of `space`
    // below valid.
    if (!space) type_error("integral: a NodeField needs a FiniteElementSpace (fespace=...)");
    const Shared<NodeField> field(s[0]);
    // The first star opens the optional, the second the borrowed object.
    return from_float(integral(*field, **space, component));
  }
  if (is_instance<ElementField>(s[0])) {
    const Shared<ElementField> field(s[0]);
    // An ElementField already lies on its own supports, so this overload takes no space.
    return from_float(integral(*field, component));
  }
  type_error("integral: expected a NodeField (with fespace=...) or an ElementField");
}

PyObject* divergence_function(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"field", "prefix"};
  static constexpr ParameterDescription d{"divergence", nullptr, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  const Shared<ElementField> field = object_arg<ElementField>("field", s[0]);
  const std::string prefix = arg("prefix", [&] { return to_text(s[1]); });
  // Here `prefix` is only known to be text. Which components it selects, and so the rank of the
  // result, is settled inside the call from the names the field carries.
  return new_instance(divergence(*field, prefix));
}

// CPython takes the text up to the `--` line as the signature it shows in help, and recognises it
// only if it starts with the function's name. It is written by hand in each fast_def entry, so a
// change to `pos` or to the required count must be repeated in it.
const FunctionRegistrar mask_element_registration(fast_def<&mask_element>(
    "mask_element",
    "mask_element(field, ge=None, gt=None, le=None, lt=None, components=None)\n--\n\n"
    "Per-component 0/1 mask of an ElementField or SubElementField against a value band:\n"
    "same zones, supports and components, 1.0 inside the band and 0.0 outside, so that\n"
    "it multiplies term by term with the input; each value stands on its own (no AND\n"
    "across components). `components=None` tests every component; a list tests only\n"
    "those and leaves the others at 1.0; a zone lacking a listed component is all 1.0."));
// The Python name comes from the string, not from the wrapper, which bears the suffix `_function`
// because the core function already has the plain name.
const FunctionRegistrar gradient_registration(fast_def<&gradient_function>(
    "gradient",
    "gradient(field, fespace)\n--\n\n"
    "Gradient of a node field at the Gauss points of `fespace`: one component\n"
    "`grad_<name>_<axis>` per input component and spatial axis (`grad_T_x`, …)."));
const FunctionRegistrar consolidate_element_registration(fast_def<&consolidate_element>(
    "consolidate_element",
    "consolidate_element(field)\n--\n\n"
    "Fuse the zones of an element field that share one FiniteElementSpace support into\n"
    "one zone carrying the union of their components; components carried by two zones\n"
    "must agree value by value. `field` itself is left untouched."));
const FunctionRegistrar deformation_registration(fast_def<&deformation_function>(
    "deformation",
    "deformation(u, fespace)\n--\n\n"
    "Small-strain tensor ε = ½(∇u + ∇uᵀ) of a displacement node field at the Gauss\n"
    "points; `u` carries exactly `space_dim` components, taken in order as the\n"
    "displacements along x, y, z; the result holds `eps_xx`, `eps_xy`, … in tensor\n"
    "convention (with the hoop strain `eps_zz` in an axisymmetric space)."));
const FunctionRegistrar thermal_strain_registration(fast_def<&thermal_strain_function>(
    "thermal_strain",
    "thermal_strain(temperature, materials, fespace, t_ref)\n--\n\n"
    "Free-dilation strain ε_th = α·(T − t_ref) at the Gauss points, from a per-element\n"
    "temperature field carrying \"T\" and a material field carrying \"alpha\", in the\n"
    "layout of `deformation`."));
const FunctionRegistrar interp_to_gauss_registration(fast_def<&interp_to_gauss_function>(
    "interp_to_gauss",
    "interp_to_gauss(field, fespace)\n--\n\n"
    "Values of a node field at the Gauss points, f(ξ_g) = Σ_i f_i N_i(ξ_g), with the\n"
    "same component names; one zone per sub-space of `fespace`."));
// `fespace=None` in the signature mirrors the required count of 2 out of three parameters. The
// function itself enforces the space for a NodeField, as the parser cannot know the class.
const FunctionRegistrar integral_registration(fast_def<&integral_function>(
    "integral",
    "integral(field, component, fespace=None)\n--\n\n"
    "∫ component dΩ: an ElementField's Gauss-point values times the weights and |J|\n"
    "over every zone carrying the component (`fespace` ignored), or a NodeField\n"
    "interpolated at the Gauss points of every sub-space of `fespace` (required)."));
const FunctionRegistrar divergence_registration(fast_def<&divergence_function>(
    "divergence",
    "divergence(field, prefix)\n--\n\n"
    "Weak divergence d_i = ∫ ∇N_i · A dΩ of the quantity named `prefix` in an\n"
    "ElementField, accumulated per node; its rank is read off the component names\n"
    "(`A_x, A_y`: one component `div_A`; `A_xx, A_xy, A_yy`: `div_A_x, div_A_y`)."));

}  // namespace
}  // namespace pym::py
