// What node fields share with the module functions: comparisons, masks, restrictions,
// consolidation, positions, scalar products and node moves. A method and its module function
// run one body.
#include "py/analysis/node_field_functions.hpp"

#include "meshing/move_nodes.hpp"
#include "analysis/node_field/consolidate.hpp"
#include "analysis/node_field/gradient.hpp"
#include "analysis/node_field/positions.hpp"
#include "analysis/node_field/restrict.hpp"
#include "py/element_field.hpp"
#include "py/node_field.hpp"

namespace pym::py {

// Binds the node field operations to Python as methods, comparison operators and module functions.
// A wrapper takes its arguments from numbered slots, borrows the objects for the length of the
// call, runs a library routine and wraps what it returns. Where an argument may be of several
// classes, the wrapper tests them one after another and raises a type error once none fits. Zones
// travel as handles and are read either here or by the routine that receives them, which matters
// when both operands are one zone.
NodeField mask_node_field_impl(const NodeField& field, const BandArgs& bounds) {
  return mask_aggregate(field, bounds);
}

SubNodeFieldHandle mask_sub_node_field_impl(const SubNodeFieldHandle& zone, const BandArgs& bounds) {
  return mask_zone(zone, bounds);
}

namespace {

using Zone = SubNodeFieldHandle;
// Raised by xtx and xty once the first argument has failed all four class tests.
constexpr const char* kAnyField = "expected a NodeField, SubNodeField, ElementField or SubElementField";

// An argument borrowed as a T when it is one (a T held exclusively raises the borrow error),
// none when it is of another class.
template <class T>
std::optional<Shared<T>> as(PyObject* o) {
  // The class is tested before extracting, so a mismatch gives an empty optional instead of an
  // error and the caller can try the next class. For an ElementField given to xtx, the NodeField
  // test yields nothing and the second test takes it.
  if (!is_instance<T>(o)) return std::nullopt;
  return extract<T>(o);
}

// Backs the Python comparison operators: the band stands for the operator and its operand, and no
// component names are passed, so a comparison can't be limited to some components as mask can.
NodeField field_compare(const NodeField& f, const ValueBand& band) { return f.mask(band, std::nullopt); }
// The temporary returned by read() lives to the end of the full expression, so it covers the mask
// computation. The result goes into a new handle and the zone compared is left as it was.
Zone zone_compare(const Zone& z, const ValueBand& band) { return Zone::make(z.read()->mask(band, std::nullopt)); }

// ---- methods ----

PyObject* nf_mask(PyObject* self, const Slots<5>& s) {
  // The bounds are parsed before the field is borrowed, so a bad bound is reported first. The five
  // slots hold the four bounds and the components, starting at slot 0 because self is not among
  // them.
  const BandArgs b = band_args(s);
  Shared<NodeField> f(self);
  return new_instance(mask_node_field_impl(*f, b));
}

PyObject* zone_mask(PyObject* self, const Slots<5>& s) {
  // Same order as nf_mask: bounds first, then the borrow. What is borrowed is the handle, and the
  // shared body gets that handle, not the zone's contents.
  const BandArgs b = band_args(s);
  Shared<Zone> z(self);
  return new_instance(mask_sub_node_field_impl(*z, b));
}

constexpr auto kNfRestrict = describe("restrict", "NodeField", "mesh");
PyObject* nf_restrict(PyObject* self, const Slots<1>& s) {
  // Both borrows are named locals, so the field and the mesh stay held until the restricted field
  // has been built and wrapped.
  Shared<NodeField> f(self);
  const auto mesh = s.as<Shared<Mesh>>(0);
  return new_instance(node_field::restrict(*f, *mesh));
}

constexpr auto kNfRestrictLike = describe("restrict_like", "NodeField", "target");
PyObject* nf_restrict_like(PyObject* self, const Slots<1>& s) {
  Shared<NodeField> f(self);
  // The target must be a whole NodeField; a single zone is of another class and is not accepted
  // here.
  const auto target = s.as<Shared<NodeField>>(0);
  return new_instance(node_field::restrict_like(*f, *target));
}

// F(field, fespace): the bodies of gradient and interp_to_gauss.
template <ElementField (*F)(const NodeField&, const FiniteElementSpace&)>
PyObject* nf_on_space(PyObject* self, const Slots<1>& s) {
  // One body serves both operations because they share a signature; F is fixed at compile time, so
  // each instantiation is a plain function that method_def can take by address.
  Shared<NodeField> f(self);
  const auto space = s.as<Shared<FiniteElementSpace>>(0);
  return new_instance(F(*f, *space));
}
constexpr auto kNfGradient = describe("gradient", "NodeField", "fespace");
constexpr auto kNfInterpToGauss = describe("interp_to_gauss", "NodeField", "fespace");

// The temporary borrow of self lasts until the end of the full expression, so the field is still
// held while consolidate runs and its result is wrapped.
PyObject* nf_consolidate(PyObject* self) { return new_instance(node_field::consolidate(*Shared<NodeField>(self))); }

// ---- module functions ----

constexpr auto kMaskNode =
    describe("mask_node", nullptr, "field", opt("ge"), opt("gt"), opt("le"), opt("lt"), opt("components"));
PyObject* mask_node(PyObject*, const Slots<6>& s) {
  // The offset 1 skips the field in slot 0: `ge` is read from slot 1 and `components` from slot 5.
  // Parsing comes before the class tests, so a bad bound is reported even when the field is of a
  // wrong class.
  const BandArgs b = band_args(s, 1);
  // The first star opens the optional, the second the borrow. The borrow belongs to the if
  // statement and so covers the whole return expression.
  if (const auto f = as<NodeField>(s[0])) return new_instance(mask_node_field_impl(**f, b));
  if (const auto z = as<Zone>(s[0])) return new_instance(mask_sub_node_field_impl(**z, b));
  // type_error does not return, which is why no return statement follows it.
  type_error("expected a PyNodeField or PySubNodeField");
}

constexpr auto kMerge = describe("merge", nullptr, "a", "b");
PyObject* merge(PyObject*, const Slots<2>& s) {
  const auto a = s.as<Shared<NodeField>>(0);
  const auto b = s.as<Shared<NodeField>>(1);
  // Argument order matters: the zones of `a` come first, and those of `b` are added after them.
  return new_instance(node_field::merge(*a, *b));
}

constexpr auto kRestrict = describe("restrict", nullptr, "field", "mesh");
PyObject* restrict(PyObject*, const Slots<2>& s) {
  const auto f = s.as<Shared<NodeField>>(0);
  const auto mesh = s.as<Shared<Mesh>>(1);
  // The node_field:: qualifier is needed: inside this body the plain name restrict finds the
  // wrapper itself, which takes Python arguments.
  return new_instance(node_field::restrict(*f, *mesh));
}

constexpr auto kRestrictLike = describe("restrict_like", nullptr, "field", "target");
PyObject* restrict_like(PyObject*, const Slots<2>& s) {
  const auto f = s.as<Shared<NodeField>>(0);
  const auto target = s.as<Shared<NodeField>>(1);
  return new_instance(node_field::restrict_like(*f, *target));
}

constexpr auto kConsolidateNode = describe("consolidate_node", nullptr, "field");
PyObject* consolidate_node(PyObject*, const Slots<1>& s) {
  // The borrow is an unnamed temporary, alive until the full expression ends, and so through the
  // consolidation.
  return new_instance(node_field::consolidate(*s.as<Shared<NodeField>>(0)));
}

constexpr auto kPositions = describe("positions", nullptr, "mesh", opt("components"));
PyObject* positions(PyObject*, const Slots<2>& s) {
  const auto mesh = s.as<Shared<Mesh>>(0);
  // Left empty when `components` is not given, and passed on that way so that positions picks the
  // axes itself.
  const auto names = s.optional<std::vector<std::string>>(1);
  return new_instance(node_field::positions(*mesh, names));
}

// Without names every value counts; with names only theirs, each name once.
template <class T>
double sum_of_squares(const T& x, const std::optional<std::vector<std::string>>& names) {
  // T is a whole field or the contents of a zone that has been read, never a handle; both kinds
  // must offer xtx and xtx_components.
  return names ? x.xtx_components(*names) : x.xtx();
}

constexpr auto kXtx = describe("xtx", nullptr, "x", opt("components"));
PyObject* xtx(PyObject*, const Slots<2>& s) {
  // Read before the class of `x` is known, so malformed names raise ahead of the wrong-class
  // error.
  const auto names = s.optional<std::vector<std::string>>(1);
  if (const auto f = as<NodeField>(s[0])) return from_float(sum_of_squares(**f, names));
  if (const auto f = as<ElementField>(s[0])) return from_float(sum_of_squares(**f, names));
  // Read from the inside out: z opens to the borrowed handle, read() gives access to the contents,
  // and the outer star passes those on. The temporary from read() lives until the sum is done.
  if (const auto z = as<Zone>(s[0])) return from_float(sum_of_squares(*(*z)->read(), names));
  if (const auto z = as<SubElementFieldHandle>(s[0])) return from_float(sum_of_squares(*(*z)->read(), names));
  type_error(kAnyField);
}

// y as a T, else the class-mismatch message.
template <class T>
Shared<T> same_class(PyObject* y, const char* message) {
  // Reuses the optional borrow of `as` but turns an empty result into an error, since by now the
  // class of `x` leaves just one choice for `y`.
  auto b = as<T>(y);
  if (!b) type_error(message);
  // The borrow is moved out of the local optional, so the caller owns it. In xty it is a temporary
  // or a named local, and either one lasts until the product has been computed.
  return std::move(*b);
}

// x's class decides; y must be of the same class. One zone held twice is read-locked once.
constexpr auto kXty = describe("xty", nullptr, "x", "y");
PyObject* xty(PyObject*, const Slots<2>& s) {
  // Once a branch is entered it either returns or raises, so a wrong `y` gets the message of that
  // branch: a NodeField with an ElementField gives "both operands must be NodeFields", not the
  // general message.
  if (const auto x = as<NodeField>(s[0])) {
    return from_float(NodeField::xty(**x, *same_class<NodeField>(s[1], "xty: both operands must be NodeFields")));
  }
  if (const auto x = as<ElementField>(s[0])) {
    const auto y = same_class<ElementField>(s[1], "xty: both operands must be ElementFields");
    return from_float(ElementField::xty(**x, *y));
  }
  if (const auto x = as<Zone>(s[0])) {
    // The handles themselves go to dot, unread, unlike in xtx. Reading both here would lock one
    // zone twice in `xty(z, z)`; dot sees both handles and can tell that they are the same.
    return from_float(SubNodeField::dot(**x, *same_class<Zone>(s[1], "xty: both operands must be SubNodeFields")));
  }
  if (const auto x = as<SubElementFieldHandle>(s[0])) {
    const auto y = same_class<SubElementFieldHandle>(s[1], "xty: both operands must be SubElementFields");
    // Handles are passed unread here too, for the same reason as with node zones.
    return from_float(SubElementField::dot(**x, *y));
  }
  type_error(kAnyField);
}

// Move is set_positions or displace, chosen at compile time; both take nodal values and optional
// component names, so one wrapper fits them.
template <void (*Move)(const NodeValues&, const std::optional<std::vector<std::string>>&)>
PyObject* move_nodes(PyObject*, const Slots<2>& s) {
  const auto f = s.as<Shared<NodeField>>(0);
  const auto names = s.optional<std::vector<std::string>>(1);
  // NodeFieldValues is a temporary built over the borrowed field, so `f` has to stay a named local
  // that outlives the call. Move returns nothing and the wrapper answers None: the effect is on
  // the nodes, not on the field passed in.
  Move(NodeFieldValues(*f), names);
  return none();
}
constexpr auto kSetPositions = describe("set_positions", nullptr, "field", opt("components"));
constexpr auto kDisplace = describe("displace", nullptr, "field", opt("components"));

// ---- registration ----

constexpr const char* kRestrictDoc =
    "Carry `field` over onto the nodes of every submesh of `mesh`: one zone per submesh, on its POI1 node cloud, "
    "with every component of `field`. A node takes each component from the first zone of `field` holding it that "
    "carries the component; 0.0 where none does. Fields restricted onto one mesh combine node by node.";
constexpr const char* kRestrictLikeDoc =
    "Carry `field` over onto the layout of `target`: one zone per zone of `target`, on the same support, with the "
    "same components in the same order, filled as `restrict` fills them.";
constexpr const char* kConsolidateDoc =
    "Fuse the zones of a node `field` that sit on one support (the same POI1 node cloud) into one zone carrying "
    "the union of their components; zones on different supports stay side by side, also where their nodes "
    "overlap. Errors if two zones disagree on a value at a shared `(node, component)` pair, whether or not they "
    "share a support. `field` itself is left untouched.";
constexpr const char* kGradientDoc =
    "Gradient `∇f` of a node `field` at the Gauss points of `fespace`. Geometric and physics-agnostic: each "
    "component of `field` is differentiated w.r.t. every spatial axis, giving an `ElementField` with one component "
    "`grad_<name>_<axis>` per (input component, axis) pair (`grad_T_x`, …). Feed the result to "
    "`integrate_behavior`.";
constexpr const char* kInterpDoc =
    "Interpolate a nodal `field` to the Gauss points of `fespace` (`f(ξ_g) = Σ_i f_i N_i(ξ_g)`), turning a "
    "per-node `NodeField` into a per-element `ElementField` with the same component names.";
constexpr const char* kMaskDoc =
    "0/1 mask against a value band: 1.0 where a tested value lies in the band, 0.0 where it does not; untested "
    "components, and zones lacking a listed name, are 1.0.";

// The docstrings are the constants also given to the module functions, so an edit shows in both
// places. Comparison operators are not methods: they enter through the rich-compare type slot,
// with field_compare as their body.
const ClassBlock field_members("NodeField",
                               {
                                   method_def<&nf_mask, kMask<NodeField>>(kMaskDoc),
                                   method_def<&nf_restrict, kNfRestrict>(kRestrictDoc),
                                   method_def<&nf_restrict_like, kNfRestrictLike>(kRestrictLikeDoc),
                                   method_def<&nf_on_space<&gradient>, kNfGradient>(kGradientDoc),
                                   method_def<&nf_on_space<&interp_to_gauss>, kNfInterpToGauss>(kInterpDoc),
                                   noarg_def<&nf_consolidate>("consolidate", kConsolidateDoc),
                               },
                               {}, {slot<Py_tp_richcompare, &compare_slot<NodeField, &field_compare>>()});

// A single zone gets just the mask and the comparisons; the empty braces hold the place of the
// argument between the methods and the type slots.
const ClassBlock zone_members("SubNodeField", {method_def<&zone_mask, kMask<Zone>>(kMaskDoc)}, {},
                              {slot<Py_tp_richcompare, &compare_slot<Zone, &zone_compare>>()});

// Each entry ties a wrapper to its describe constant. The number of names there must equal the N
// of the wrapper's Slots, optional ones included: mask_node has one field, four bounds and
// `components`, hence Slots<6>.
const FunctionRegistrar registrations[] = {
    FunctionRegistrar(function_def<&mask_node, kMaskNode>(kMaskDoc), "field"),
    FunctionRegistrar(function_def<&merge, kMerge>("The zones of `a`, then those of `b` not held yet, consolidated."),
                      "field"),
    FunctionRegistrar(function_def<&restrict, kRestrict>(kRestrictDoc), "field"),
    FunctionRegistrar(function_def<&restrict_like, kRestrictLike>(kRestrictLikeDoc), "field"),
    FunctionRegistrar(function_def<&consolidate_node, kConsolidateNode>(kConsolidateDoc), "field"),
    FunctionRegistrar(function_def<&positions, kPositions>(
        "The coordinates of the nodes of `mesh` as a `NodeField`: one zone per submesh, components \"X\", \"Y\", "
        "\"Z\" (all the axes of the `Coords` by default)."), "field"),
    FunctionRegistrar(function_def<&xtx, kXtx>(
        "Sum of the squares of the values of a field (of the named components only, each counted once, when "
        "`components` is given)."), "field"),
    FunctionRegistrar(function_def<&xty, kXty>(
        "Global scalar product of two fields of the same class: Σ x·y over the nodes or points and the components "
        "they share. Node fields pair their values node by node whatever their supports (y's value from its first "
        "zone defining the pair); a node held by several zones of `x` counts once per zone, as in `xtx` and `sum` "
        "(see CONVENTIONS.md). Fields on two Coords are refused."), "field"),
    FunctionRegistrar(function_def<&move_nodes<&pym::set_positions>, kSetPositions>(
        "Move every node of `field` to the values of its components, one per axis (\"X\", \"Y\", \"Z\" by "
        "default). Nothing moves when the call fails."), "field"),
    FunctionRegistrar(function_def<&move_nodes<&pym::displace>, kDisplace>(
        "Move every node of `field` by the values of its components, one per axis (\"ux\", \"uy\", \"uz\" by "
        "default). Nothing moves when the call fails. The models name displacements \"u_x\", \"u_y\", \"u_z\", and "
        "a solution also holds its multipliers, on nodes of their own: move the body by a mechanics solution `u` "
        "with `displace(u[[\"u_x\", \"u_y\"]], [\"u_x\", \"u_y\"])`."), "field"),
};

}  // namespace
}  // namespace pym::py
