// The constraint builders dirichlet, mpc, contact and embedded: each one sub-model over a target
// model's variables.
#include "models/builders.hpp"
#include "models/contact.hpp"
#include "models/dirichlet.hpp"
#include "models/embedded.hpp"
#include "models/mpc.hpp"
#include "py/binding/convert.hpp"
#include "py/classes.hpp"
#include "py/model.hpp"

namespace pym::py {
namespace {

// The order of the names sets the slot numbers that dirichlet_fn reads, and opt marks the only one
// a caller may leave out.
constexpr auto kDirichlet =
    describe("dirichlet", nullptr, "target", "variable", "imposed_mesh", "multiplier_mesh", opt("sense"));
PyObject* dirichlet_fn(PyObject*, const Slots<5>& s) {
  const auto target = s.as<Shared<Model>>(0);
  const std::string variable = s.as<std::string>(1);
  const auto imposed = s.as<Shared<Mesh>>(2);
  const auto multipliers = s.as<Shared<Mesh>>(3);
  const std::optional<std::string> word = s.optional<std::string>(4);
  // A missing word is passed on as an empty optional, so the default sense is decided in
  // parse_relation_sense, for dirichlet and mpc alike.
  const RelationSense sense = parse_relation_sense(word);
  // The constraint is a single sub-model, and model_single wraps it so that Python receives a
  // Model, as from the per-sub-space builders.
  return new_instance(model_single(dirichlet(*target, variable, *imposed, *multipliers, sense)));
}

// One (Mesh, variable, coefficient) entry of `terms`.
struct TermArg {
  // The entry holds a Mesh by value, so it does not depend on the Python tuple it was read from.
  Mesh mesh;
  std::string variable;
  double coefficient = 0.0;
};

// A Python string is itself iterable, so without this first test "u_x" would be walked letter by
// letter and the error would concern its first character instead of the argument.
std::vector<TermArg> term_args(PyObject* o) {
  if (PyUnicode_Check(o)) not_an_instance(o, "sequence");
  std::vector<TermArg> terms;
  for_each_item(o, [&](PyObject* item, std::size_t) {
    // Only a tuple passes, because the PyTuple calls below require one; a list with the same three
    // values is refused.
    if (!PyTuple_Check(item)) not_an_instance(item, "tuple");
    const Py_ssize_t n = PyTuple_Size(item);
    // The length is checked before any item is read, since PyTuple_GetItem returns null for an
    // index out of range.
    if (n != 3) type_error("expected tuple of length 3, but got tuple of length " + std::to_string(n));
    Mesh mesh = *From<Shared<Mesh>>::convert(PyTuple_GetItem(item, 0));
    // PyTuple_GetItem returns borrowed references, so nothing is released here. The braces
    // evaluate left to right, so the variable is converted before the coefficient.
    terms.push_back({std::move(mesh), to_text(PyTuple_GetItem(item, 1)), to_float(PyTuple_GetItem(item, 2))});
  });
  return terms;
}

constexpr auto kMpc = describe("mpc", nullptr, "target", "terms", "multiplier_mesh", opt("sense"));
PyObject* mpc_fn(PyObject*, const Slots<4>& s) {
  const auto target = s.as<Shared<Model>>(0);
  const std::vector<TermArg> args = s.read(1, &term_args);
  const auto multipliers = s.as<Shared<Mesh>>(2);
  const std::optional<std::string> word = s.optional<std::string>(3);
  std::vector<MpcTerm> terms;
  // The Python values have all been converted by now, and this second pass resolves each term
  // against the target. To tie u_x of mesh A to u_x of mesh B, pass (A, "u_x", 1.0) and (B, "u_x",
  // -1.0); with three nodes in each mesh this makes three relations and needs three multiplier
  // nodes.
  for (const TermArg& t : args) terms.push_back(mpc_term(*target, t.mesh, t.variable, t.coefficient));
  const RelationSense sense = parse_relation_sense(word);
  return new_instance(model_single(mpc(std::move(terms), *multipliers, sense)));
}

// There is no "sense" argument, because contact is one-sided by nature.
constexpr auto kContact = describe("contact", nullptr, "target", "slave", "master", "variables");
PyObject* contact_fn(PyObject*, const Slots<4>& s) {
  const auto target = s.as<Shared<Model>>(0);
  const auto slave = s.as<Shared<Mesh>>(1);
  const auto master = s.as<Shared<Mesh>>(2);
  // The order matters: the first name is the displacement along the first axis, so swapping two
  // names would pair normal components with the wrong unknowns.
  const std::vector<std::string> variables = s.read(3, &to_text_list);
  return new_instance(model_single(contact(*target, *slave, *master, variables)));
}

constexpr auto kEmbedded = describe("embedded", nullptr, "target", "immersed", "host", "variables", opt("tol"));
PyObject* embedded_fn(PyObject*, const Slots<5>& s) {
  const auto target = s.as<Shared<Model>>(0);
  const auto immersed = s.as<Shared<Mesh>>(1);
  const auto host = s.as<Shared<Mesh>>(2);
  const std::vector<std::string> variables = s.read(3, &to_text_list);
  // This default is repeated in the docstring of the registrar below, so change both together.
  const double tol = s.optional<double>(4).value_or(1e-6);
  return new_instance(model_single(embedded(*target, *immersed, *host, variables, tol)));
}

const FunctionRegistrar dirichlet_registrar(function_def<&dirichlet_fn, kDirichlet>(
    "Impose `variable` of `target` at the nodes of `imposed_mesh` through Lagrange multipliers on the nodes "
    "of `multiplier_mesh` (paired by position); `sense` \"=\" (default), \">=\" or \"<=\".\n\n"
    "The imposed values go in the right-hand side as \"imposed_<variable>\" on the multiplier nodes (0 "
    "where absent). The solution holds \"lambda_<variable>\" there: the force (or flux) the body passes "
    "to the support at the paired node, so the support's reaction on the body is its negative. A bar "
    "held at x = 0 and pulled by f_x = F at its end gives lambda_u_x = F at the held node (the support "
    "pushes back with \u2212F); sum lambda over a clamp's nodes for the resultant."), "model");
const FunctionRegistrar mpc_registrar(function_def<&mpc_fn, kMpc>(
    "Tie unknowns of `target` by linear relations: relation r reads Σ coefficient·u(node r of the term's mesh, "
    "variable) (sense) g_r, one (Mesh, variable, coefficient) tuple per term, with one multiplier node per "
    "relation in `multiplier_mesh` (\"lambda_mpc\", right-hand side \"mpc_rhs\"); `sense` \"=\" (default), "
    "\">=\" or \"<=\"."), "model");
// For a segment from (1, 0) to (0, 0), the direction (-1, 0) turned clockwise gives the normal (0,
// 1). A slave node 0.2 above a fixed master then has the relation u_y ≥ -0.2: it may descend by
// 0.2 before the multiplier acts.
const FunctionRegistrar contact_registrar(function_def<&contact_fn, kContact>(
    "Keep the nodes of `slave` off the oriented surface `master` (segments in 2-D, surface cells in 3-D, "
    "normals toward the slave body): one relation \"lambda_contact\" \u2265 per distinct slave node, paired "
    "once with its nearest facet; `variables` names the displacement of every axis, in order. Solve with "
    "`solve_unilateral`, the load holding `Model.contact_gaps()`.\n\n"
    "The slave side of a SEG2 a\u2192b is on its right: its normal is the direction a\u2192b turned by "
    "\u221290\u00b0 (clockwise), so a segment run from right to left faces up. A 3-D facet faces the side "
    "from which its nodes turn counter-clockwise (right-hand rule). A master whose every slave node lies "
    "behind it (given in the reverse node order) is refused; so is one whose slave nodes lie on it (zero gap) "
    "where the cells of `slave` tell that the body is behind it. Slave points, or slave facets lying in the "
    "master, tell no side: a reversed master under them is taken, and then lets them through while it keeps "
    "them from lifting off.\n\n"
    "The master's nodes are unknowns of `target` like the slave's: they must belong to a body of the model "
    "that is held, or be held themselves (a rigid foundation: a `dirichlet` on each of its nodes for every "
    "component). Left free, the solve fails with a pivot missing at a master node.\n\n"
    "Sign: `lambda_contact` is the multiplier of the relation n\u00b7(u_slave \u2212 u_master) \u2265 \u2212gap (the initial gap, as `Model.contact_gaps()` "
    "loads it); it is "
    "\u2264 0 where the contact presses (the force on the slave node is \u2212lambda_contact along n) and 0 where "
    "the node is released, so a body pressed onto the master by a total load P along \u2212n has "
    "\u03a3 lambda_contact = \u2212P."), "model");
// At the middle of a two-node host cell with linear interpolation, the immersed node follows half
// of each end's displacement.
const FunctionRegistrar embedded_registrar(function_def<&embedded_fn, kEmbedded>(
    "Tie each distinct node of `immersed` to the interpolation of `variables` over the cell of `host` that "
    "holds it (located within `tol`, 1e-6 by default), through multipliers \"lambda_<v>\" on fresh nodes."), "model");

}  // namespace
}  // namespace pym::py
