// The transport builders heat_conduction, flux, fick, radiation, boundary_transfer and
// interface_transfer.
#include "models/boundary_transfer.hpp"
#include "models/fick.hpp"
#include "models/flux.hpp"
#include "models/heat_conduction.hpp"
#include "models/interface_transfer.hpp"
#include "models/radiation.hpp"
#include "models/builders.hpp"
#include "py/binding/convert.hpp"
#include "py/classes.hpp"
#include "py/model.hpp"
#include "py/options.hpp"

namespace pym::py {
namespace {


// The number of names must agree with the Slots<2> of the body, and their order with the slot
// numbers it reads.
constexpr auto kHeat = describe("heat_conduction", nullptr, "fespace", opt("symmetry"));
PyObject* heat_conduction_fn(PyObject*, const Slots<2>& s) {
  const auto fes = s.as<Shared<FiniteElementSpace>>(0);
  // Without a symmetry in slot 1 the parser is not run at all and the law is isotropic, the
  // default that the help text promises.
  const MaterialSymmetry symmetry =
      s.has(1) ? s.read(1, &parse_symmetry) : MaterialSymmetry::Isotropic;
  return new_instance(model_per_subspace(*fes, [&](const SubSpaceHandle& sp) { return heat_conduction(sp, symmetry); }));
}

constexpr auto kFlux = describe("flux", nullptr, "fespace", "target", "dual");
// The target is borrowed for the whole call, because the builder dereferences it once per
// sub-space. The load is thus poured into a row of an existing model, while the result is a
// separate Model.
PyObject* flux_fn(PyObject*, const Slots<3>& s) {
  const auto fes = s.as<Shared<FiniteElementSpace>>(0);
  const auto target = s.as<Shared<Model>>(1);
  // Copied into a std::string that outlives the lambda below, which captures it by reference.
  const std::string dual = s.as<std::string>(2);
  return new_instance(model_per_subspace(*fes, [&](const SubSpaceHandle& sp) { return flux(sp, *target, dual); }));
}

// (primal, dual) pairs: a sequence (not a str) of 2-tuples of str.
std::vector<TransferPair> transfer_pairs(PyObject* o) {
  // A str is itself a sequence in Python, so without this test its characters would be taken as
  // items and the error would complain about a tuple instead of the argument itself.
  if (PyUnicode_Check(o)) not_an_instance(o, "sequence");
  std::vector<TransferPair> pairs;
  for_each_item(o, [&](PyObject* item, std::size_t) {
    // Only a tuple, or a subclass of it, is taken as a pair: ["T", "q"] is refused where ("T",
    // "q") passes.
    if (!PyTuple_Check(item)) not_an_instance(item, "tuple");
    // The length must be checked before the two reads below, since PyTuple_GetItem returns null
    // for an index past the end.
    check_tuple(item, 2);
    // PyTuple_GetItem lends its reference, so nothing is released here; the tuple keeps both
    // strings alive while they are converted. ("T", "q") becomes the pair with primal "T" and dual
    // "q", and pairs keep the caller's order.
    pairs.emplace_back(to_text(PyTuple_GetItem(item, 0)), to_text(PyTuple_GetItem(item, 1)));
  });
  // An empty sequence passes and gives an empty vector; nothing here asks for at least one pair.
  return pairs;
}

constexpr auto kFick = describe("fick", nullptr, "fespace", "species", opt("symmetry"));
PyObject* fick_fn(PyObject*, const Slots<3>& s) {
  const auto fes = s.as<Shared<FiniteElementSpace>>(0);
  const std::string species = s.as<std::string>(1);
  // Slot 2 here, against slot 1 in heat_conduction_fn, because the species comes before it.
  const MaterialSymmetry symmetry = s.has(2) ? s.read(2, &parse_symmetry) : MaterialSymmetry::Isotropic;
  // The builder takes the symmetry before the species, the reverse of the Python order.
  return new_instance(model_per_subspace(*fes, [&](const SubSpaceHandle& sp) { return fick(sp, symmetry, species); }));
}

constexpr auto kRadiation = describe("radiation", nullptr, "fespace", "target");
// Like flux_fn, but without a row name: the rows involved are fixed, the "T"/"q" of the target.
PyObject* radiation_fn(PyObject*, const Slots<2>& s) {
  const auto fes = s.as<Shared<FiniteElementSpace>>(0);
  const auto target = s.as<Shared<Model>>(1);
  return new_instance(model_per_subspace(*fes, [&](const SubSpaceHandle& sp) { return radiation(sp, *target); }));
}

constexpr auto kBoundaryTransfer = describe("boundary_transfer", nullptr, "fespace", "target", "components");
PyObject* boundary_transfer_fn(PyObject*, const Slots<3>& s) {
  const auto fes = s.as<Shared<FiniteElementSpace>>(0);
  const auto target = s.as<Shared<Model>>(1);
  // The pairs are converted once and shared by all the sub-spaces, so a malformed pair fails
  // before any sub-model exists.
  const std::vector<TransferPair> pairs = s.read(2, &transfer_pairs);
  return new_instance(
      model_per_subspace(*fes, [&](const SubSpaceHandle& sp) { return boundary_transfer(sp, *target, pairs); }));
}

// The signature shows "..." for the tolerance, so the actual default stands only where
// interface_transfer_fn reads slot 4. A change of default is made there.
constexpr auto kInterfaceTransfer =
    describe("interface_transfer", nullptr, "side_a", "side_b", "target", "components", opt("tol", "..."));
// The one builder here that does not go through model_per_subspace: each sub-model needs a
// sub-space from both sides, so both spaces are handed over whole and the pairing by index is done
// by interface_transfer_model.
PyObject* interface_transfer_fn(PyObject*, const Slots<5>& s) {
  const auto a = s.as<Shared<FiniteElementSpace>>(0);
  const auto b = s.as<Shared<FiniteElementSpace>>(1);
  const auto target = s.as<Shared<Model>>(2);
  const std::vector<TransferPair> pairs = s.read(3, &transfer_pairs);
  // An absolute 1e-9 applies when the argument is not passed. Being a distance in the unit of the
  // coordinates, it may need to be given for a mesh in very large or very small units.
  const double tol = s.passed(4) ? s.as<double>(4) : 1e-9;
  return new_instance(interface_transfer_model(*a, *b, *target, pairs, tol));
}

const FunctionRegistrar heat_registrar(function_def<&heat_conduction_fn, kHeat>(
    "Heat conduction over every sub-space of `fespace` (temperature \"T\", heat-flow row \"q\"); "
    "`symmetry` \"isotropic\" (default), \"orthotropic\" or \"anisotropic\"."), "model");
// The end moments quoted below, with numbers: a uniform w = 12 over a cell of length L = 2 gives
// 12*2**2/12 = 4, so plus 4 at one end and minus 4 at the other. The rows listed per dimension are
// an agreement with the beam models, so renaming a row there means changing this text too.
const FunctionRegistrar flux_registrar(function_def<&flux_fn, kFlux>(
    "A distributed load \"phi_<dual>\" over every sub-space of `fespace`, poured into the row `dual` of "
    "`target`: the consistent nodal loads, the integral of phi times each shape function. The density is per "
    "unit true measure of the cells (the length of a segment whatever its direction, an area, a volume), over "
    "the full ring in the axisymmetric frame.\n\n"
    "Over a beam's own sub-space (HERMITE3 for an Euler-Bernoulli beam, MODEL_EMBEDDED SEG2 cells for a "
    "Timoshenko one), a load on a row of the beam of its dimension (\"f_w\", \"m_theta\" in 1-D; \"f_x\", "
    "\"f_y\", \"m_z\" in 2-D; \"f_x\", \"f_y\", \"f_z\", \"m_x\", \"m_y\", \"m_z\" in 3-D) is the "
    "beam's consistent load, on all its rows: a force across each cell works through the beam's deflection "
    "functions, with end moments (plus and minus w*L**2/12 for a uniform w), a moment across it through its "
    "rotation functions (on an Euler-Bernoulli beam the derivatives of the deflection ones: minus and plus m on "
    "the transverse rows for a uniform m, nothing on the moment rows), and a force along the cell or a moment "
    "about it through the linear functions. A Timoshenko beam's functions depend on its shear ratio "
    "Phi = 12*E*I/(G*A_s*L**2), so its loads also read \"E\", \"I\", \"G\", \"A_s\" (\"E\", \"I_y\", "
    "\"I_z\", \"G\", \"A_sy\", \"A_sz\" in 3-D) at the first Gauss point of each cell, as the beam does, on "
    "the load's space (over the beam's own space, the beam's zone). The "
    "density is the polynomial through its Gauss-point values, integrated exactly, so both beams have exact nodal "
    "deflections and rotations under a uniform or linear load on any mesh. `target` must declare every row of "
    "that beam. Over a LAGRANGE1 sub-space a load stays on the row `dual` alone, with the linear functions."), "model");
const FunctionRegistrar fick_registrar(function_def<&fick_fn, kFick>(
    "Fick diffusion of `species` over every sub-space of `fespace` (concentration \"c_<species>\", mass-flow row "
    "\"j_<species>\"); `symmetry` \"isotropic\" (default), \"orthotropic\" or \"anisotropic\". Material \"D_<species>\" "
    "(or its oriented forms, axes \"V1X\" ... bare), storage \"poro\" for the mass matrix."), "model");
// Linearising the law at T_inf gives a film coefficient 4*sigma*emis*T_inf**3. With emis = 1 and
// T_inf = 300 this is about 6.12 per unit area and kelvin, a fair slope near T_inf only, which is
// why the text asks for Newton iterations.
const FunctionRegistrar radiation_registrar(function_def<&radiation_fn, kRadiation>(
    "Radiation to infinity, q.n = sigma*emis*(T**4 - T_inf**4), over every sub-space of the boundary space "
    "`fespace`, onto the \"T\"/\"q\" of `target`. Material \"emis\", \"T_inf\", optional \"sigma\" (default "
    "5.670374419e-8, T absolute: a negative \"T_inf\" is refused). The stiffness is the film linearised at T_inf with no ambient term, so a single "
    "linear solve radiates towards 0 K: iterate with the internal forces and the tangent (Newton).\n\n"
    "Its behaviour reads T at the Gauss points of `fespace`: build the input of `integrate_behavior` and "
    "`tangent` as `gradient(T, body space) | interp_to_gauss(T, fespace)` when the target is a heat_conduction "
    "(which reads the gradient). `tangent` covers the radiation alone: take the conduction, the convection and "
    "the constraints from `stiffness`, as in `stiffness(heat | constraints, materials) + tangent(rad, materials, "
    "inputs)`. examples/radiating_fin.py is such a Newton loop."), "model");
// Both material names carry the primal name, so each pair has its own coefficients: ("T", "q")
// reads "h_T" and "a_ext_T".
const FunctionRegistrar boundary_transfer_registrar(function_def<&boundary_transfer_fn, kBoundaryTransfer>(
    "Film exchange with an ambient value over every sub-space of the boundary space `fespace`: for each "
    "(primal, dual) pair of `components` assembled by `target`, h*integral(N_a N_b) in the stiffness and "
    "h*a_ext*integral(N_a) as external force. Material \"h_<primal>\" then \"a_ext_<primal>\"."), "model");
// With the pair ("T", "q") the material is "h_T" and the state "jump_T". The sign follows the
// order of the sides: for h = 10, u_a = 5 and u_b = 3 the flux is 20, and swapping the sides gives
// -20.
const FunctionRegistrar interface_transfer_registrar(function_def<&interface_transfer_fn, kInterfaceTransfer>(
    "Exchange across an interface, q.n = h*(u_a - u_b), between the facing sub-spaces of `side_a` and `side_b` "
    "(paired by index, node k of a cell facing node k within `tol`, a finite distance zero or more), for each (primal, dual) pair of `components` "
    "assembled by `target`. Material \"h_<primal>\"; state \"jump_<primal>\"."), "model");

}  // namespace
}  // namespace pym::py
