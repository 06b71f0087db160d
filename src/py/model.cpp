// The Python classes SubModel (one physics instance, seen through its shared handle) and Model
// (an ordered list of them), and the model operations: material fields, behaviour integration and
// the assembled matrices (stiffness, mass, geometric, tangent). The builders are in py/models/.
#include "py/model.hpp"

#include "dump/model.hpp"
#include "models/material_field.hpp"
#include "models/queries.hpp"
#include "analysis/assemble.hpp"
#include "base/cancel_poll.hpp"
#include "py/aggregate.hpp"
#include "py/binding/errors.hpp"
#include "py/classes.hpp"
#include "py/element_field.hpp"
#include "py/matrix.hpp"
#include "py/options.hpp"
#include "py/text.hpp"

namespace pym::py {
namespace {

using Sub = SubModelHandle;

// These names tie the descriptors and the ClassBlocks below to their class. Several blocks may
// name the same class, which is how the members are split by subject.
constexpr const char* kSubClass = "SubModel";
constexpr const char* kClass = "Model";

// Builds a Python list of str, in the order of the vector.
PyObject* text_list(const std::vector<std::string>& v) {
  return list_of(v, [](const std::string& s) { return from_text(s); });
}

// ==== SubModel ====

PyObject* sm_physics(PyObject* self) {
  // The read access is kept in a local until the list is built, because `p` is obtained from the
  // record behind it.
  const auto sub = Shared<Sub>(self)->read();
  const auto p = sub->record().physics();
  return list_of(std::vector<PhysicsCategory>(p.begin(), p.end()),
                 [](PhysicsCategory c) { return from_text(physics_category_word(c)); });
}
// The handle and the read access are temporaries, which C++ keeps alive to the end of the full
// expression, so the names are still reachable while text_list copies them into Python strings.
// The same holds for the next getter.
PyObject* sm_dual_vars(PyObject* self) { return text_list(Shared<Sub>(self)->read()->record().dual_vars()); }
PyObject* sm_primal_vars(PyObject* self) { return text_list(Shared<Sub>(self)->read()->record().primal_vars()); }
PyObject* sm_has_behavior(PyObject* self) {
  // Only the presence of a behaviour is tested; the behaviour itself is not run or handed out.
  return from_bool(Shared<Sub>(self)->read()->record().behavior() != nullptr);
}
PyObject* sm_material_components(PyObject* self) {
  const auto sub = Shared<Sub>(self)->read();
  const Domain* d = sub->record().domain();
  // A sub-model without a domain gives `None`, so Python code can tell it from a domain whose list
  // of components is empty.
  if (!d) return none();
  return text_list(d->material_components());
}

PyObject* sm_fespace(PyObject* self) {
  // The space is declared outside the block so that it outlives the read access. The block takes
  // the handle out of the domain and then lets go of the sub-model, before new_instance creates
  // the Python object.
  SubSpaceHandle space;
  {
    const auto sub = Shared<Sub>(self)->read();
    const Domain* d = sub->record().domain();
    if (!d) return none();
    space = d->fespace();
  }
  return new_instance(std::move(space));
}
PyObject* sm_multiplier_mesh(PyObject* self) {
  // The mesh is built in a statement of its own, so the read access ends before the Python object
  // is created.
  Mesh mesh = model::multiplier_mesh(*Shared<Sub>(self)->read());
  return new_instance(std::move(mesh));
}

// No constructor is given here, in contrast to the declaration of Model; instances come from
// indexing a model.
const ClassDeclaration<Sub> sub_declaration(
    "One physics instance of a `Model`, reached by indexing (`model[i]`); never constructed directly.");

// One function covers the four pairings of `|`: two sub-models, two models, and a model with a
// sub-model on either side. Both classes install it in their Py_nb_or slot, and Python calls that
// slot with the operands in written order whichever class supplied it, so the order of the
// sub-models can follow the expression.
constexpr auto model_or =
    &compose<Model, Sub, &SubModel::union_of, &Model::union_of, &Model::union_with_sub, &Model::sub_union>;

const ClassBlock sub_members(
    kSubClass,
    {
        noarg_def<&sm_physics>("physics", "The physics nature tags of this sub-model."),
        noarg_def<&sm_dual_vars>("dual_vars", "Dual (row) variable names."),
        noarg_def<&sm_primal_vars>("primal_vars", "Primal (column) variable names."),
        noarg_def<&sm_has_behavior>("has_behavior", "Whether the physics integrates a constitutive behaviour."),
        noarg_def<&sm_material_components>("material_components",
                                           "The material components the physics requires, or `None`."),
        noarg_def<&sm_fespace>("fespace", "The sub-model's finite-element sub-space, or `None`."),
        noarg_def<&sm_multiplier_mesh>("multiplier_mesh", "The multiplier nodes of a constraint (else empty)."),
        dump_def<Sub, &sub_model_dump_text>(),
    },
    {}, slot_list({{slot<Py_nb_or, model_or>()}, text_slots<Sub, &sub_model_repr, &sub_model_str>()}));

// ==== Model ====

constexpr auto kNew = describe("Model", nullptr);

// Building from the `type` received, not from a fixed class, lets a Python subclass get an
// instance of itself. The model starts empty and sub-models are joined to it with `|`.
PyObject* m_new(PyTypeObject* type, const Slots<0>&) {
  return new_instance_of(type, Model());
}

// The kind of key decides the kind of result: `model[0:1]` is a Model holding one sub-model, while
// `model[0]` is the SubModel itself.
PyObject* m_item(PyObject* self, PyObject* key) {
  Shared<Model> m(self);
  if (PySlice_Check(key)) return new_instance(m->subs_at(slice_positions(key, m->size())));
  // What is copied is the handle, so the object returned refers to the same physics instance as
  // the model does. aggregate_index turns the key into a position using the current size.
  return new_instance(Sub(m->subs()[aggregate_index(key, kClass, m->size())]));
}

constexpr auto kFilter = describe("filter", kClass, "physics");
PyObject* m_filter(PyObject* self, const Slots<1>& s) {
  Shared<Model> m(self);
  // The word is parsed into a category before the filter runs, so the filter deals with categories
  // and not with text.
  return new_instance(model::filter(*m, s.read(0, &parse_physics_category)));
}

constexpr auto kDualOf = describe("dual_of", kClass, "variable");
PyObject* m_dual_of(PyObject* self, const Slots<1>& s) {
  Shared<Model> m(self);
  // A variable without a partner comes back as an empty optional and is shown to Python as `None`,
  // not as an error.
  const auto d = model::dual_of(*m, s.as<std::string>(0));
  return d ? from_text(*d) : none();
}

PyObject* m_dual_vars(PyObject* self) { return text_list(model::dual_vars(*Shared<Model>(self))); }
PyObject* m_primal_vars(PyObject* self) { return text_list(model::primal_vars(*Shared<Model>(self))); }

// (Node, value) pairs: node ids of `coords` (any Coords while the model has no multiplier node).
std::vector<std::pair<std::uint32_t, double>> node_value_pairs(PyObject* o, const CoordsHandle& coords) {
  std::vector<std::pair<std::uint32_t, double>> pairs;
  // A str is itself a Python sequence and would be walked character by character, so it is turned
  // away first with a message about the argument as a whole.
  if (PyUnicode_Check(o)) not_an_instance(o, "sequence");
  for_each_item(o, [&](PyObject* item, std::size_t) {
    check_tuple(item, 2);
    // Only the id leaves the block below; the node handle is released before the value of the pair
    // is converted.
    std::uint32_t id = 0;
    {
      const Shared<Node> node = extract<Node>(PyTuple_GetItem(item, 0));
      // Node ids have a meaning only within their own Coords, so the match is checked before the
      // id is taken. Without it, a node from another mesh could be mistaken for the one with the
      // same number here.
      check_coords_match(coords, node->coords());
      id = node->id();
    }
    pairs.emplace_back(id, to_float(PyTuple_GetItem(item, 1)));
  });
  return pairs;
}

// The counterpart of node_value_pairs for relations named by position: no Node is extracted, so
// there are no Coords to compare. Pairs keep their order, and repeated indices are passed on as
// they come.
std::vector<std::pair<std::size_t, double>> index_value_pairs(PyObject* o) {
  std::vector<std::pair<std::size_t, double>> pairs;
  if (PyUnicode_Check(o)) not_an_instance(o, "sequence");
  for_each_item(o, [&](PyObject* item, std::size_t) {
    check_tuple(item, 2);
    // Conversion goes through an unsigned 64-bit integer before the cast to std::size_t.
    const std::uint64_t index = to_uint64(PyTuple_GetItem(item, 0));
    pairs.emplace_back(static_cast<std::size_t>(index), to_float(PyTuple_GetItem(item, 1)));
  });
  return pairs;
}

constexpr auto kConstraintRhs = describe("constraint_rhs", kClass, "imposed");
PyObject* m_constraint_rhs(PyObject* self, const Slots<1>& s) {
  Shared<Model> m(self);
  // The multiplier mesh is needed before the pairs are read, because it supplies the Coords that
  // the nodes are compared with.
  const Mesh mults = model::multiplier_mesh(*m);
  // `coords()` is asked for only when the mesh has something in it. For an empty one a default
  // handle is used, which is how node_value_pairs is told that there is nothing to compare with.
  const CoordsHandle coords = mults.size() ? mults.coords() : CoordsHandle();
  const auto pairs = s.read(0, [&](PyObject* o) { return node_value_pairs(o, coords); });
  return new_instance(model::constraint_rhs(*m, pairs));
}

constexpr auto kConstraintRhsByIndex = describe("constraint_rhs_by_index", kClass, "imposed");
PyObject* m_constraint_rhs_by_index(PyObject* self, const Slots<1>& s) {
  Shared<Model> m(self);
  // No multiplier mesh is needed on this path, since positions do not depend on the Coords.
  const auto pairs = s.read(0, &index_value_pairs);
  return new_instance(model::constraint_rhs_by_index(*m, pairs));
}

PyObject* m_contact_gaps(PyObject* self) { return new_instance(model::contact_gaps(*Shared<Model>(self))); }

// The result of the query is wrapped in a FiniteElementSpace, the class that Python sees.
PyObject* m_fespace(PyObject* self) { return new_instance(FiniteElementSpace(model::fespace(*Shared<Model>(self)))); }
PyObject* m_multiplier_mesh(PyObject* self) { return new_instance(model::multiplier_mesh(*Shared<Model>(self))); }

const ClassDeclaration<Model> declaration(
    constructor<&m_new, kNew>(),
    "An ordered list of physics sub-models (`SubModel`), composed with `|`.\n\n"
    "Build sub-models with `heat_conduction`, `dirichlet`, `flux`, …, give them a\n"
    "material field (`material_field`) and assemble with `stiffness` or `mass`.");

// The methods common to ordered lists of parts come from a shared template; the block below adds
// those specific to models.
const ClassBlock aggregate_members(kClass, aggregate_methods<Model, Sub>());

const ClassBlock members(
    kClass,
    {
        method_def<&m_filter, kFilter>("A new model of the sub-models carrying the physics tag."),
        method_def<&m_dual_of, kDualOf>("The dual variable paired with `variable`, or `None`."),
        noarg_def<&m_dual_vars>("dual_vars", "Distinct dual variable names, in model order."),
        noarg_def<&m_primal_vars>("primal_vars", "Distinct primal variable names, in model order."),
        noarg_def<&m_fespace>("fespace", "The behaviour spaces of the sub-models, in order."),
        noarg_def<&m_multiplier_mesh>("multiplier_mesh", "The multiplier nodes of the constraints."),
        method_def<&m_constraint_rhs, kConstraintRhs>(
            "The load of the single constraint: `imposed` (Node, value) pairs put each value in the "
            "imposed-value slot of the relation its node keys, at that relation's multiplier node; 0 elsewhere."),
        method_def<&m_constraint_rhs_by_index, kConstraintRhsByIndex>(
            "The load of the single constraint from (relation index, value) pairs; 0 elsewhere."),
        noarg_def<&m_contact_gaps>(
            "contact_gaps",
            "The load of the single contact: minus each slave's initial gap in \"contact_gap\" at its multiplier "
            "node, so that the relations read g\u2080 + C\u00b7u \u2265 0."),
        dump_def<Model, &model_dump_text>(),
    },
    {},
    slot_list({item_slots<&m_item>(), {slot<Py_mp_length, &aggregate_len<Model>>(), slot<Py_nb_or, model_or>()},
               text_slots<Model, &model_repr, &model_str>()}));

// (component, value) pairs: a sequence (not a str) of 2-tuples of a str and a number.
std::vector<MaterialPair> material_pairs(PyObject* o) {
  // Same guard as for the other pair lists: a str would otherwise be read as a sequence of
  // one-letter items.
  if (PyUnicode_Check(o)) not_an_instance(o, "sequence");
  std::vector<MaterialPair> pairs;
  for_each_item(o, [&](PyObject* item, std::size_t) {
    // Type and length are tested separately so that each has its own message. The item `("E", 1.0,
    // 2)` is a tuple, passes the first test and then fails with "expected tuple of length 2, but
    // got tuple of length 3".
    if (!PyTuple_Check(item)) not_an_instance(item, "tuple");
    const Py_ssize_t n = PyTuple_Size(item);
    if (n != 2) type_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
    // Pairs are appended in the order given, duplicates included. That order has to be kept,
    // because a name given twice takes its first value.
    pairs.emplace_back(to_text(PyTuple_GetItem(item, 0)), to_float(PyTuple_GetItem(item, 1)));
  });
  return pairs;
}

std::vector<std::vector<MaterialPair>> material_pair_lists(PyObject* o) {
  if (PyUnicode_Check(o)) not_an_instance(o, "sequence");
  std::vector<std::vector<MaterialPair>> lists;
  // Each inner list is added even when it is empty, which keeps positions in step with the
  // sub-models: `[[("E", 1.0)], []]` gives two lists, and the empty second one marks the second
  // sub-model as skipped.
  for_each_item(o, [&](PyObject* item, std::size_t) { lists.push_back(material_pairs(item)); });
  return lists;
}

// The material-field and behaviour cores, shared by the module functions and the methods; slot
// `first` holds the first argument after the model or sub-model.
template <std::size_t N>
PyObject* material_field_impl(const Model& m, const Slots<N>& s, std::size_t first) {
  // With `first` = 1 the model sits in slot 0, as in the module function; with `first` = 0 the
  // pairs come first, as in the method.
  const std::vector<MaterialPair> pairs = s.read(first, &material_pairs);
  return new_instance(material_field(m, pairs));
}

template <std::size_t N>
PyObject* sub_material_field_impl(const Sub& sub, const Slots<N>& s, std::size_t first) {
  const std::vector<MaterialPair> pairs = s.read(first, &material_pairs);
  // The read access is a temporary that lasts through the call, so the record stays readable while
  // the zone is filled. The zone is then moved into a handle of its own, making the result
  // independent of this local.
  SubElementField zone = material_field(*sub.read(), pairs);
  return new_instance(SubElementFieldHandle::make(std::move(zone)));
}

template <std::size_t N>
PyObject* material_field_per_sub_model_impl(const Model& m, const Slots<N>& s, std::size_t first) {
  const auto lists = s.read(first, &material_pair_lists);
  // The callee receives the list of sub-model handles and not the model, as it matches them with
  // the pair lists by position.
  return new_instance(material_field_per_sub_model(m.subs(), lists));
}

// Reads four consecutive slots from `first`: deformation, materials, prev, dt. The last index is
// therefore 3 for the method (N = 4, `first` = 0) and 4 for the function (N = 5, `first` = 1), so
// N must equal `first` + 4.
template <std::size_t N>
PyObject* integrate_behavior_impl(const Model& m, const Slots<N>& s, std::size_t first) {
  const auto deformation = s.template as<Shared<ElementField>>(first);
  const auto materials = s.template as<Shared<ElementField>>(first + 1);
  // The handle is declared at function level because a raw pointer to its field is passed below;
  // it has to stay alive until the integration is over.
  std::optional<Shared<ElementField>> prev;
  if (s.has(first + 2)) prev.emplace(s.template as<Shared<ElementField>>(first + 2));
  // An omitted `dt` is passed on as absent and not as zero, so the model can tell the two apart.
  const std::optional<double> dt = s.template optional<double>(first + 3);
  // Ctrl-C stops the per-cell loops of the integration.
  const CancelCheck cancel = interpreter_cancel_check();
  // The lambda is called on the spot to bound the life of the CancelScope: polling is active
  // during the integration and has ended by the time the Python result is built.
  auto zones = [&] {
    const CancelScope polled(cancel);
    // The parameter order differs from the Python one: the previous state goes before the
    // materials here, though Python lists the materials first. A null pointer stands for a first
    // step without previous state.
    return m.integrate_behavior(*deformation, prev ? &**prev : nullptr, *materials, dt);
  }();
  return new_instance(ElementField::from_subs(std::move(zones)));
}

// These two adapters give one core both calling forms. Here the receiver is an ordinary argument
// in slot 0, so the core starts reading at 1; the module object passed by Python is unused.
template <auto Impl, class Receiver, std::size_t N>
PyObject* on_first_argument(PyObject*, const Slots<N>& s) {
  const auto r = s.template as<Shared<Receiver>>(0);
  return Impl(*r, s, 1);
}
// In the method form the receiver is `self` and takes no slot, so the core starts at 0 and N is
// one less than in the function form.
template <auto Impl, class Receiver, std::size_t N>
PyObject* on_self(PyObject* self, const Slots<N>& s) {
  Shared<Receiver> r(self);
  return Impl(*r, s, 0);
}

// The second argument of describe is null for a module function and the class name for a method. A
// method leaves its receiver out of the parameter list, which is why the descriptors below are one
// name shorter than their counterparts here.
constexpr auto kMaterial = describe("material_field", nullptr, "model", "components_and_values");
constexpr auto kSubMaterial = describe("sub_material_field", nullptr, "sub_model", "components_and_values");
constexpr auto kPerSubModel =
    describe("material_field_per_sub_model", nullptr, "model", "components_and_values_per_sub_model");
constexpr auto kIntegrate =
    describe("integrate_behavior", nullptr, "model", "deformation", "materials", opt("prev"), opt("dt"));
constexpr auto kMaterialMethod = describe("material_field", kClass, "components_and_values");
constexpr auto kSubMaterialMethod = describe("material_field", kSubClass, "components_and_values");
constexpr auto kPerSubModelMethod =
    describe("material_field_per_sub_model", kClass, "components_and_values_per_sub_model");
constexpr auto kIntegrateMethod =
    describe("integrate_behavior", kClass, "deformation", "materials", opt("prev"), opt("dt"));

// What a material zone keeps, shared by the three builders' docstrings.
#define PYM_MATERIAL_KEPT \
  "Each zone keeps only the components its sub-model reads: the required ones (a missing one is " \
  "refused, naming it) and the optional ones given; any other pair is dropped without a word, so a " \
  "misspelt optional name (`h` for Drucker\u2013Prager's `H`) leaves that parameter at its default. " \
  "A name given twice keeps its first value: appending (\"V1X\", 0.0) to a list that already holds " \
  "\"V1X\" changes nothing, so replace the pair instead. " \
  "`.components()` of the result shows what was kept."

// The shared passage is a macro because adjacent string literals are joined at compile time, which
// would not work with a `const char*` constant. Each text is used by both the function and the
// method, so it must read well for either.
constexpr const char* kMaterialDoc =
    "A material `ElementField` applying the same uniform `(component, value)` pairs to every sub-model that "
    "needs material; sub-models that need none (Dirichlet, …) are skipped. " PYM_MATERIAL_KEPT ".";
constexpr const char* kSubMaterialDoc =
    "A fresh `SubElementField` on the sub-model's sub-space holding the given uniform value per declared "
    "component; fails for a physics that needs no material. " PYM_MATERIAL_KEPT ".";
constexpr const char* kPerSubModelDoc =
    "A material `ElementField` in which each sub-model gets its own pairs; the outer list length must equal "
    "the number of sub-models, and an empty inner list skips its sub-model. A list that is refused (a "
    "missing component, a sub-model that needs no material) is named by its position and physics: "
    "\"\u2026 \u2014 in sub-model 2 (Bernoulli)\". " PYM_MATERIAL_KEPT ".";
#undef PYM_MATERIAL_KEPT
// Shared by `integrate_behavior` and Model.integrate_behavior, whose arguments after the model are
// the same.
constexpr const char* kIntegrateDoc =
    "Integrate the constitutive laws of the model over one step: the state at its end of every "
    "behaviour-bearing sub-model, from the end-of-step `deformation`, the `materials`, the previous state "
    "`prev` (`None` on the first step) and the increment `dt`.\n\n"
    "`deformation` holds one zone per behaviour on that behaviour's own space, composed with |: "
    "`deformation(u, fes)` for a solid, `gradient(T, fes)` for heat_conduction, `interp_to_gauss(T, "
    "boundary fes)` for radiation (so `gradient(T, body) | interp_to_gauss(T, boundary)` for a heat model "
    "with radiation). A behaviour without its zone is refused, naming the sub-model and the components it "
    "expects. examples/radiating_fin.py shows the Newton loop.\n\n"
    "A plane-strain solid reads an `eps_zz` that `deformation` carries as the out-of-plane strain the "
    "point is held at (0 without one): `deformation(u, fes) − thermal_strain(…)` gives −α·ΔT there, so "
    "a heated clamped block takes σ = −EαΔT/(1 − 2ν), and the plastic laws return with that σ_zz. "
    "Plane stress leaves the out-of-plane strain free and does not read it.";

// The number given to the core and to on_self must be the same, and must match the parameters in
// the descriptor, optional ones counted: 1 for the pairs, 4 for the integration.
const ClassBlock material_members(
    kClass, {
                method_def<&on_self<&material_field_impl<1>, Model, 1>, kMaterialMethod>(kMaterialDoc),
                method_def<&on_self<&material_field_per_sub_model_impl<1>, Model, 1>, kPerSubModelMethod>(
                    kPerSubModelDoc),
                method_def<&on_self<&integrate_behavior_impl<4>, Model, 4>, kIntegrateMethod>(kIntegrateDoc),
            });
// The method is called material_field on a sub-model too, while the module function needs the
// separate name sub_material_field.
const ClassBlock sub_material_members(
    kSubClass, {method_def<&on_self<&sub_material_field_impl<1>, Sub, 1>, kSubMaterialMethod>(kSubMaterialDoc)});

// The assembling cores, shared by the module functions and the Model methods: slot `first` holds
// the materials, then the inputs of the kind.
template <BlockKind Kind, std::size_t N>
PyObject* assemble_impl(const Model& model, const Slots<N>& s, std::size_t first) {
  const auto materials = s.template as<Shared<ElementField>>(first);
  AssemblyInputs inputs;
  // These optionals own the handles, while `inputs` holds plain pointers into them. Declaring them
  // inside the branches would leave the pointers dangling by the time the matrix is assembled.
  std::optional<Shared<ElementField>> stress, deformation, prev;
  // The branch is dropped at compile time for other kinds. The method form of stiffness has a
  // single slot, so a read at `first` + 1 would go past its end.
  if constexpr (Kind == BlockKind::Geometric) {
    stress.emplace(s.template as<Shared<ElementField>>(first + 1));
    inputs.stress = &**stress;
  }
  // With `first` = 0 the tangent uses slots 0 to 3, and with `first` = 1 slots 1 to 4, which gives
  // the sizes 4 and 5 used in the registrations below.
  if constexpr (Kind == BlockKind::Tangent) {
    deformation.emplace(s.template as<Shared<ElementField>>(first + 1));
    inputs.deformation = &**deformation;
    // Without a previous state the pointer is left as AssemblyInputs sets it up, and the tangent
    // is then taken from the rest state of each behaviour.
    if (s.has(first + 2)) {
      prev.emplace(s.template as<Shared<ElementField>>(first + 2));
      inputs.previous_state = &**prev;
    }
    inputs.dt = s.template optional<double>(first + 3);
  }
  // Ctrl-C stops the per-cell loops of the assembly.
  const CancelCheck cancel = interpreter_cancel_check();
  // Same pattern as in integrate_behavior_impl: the scope covers the assembly alone and ends
  // before the matrix is moved into its Python object.
  Matrix matrix = [&] {
    const CancelScope polled(cancel);
    // From here on `Kind` is an ordinary argument, so a single assembler handles the four kinds.
    return assemble_model_matrix(model, *materials, Kind, inputs);
  }();
  return new_instance(std::move(matrix));
}

// Module-function form: the model is slot 0 and its handle is held until the matrix has been
// built.
template <BlockKind Kind, std::size_t N>
PyObject* assemble_fn(PyObject*, const Slots<N>& s) {
  const auto m = s.template as<Shared<Model>>(0);
  return assemble_impl<Kind>(*m, s, 1);
}

// Method form: the model is `self`, so the materials are in slot 0.
template <BlockKind Kind, std::size_t N>
PyObject* assemble_method(PyObject* self, const Slots<N>& s) {
  Shared<Model> m(self);
  return assemble_impl<Kind>(*m, s, 0);
}

// The functions and the methods have different names, `stiffness` against `stiffness_matrix`, so
// renaming one form does not touch the other.
constexpr auto kStiffness = describe("stiffness", nullptr, "model", "materials");
constexpr auto kMass = describe("mass", nullptr, "model", "materials");
constexpr auto kGeometric = describe("geometric", nullptr, "model", "materials", "stress");
constexpr auto kTangent = describe("tangent", nullptr, "model", "materials", "deformation", opt("prev"), opt("dt"));
constexpr auto kStiffnessMatrix = describe("stiffness_matrix", kClass, "materials");
constexpr auto kMassMatrix = describe("mass_matrix", kClass, "materials");
constexpr auto kGeometricMatrix = describe("geometric_matrix", kClass, "materials", "stress");
constexpr auto kTangentMatrix = describe("tangent_matrix", kClass, "materials", "deformation", opt("prev"), opt("dt"));

// The sizes count the parameters without the model: 1 for the materials alone, 2 with the stress,
// 4 with deformation, prev and dt. The registrars further down use one more for each kind.
const ClassBlock assembly_members(
    kClass,
    {
        method_def<&assemble_method<BlockKind::Stiffness, 1>, kStiffnessMatrix>(
            "The assembled stiffness matrix of this model (the same as `stiffness(model, materials)`)."),
        method_def<&assemble_method<BlockKind::Mass, 1>, kMassMatrix>(
            "The assembled mass matrix of this model (the same as `mass(model, materials)`)."),
        method_def<&assemble_method<BlockKind::Geometric, 2>, kGeometricMatrix>(
            "The assembled geometric stiffness of this model from a stress field."),
        method_def<&assemble_method<BlockKind::Tangent, 4>, kTangentMatrix>(
            "The assembled tangent of this model at `deformation`, from `prev` (or each behaviour's rest "
            "state) over the increment `dt`.\n\n"
            "Only the sub-models with a tangent contribute: elasticity, the plasticity laws (creep and "
            "viscoplasticity included) and radiation. "
            "The damage laws (mazars, damage_tc, damage_sic_sic) have no tangent: their block is empty "
            "(0\u00d70), so a Newton loop over a damaged solid takes its matrix from `stiffness_matrix` (the "
            "undamaged elastic one: the iterations converge linearly at best). The others (heat_conduction, fick, "
            "boundary_transfer, interface_transfer, the structures, the constraints) add nothing here: take "
            "them from `stiffness_matrix`. See `tangent` and examples/radiating_fin.py."),
    });

// The core is instantiated with 2 slots, model and pairs, against 1 for the method. The last
// argument, "model", differs from the "solver" given for the matrix functions below.
const FunctionRegistrar material_registrar(
    function_def<&on_first_argument<&material_field_impl<2>, Model, 2>, kMaterial>(kMaterialDoc), "model");
const FunctionRegistrar sub_material_registrar(
    function_def<&on_first_argument<&sub_material_field_impl<2>, Sub, 2>, kSubMaterial>(kSubMaterialDoc), "model");
const FunctionRegistrar per_sub_model_registrar(
    function_def<&on_first_argument<&material_field_per_sub_model_impl<2>, Model, 2>, kPerSubModel>(
        kPerSubModelDoc), "model");
// Five slots: the model, then the four that integrate_behavior_impl reads from position 1.
const FunctionRegistrar integrate_registrar(
    function_def<&on_first_argument<&integrate_behavior_impl<5>, Model, 5>, kIntegrate>(kIntegrateDoc), "model");
// Two slots, model and materials; the kind alone sets this registration apart from that of the
// mass.
const FunctionRegistrar stiffness_registrar(function_def<&assemble_fn<BlockKind::Stiffness, 2>, kStiffness>(
    "The assembled stiffness (conductivity) matrix of `model` with `materials`."), "solver");
const FunctionRegistrar mass_registrar(function_def<&assemble_fn<BlockKind::Mass, 2>, kMass>(
    "The assembled mass (capacity) matrix of `model` with `materials`."), "solver");
// The third slot is the stress field, read at `first` + 1 = 2.
const FunctionRegistrar geometric_registrar(function_def<&assemble_fn<BlockKind::Geometric, 3>, kGeometric>(
    "The assembled geometric stiffness of `model` with `materials` and the `stress` field."), "solver");
// Five slots, with prev in slot 3 and dt in slot 4. Much of this text also appears in the
// tangent_matrix method above, so a change in which laws have a tangent concerns both.
const FunctionRegistrar tangent_registrar(function_def<&assemble_fn<BlockKind::Tangent, 5>, kTangent>(
    "The assembled tangent of `model` at `deformation`, from `prev` (or each behaviour's rest state) over "
    "the increment `dt` (0.0 when absent).\n\n"
    "Only the sub-models with a tangent contribute: elasticity, the plasticity laws (creep and "
    "viscoplasticity included) and radiation. The damage laws (mazars, damage_tc, damage_sic_sic) have no "
    "tangent: their block is empty (0\u00d70), so a Newton loop over a damaged solid builds its matrix with "
    "`stiffness` (the undamaged elastic one: the iterations converge linearly at best), not with `tangent`. The others (heat_conduction, fick, "
    "boundary_transfer, interface_transfer, the structures, the constraints) add nothing here, even where "
    "they have a behaviour (heat_conduction's tangent is an empty matrix): add their `stiffness`. A heat Newton step is `stiffness(heat | convection | "
    "constraints, materials) + tangent(rad, materials, inputs)` with `inputs = gradient(T, body space) | "
    "interp_to_gauss(T, boundary space)`; examples/radiating_fin.py runs it.\n\n"
    "A plasticity law's tangent is the symmetric part (C + C\u1d40)/2 of its algorithmic tangent C "
    "(central differences through the return mapping). Where C is not symmetric (non-associated "
    "drucker_prager, with psi \u2260 friction; ottosen, gurson, the Chaboche laws) Newton's method "
    "converges more slowly than quadratically."), "solver");

}  // namespace
}  // namespace pym::py
