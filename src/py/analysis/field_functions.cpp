// Module functions that carry fields to and from the Gauss points: masks, gradients, strains,
// interpolation, integrals and weak divergences.
#include "analysis/element_field/beam_deformation.hpp"
#include "analysis/element_field/consolidate.hpp"
#include "analysis/element_field/divergence.hpp"
#include "analysis/element_field/shell_deformation.hpp"
#include "analysis/measure/integral.hpp"
#include "analysis/node_field/gradient.hpp"
#include "base/cancel_poll.hpp"
#include "models/drivers.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/errors.hpp"
#include "py/element_field.hpp"
#include "py/node_field.hpp"
#include "py/analysis/node_field_functions.hpp"

namespace pym::py {

// Evaluates the node field on each sub-space in turn and joins the resulting zones into one
// element field. It sets up no cancel check itself; the Python binding gets one by calling it
// through polled. It is defined outside the unnamed namespace, so it has external linkage.
ElementField interp_to_gauss(const NodeField& field, const FiniteElementSpace& space) {
  return ElementField::from_subs(nodal_pointwise(field, space.subs(), AbsentPairs("interp_to_gauss", {}, true)));
}

namespace {

// f(), its per-cell loops stopped by Ctrl-C; the scope ends before the result reaches Python.
template <class F>
auto polled(F&& f) {
  // Declared before the scope, so it is destroyed after it and is alive for as long as the scope
  // is.
  const CancelCheck cancel = interpreter_cancel_check();
  const CancelScope scope(cancel);
  // The result is returned by value and the scope is gone before the caller wraps it in a Python
  // object.
  return f();
}

// Slot numbers follow this order: field is 0, ge 1, gt 2, le 3, lt 4 and components 5. Moving a
// name changes what band_args reads.
constexpr auto kMaskElement =
    describe("mask_element", nullptr, "field", opt("ge"), opt("gt"), opt("le"), opt("lt"), opt("components"));
PyObject* mask_element(PyObject*, const Slots<6>& s) {
  // The band is read from slot 1 onwards before the field's type is looked at, so a bad bound is
  // reported ahead of a wrong field type.
  const BandArgs b = band_args(s, 1);
  // A whole field and a single zone handle are told apart at run time, and each has its own
  // implementation. The mask runs without polled, unlike the other functions here.
  if (is_instance<ElementField>(s[0])) {
    Shared<ElementField> f(s[0]);
    // The shared hold on the field lasts until the mask has been computed and wrapped, because f
    // is destroyed only on leaving the block.
    return new_instance(mask_element_field_impl(*f, b));
  }
  if (is_instance<SubElementFieldHandle>(s[0])) {
    Shared<SubElementFieldHandle> z(s[0]);
    return new_instance(mask_sub_element_field_impl(*z, b));
  }
  // Reached only when slot 0 is neither a field nor a zone handle. No return follows, so
  // type_error must not come back.
  type_error("expected a PyElementField or PySubElementField");
}

// F(field, fespace) for a NodeField and a FiniteElementSpace.
template <ElementField (*F)(const NodeField&, const FiniteElementSpace&)>
PyObject* node_field_on_space(PyObject*, const Slots<2>& s) {
  // The holds on both arguments are named locals, so they last through the whole computation and
  // the wrapping of its result.
  const auto field = s.as<Shared<NodeField>>(0);
  const auto space = s.as<Shared<FiniteElementSpace>>(1);
  // F is a template argument, so each library function gets its own plain entry point with no
  // stored state. The lambda may capture by reference because polled calls it before returning.
  return new_instance(polled([&] { return F(*field, *space); }));
}
// These three descriptors all serve node_field_on_space, which reads its arguments by position.
// Each must therefore keep the node field first and the space second.
constexpr auto kGradient = describe("gradient", nullptr, "field", "fespace");
// Only the keyword differs here: Python callers write u instead of field, and the template still
// finds it in slot 0.
constexpr auto kDeformation = describe("deformation", nullptr, "u", "fespace");
constexpr auto kInterpToGauss = describe("interp_to_gauss", nullptr, "field", "fespace");

constexpr auto kConsolidateElement = describe("consolidate_element", nullptr, "field");
PyObject* consolidate_element(PyObject*, const Slots<1>& s) {
  const auto field = s.as<Shared<ElementField>>(0);
  // The polled call finishes before new_instance starts, so an interrupt check can stop the fusing
  // of zones but not the creation of the Python object.
  return new_instance(polled([&] { return element_field::consolidate(*field); }));
}

// All four names are required, the reference temperature included; there is no default for t_ref.
constexpr auto kThermalStrain = describe("thermal_strain", nullptr, "temperature", "materials", "fespace", "t_ref");
PyObject* thermal_strain_function(PyObject*, const Slots<4>& s) {
  // Both element fields come before the space, so the space is slot 2 here, not slot 1 as in the
  // node field functions. All conversions are done before the computation starts.
  const auto temperature = s.as<Shared<ElementField>>(0);
  const auto materials = s.as<Shared<ElementField>>(1);
  const auto space = s.as<Shared<FiniteElementSpace>>(2);
  const auto t_ref = s.as<double>(3);
  return new_instance(polled([&] { return thermal_strain(*temperature, *materials, *space, t_ref); }));
}

// The material is a required third argument, not an optional one, because the beam interpolation
// itself depends on it.
constexpr auto kBeamDeformation = describe("beam_deformation", nullptr, "field", "fespace", "material");
PyObject* beam_deformation_function(PyObject*, const Slots<3>& s) {
  const auto field = s.as<Shared<NodeField>>(0);
  const auto space = s.as<Shared<FiniteElementSpace>>(1);
  // The material is an ElementField, while the displacements in slot 0 are a NodeField; swapping
  // the two is caught by their types.
  const auto material = s.as<Shared<ElementField>>(2);
  return new_instance(polled([&] { return beam_deformation(*field, *space, *material); }));
}

constexpr auto kShellDeformation = describe("shell_deformation", nullptr, "field", "fespace", "model");
PyObject* shell_deformation_function(PyObject*, const Slots<3>& s) {
  const auto field = s.as<Shared<NodeField>>(0);
  const auto space = s.as<Shared<FiniteElementSpace>>(1);
  // The model name is parsed before the cell loops start, so a name the parser refuses costs no
  // computation.
  const ShellModel model = parse_shell_model(s.as<std::string>(2));
  return new_instance(polled([&] { return shell_deformation(*field, *space, model); }));
}

// fespace is optional in the signature because only one of the two field kinds needs it; the node
// field branch below enforces it at run time.
constexpr auto kIntegral = describe("integral", nullptr, "field", "component", opt("fespace"));
PyObject* integral_function(PyObject*, const Slots<3>& s) {
  // The component is converted first, before the kind of field is known, because both branches
  // need it.
  const auto component = s.as<std::string>(1);
  // An optional holder lets the space be held only when it was given, yet keep that hold until the
  // function returns, past the branch that uses it.
  std::optional<Shared<FiniteElementSpace>> space;
  // A given space is converted whichever kind of field was passed, so its type is checked even
  // when an ElementField makes no use of it.
  if (s.has(2)) space.emplace(s.as<Shared<FiniteElementSpace>>(2));
  if (is_instance<NodeField>(s[0])) {
    // Checked before the field is held, and it guards the double dereference of space below.
    if (!space) type_error("integral: a NodeField needs a FiniteElementSpace (fespace=...)");
    const Shared<NodeField> field(s[0]);
    // The first star opens the optional and the second the shared handle. The result is a plain
    // number, so it goes through from_float and not new_instance.
    return from_float(polled([&] { return integral(*field, **space, component); }));
  }
  if (is_instance<ElementField>(s[0])) {
    const Shared<ElementField> field(s[0]);
    // This overload takes no space, since an element field's values already sit at the Gauss
    // points; a space passed with it does not affect the result.
    return from_float(polled([&] { return integral(*field, component); }));
  }
  // Names both accepted kinds, since any other type in slot 0 ends here.
  type_error("integral: expected a NodeField (with fespace=...) or an ElementField");
}

constexpr auto kDivergence = describe("divergence", nullptr, "field", "prefix");
PyObject* divergence_function(PyObject*, const Slots<2>& s) {
  const auto field = s.as<Shared<ElementField>>(0);
  // The prefix is copied into a string of its own, so the computation does not depend on the
  // Python object that supplied it.
  const auto prefix = s.as<std::string>(1);
  return new_instance(polled([&] { return divergence(*field, prefix); }));
}

// The registrations are objects at namespace scope, so their constructors run during static
// initialisation, with no explicit call in this unit. Each joins a function to its descriptor, its
// Python help text and a group name, here "field".
const FunctionRegistrar mask_element_registration(function_def<&mask_element, kMaskElement>(
    ""
    "Per-component 0/1 mask of an ElementField or SubElementField against a value band:\n"
    "same zones, supports and components, 1.0 inside the band and 0.0 outside, so that\n"
    "it multiplies term by term with the input; each value stands on its own (no AND\n"
    "across components). `components=None` tests every component; a list tests only\n"
    "those and leaves the others at 1.0; a zone lacking a listed component is all 1.0."), "field");
// The template parameter's function type picks the overload of gradient that takes a node field
// and a space. A function with another signature needs its own wrapper, as thermal_strain has.
const FunctionRegistrar gradient_registration(function_def<&node_field_on_space<&gradient>, kGradient>(
    ""
    "Gradient of a node field at the Gauss points of `fespace`: one component\n"
    "`grad_<name>_<axis>` per input component and spatial axis (`grad_T_x`, …)."), "measure");
const FunctionRegistrar consolidate_element_registration(function_def<&consolidate_element, kConsolidateElement>(
    ""
    "Fuse the zones of an element field that share one FiniteElementSpace support into\n"
    "one zone carrying the union of their components; components carried by two zones\n"
    "must agree value by value. `field` itself is left untouched."), "field");
const FunctionRegistrar deformation_registration(function_def<&node_field_on_space<&deformation>, kDeformation>(
    ""
    "Small-strain tensor ε = ½(∇u + ∇uᵀ) of a displacement node field at the Gauss\n"
    "points; `u` carries exactly `space_dim` components, taken in order as the\n"
    "displacements along x, y, z; the result holds `eps_xx`, `eps_xy`, … in tensor\n"
    "convention (with the hoop strain `eps_zz` = u_r/r in an axisymmetric space; a\n"
    "cell with a Gauss point on the axis reads it at its centroid at every point)."), "measure");
// The help text is what Python users see, so a change to the components or sign conventions of
// thermal_strain has to be made here too. With alpha = 1e-5, T = 120 and t_ref = 20, the strain it
// describes is 1e-5 * 100 = 0.001.
const FunctionRegistrar thermal_strain_registration(function_def<&thermal_strain_function, kThermalStrain>(
    ""
    "Free-dilation strain ε_th = α·(T − t_ref) at the Gauss points, from a per-element\n"
    "temperature field carrying \"T\" and a material field carrying \"alpha\", in the\n"
    "layout of `deformation` with, in every 2-D space, `eps_zz` = α·(T − t_ref) too: the\n"
    "hoop strain of an axisymmetric space, the out-of-plane strain of a plane one. So\n"
    "`deformation(u, fes) − thermal_strain(…)` is the mechanical strain; in a plane space\n"
    "its `eps_zz` is −α·(T − t_ref) (`deformation` has none: 0 there), which\n"
    "`integrate_behavior` holds a plane-strain point at, the clamped z direction turning\n"
    "it into stress, and which plane stress, whose out-of-plane strain is free, does not read."), "measure");
const FunctionRegistrar beam_deformation_registration(function_def<&beam_deformation_function, kBeamDeformation>(
    ""
    "Generalised section strains of beams at the Gauss points (1-D: `kappa`, `gamma`\n"
    "from `w`, `theta`; 2-D: `eps`, `kappa`, `gamma` from `u_x`, `u_y`, `r_z`; 3-D: `eps`,\n"
    "`kappa_y`, `kappa_z`, `torsion`, `gamma_y`, `gamma_z` from the six displacements and\n"
    "rotations), in local element axes; the material is required because the\n"
    "interpolation depends on Φ = 12EI/(G·A_s·L²). A cell node where `field` holds no\n"
    "value of one of these components is refused, naming the node, component and cell."), "measure");
// The two model names quoted here are the strings handed to parse_shell_model, so the text and the
// parser must agree.
const FunctionRegistrar shell_deformation_registration(function_def<&shell_deformation_function, kShellDeformation>(
    ""
    "Generalised strains of shells at the Gauss points in each element's local frame:\n"
    "\"thick\" gives `eps_xx`, `eps_yy`, `eps_xy`, `kappa_xx`, `kappa_yy`, `kappa_xy`,\n"
    "`drill`, `gamma_xz`, `gamma_yz` (the assumed shear the stiffness integrates), \"kirchhoff\"\n"
    "the same without the two shear strains; `eps_xy` and `kappa_xy` are engineering shears.\n"
    "A cell node where `field` holds no value of one of the six displacements and rotations\n"
    "is refused, naming the node, component and cell; so is a QUA4 folded in its plane.\n\n"
    "The frame is the cell's own (see `shell`): e3 along (X1 − X0) × (X2 − X0) on a TRI3,\n"
    "(X2 − X0) × (X3 − X1) on a QUA4, e1 along the first edge X0 to X1 projected on the facet,\n"
    "e2 = e3 × e1; so two cells of one flat plate numbered differently report u_x = 0.001·x as\n"
    "`eps_xx` in one and `eps_yy` in the other. Compare cells through what does not depend on\n"
    "the in-plane axes: traces (`eps_xx` + `eps_yy`, `kappa_xx` + `kappa_yy`), principal\n"
    "values, `drill`; the curvature tensor, so its trace and principal values, changes sign\n"
    "with e3 (`orient` the mesh first)."), "measure");
// Uses the function defined at the top of this unit, which has the same signature as gradient and
// deformation and so shares their wrapper.
const FunctionRegistrar interp_to_gauss_registration(function_def<&node_field_on_space<&interp_to_gauss>, kInterpToGauss>(
    ""
    "Values of a node field at the Gauss points, f(ξ_g) = Σ_i f_i N_i(ξ_g), with the\n"
    "same component names; one zone per sub-space of `fespace`."), "field");
// The word "required" in the text is backed by the run-time check in integral_function, not by the
// descriptor, which marks fespace as optional for both kinds of field.
const FunctionRegistrar integral_registration(function_def<&integral_function, kIntegral>(
    ""
    "∫ component dΩ: an ElementField's Gauss-point values times the weights and |J|\n"
    "over every zone carrying the component (`fespace` ignored), or a NodeField\n"
    "interpolated at the Gauss points of every sub-space of `fespace` (required)."), "measure");
const FunctionRegistrar divergence_registration(function_def<&divergence_function, kDivergence>(
    ""
    "Weak divergence d_i = ∫ ∇N_i · A dΩ of the quantity named `prefix` in an\n"
    "ElementField, accumulated per node over every zone holding it; its rank is read\n"
    "off the component names (`A_x, A_y`: one component `div_A`; `A_xx, A_xy, A_yy`:\n"
    "`div_A_x, div_A_y`). One zone per distinct node support, each (node, component)\n"
    "held once: a later zone leaves out the nodes an earlier one holds."), "measure");

}  // namespace
}  // namespace pym::py
