// What node fields share with the module functions: comparisons, masks, restrictions,
// consolidation, positions, scalar products and node moves. A method and its module function
// run one body.
#include "py/node_field_functions.hpp"

#include "ops/move_nodes.hpp"
#include "ops/node_field/consolidate.hpp"
#include "ops/node_field/positions.hpp"
#include "ops/node_field/restrict.hpp"
#include "py/element_field.hpp"
#include "py/node_field.hpp"

namespace pym::py {

// One body for the method `mask` and the module function `mask_node`, so both give the same
// result. It stands outside the unnamed namespace, which lets other files call it as well.
NodeField mask_node_field_impl(const NodeField& field, const BandArgs& bounds) {
  return mask_aggregate(field, bounds);
}

// The counterpart for one zone: takes a handle and returns a handle to the mask, again shared by
// the method and the module function.
SubNodeFieldHandle mask_sub_node_field_impl(const SubNodeFieldHandle& zone, const BandArgs& bounds) {
  return mask_zone(zone, bounds);
}

namespace {

using Zone = SubNodeFieldHandle;
constexpr const char* kAnyField = "expected a NodeField, SubNodeField, ElementField or SubElementField";

// An argument borrowed as a T when it is one (a T held exclusively raises the borrow error),
// none when it is of another class.
template <class T>
std::optional<Shared<T>> as(PyObject* o) {
  // The class is tested first, so an empty result means "try the next class" and an exception from
  // extract is a real error that reaches the caller.
  if (!is_instance<T>(o)) return std::nullopt;
  return extract<T>(o);
}

std::optional<std::vector<std::string>> optional_names(PyObject* o) {
  // An omitted argument (null) and an explicit None mean the same. An empty list does not: it
  // stays a present list with no names in it.
  if (!o || o == Py_None) return std::nullopt;
  return arg("components", [&] { return to_text_list(o); });
}

// The body behind the comparison operators of NodeField. No names are given, so every component is
// tested against the band.
NodeField field_compare(const NodeField& f, const ValueBand& band) { return f.mask(band, std::nullopt); }
// The zone is read under a guard that lasts until its mask is computed; the mask then gets a
// handle of its own.
Zone zone_compare(const Zone& z, const ValueBand& band) { return Zone::make(z.read()->mask(band, std::nullopt)); }

// ---- methods ----

PyObject* nf_mask(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  // The bounds are read before the field is borrowed, so a bad bound is reported without touching
  // the field. With ge=0 and lt=1, the value 0.0 gives 1.0 in the mask and 1.0 gives 0.0.
  const BandArgs b = band_args("mask", "NodeField", args, n, kw);
  Shared<NodeField> f(self);
  return new_instance(mask_node_field_impl(*f, b));
}

PyObject* zone_mask(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const BandArgs b = band_args("mask", "SubNodeField", args, n, kw);
  Shared<Zone> z(self);
  return new_instance(mask_sub_node_field_impl(*z, b));
}

PyObject* nf_restrict(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  // Static, because the constexpr description on the next line may only refer to objects with
  // static storage.
  static constexpr const char* pos[] = {"mesh"};
  // The last entry counts the arguments that must be given, here all of them; mask_node lists six
  // names with a 1, so its other five may be left out.
  static constexpr ParameterDescription d{"restrict", "NodeField", pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<NodeField> f(self);
  // The mesh stays borrowed until the function returns, so it is still held while the zones are
  // built.
  auto mesh = arg("mesh", [&] { return extract<Mesh>(s[0]); });
  return new_instance(node_field::restrict(*f, *mesh));
}

PyObject* nf_restrict_like(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"target"};
  static constexpr ParameterDescription d{"restrict_like", "NodeField", pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<NodeField> f(self);
  // The target is itself a NodeField, and only read: it lends its layout, the values come from
  // `f`.
  auto target = arg("target", [&] { return extract<NodeField>(s[0]); });
  return new_instance(node_field::restrict_like(*f, *target));
}

// The temporary borrow lives until the end of the full expression, so the field is held during the
// fusion. The result is a new field.
PyObject* nf_consolidate(PyObject* self) { return new_instance(node_field::consolidate(*Shared<NodeField>(self))); }

// ---- module functions ----

PyObject* mask_node(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"field", "ge", "gt", "le", "lt", "components"};
  static constexpr ParameterDescription d{"mask_node", nullptr, pos, 1};
  auto s = parse<6>(d, args, n, kw);
  // Skips slot 0, the field, and passes on the five others. read_band_args relies on their
  // position, so the names after "field" must keep the order ge, gt, le, lt, components.
  const BandArgs b = read_band_args(s.v.data() + 1);
  // The first star opens the optional, the second the borrow. The bounds have been read by now, so
  // a bad bound is reported even when the first argument is of the wrong class.
  if (const auto f = as<NodeField>(s[0])) return new_instance(mask_node_field_impl(**f, b));
  if (const auto z = as<Zone>(s[0])) return new_instance(mask_sub_node_field_impl(**z, b));
  type_error("expected a PyNodeField or PySubNodeField");
}

// (field, other) where both are read as module objects of the given classes.
template <class A, class B>
std::pair<Shared<A>, Shared<B>> two(const char* fn, const char* a, const char* b, PyObject* const* args,
                                    Py_ssize_t n, PyObject* kw) {
  // The names come from the caller, so neither array nor description can be static constexpr as
  // elsewhere. They are needed only for the parse just below.
  const char* const pos[] = {a, b};
  const ParameterDescription d{fn, nullptr, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  // The arguments are read in order, so when both are wrong the first is the one reported.
  auto x = arg(a, [&] { return extract<A>(s[0]); });
  auto y = arg(b, [&] { return extract<B>(s[1]); });
  // Both borrows are moved out to the caller, which holds them through its structured binding
  // while it computes.
  return {std::move(x), std::move(y)};
}

PyObject* merge(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const auto [a, b] = two<NodeField, NodeField>("merge", "a", "b", args, n, kw);
  // The qualification matters: this function is also called merge, and the node_field one does the
  // work. The same goes for restrict, restrict_like and positions.
  return new_instance(node_field::merge(*a, *b));
}

PyObject* restrict(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const auto [f, mesh] = two<NodeField, Mesh>("restrict", "field", "mesh", args, n, kw);
  return new_instance(node_field::restrict(*f, *mesh));
}

PyObject* restrict_like(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const auto [f, target] = two<NodeField, NodeField>("restrict_like", "field", "target", args, n, kw);
  return new_instance(node_field::restrict_like(*f, *target));
}

PyObject* consolidate_node(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"field"};
  static constexpr ParameterDescription d{"consolidate_node", nullptr, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  auto f = arg("field", [&] { return extract<NodeField>(s[0]); });
  // The same call as in the method nf_consolidate; the two differ only in how the field is
  // obtained.
  return new_instance(node_field::consolidate(*f));
}

PyObject* positions(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"mesh", "components"};
  static constexpr ParameterDescription d{"positions", nullptr, pos, 1};
  auto s = parse<2>(d, args, n, kw);
  auto mesh = arg("mesh", [&] { return extract<Mesh>(s[0]); });
  // The slot is null when the argument is omitted, which optional_names turns into "no names";
  // positions then falls back to all the axes.
  const auto names = optional_names(s[1]);
  return new_instance(node_field::positions(*mesh, names));
}

// Without names every value counts; with names only theirs, each name once.
template <class T>
double sum_of_squares(const T& x, const std::optional<std::vector<std::string>>& names) {
  // For a node with ux = 3 and uy = 4, no names gives 9 + 16 = 25, while ["ux"] or ["ux", "ux"]
  // gives 9.
  return names ? x.xtx_components(*names) : x.xtx();
}

PyObject* xtx(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"x", "components"};
  static constexpr ParameterDescription d{"xtx", nullptr, pos, 1};
  auto s = parse<2>(d, args, n, kw);
  // Read before the class of `x` is known, as the names mean the same for all four classes.
  const auto names = optional_names(s[1]);
  if (const auto f = as<NodeField>(s[0])) return from_float(sum_of_squares(**f, names));
  if (const auto f = as<ElementField>(s[0])) return from_float(sum_of_squares(**f, names));
  // A zone is reached through its handle. The read guard is a temporary of this full expression,
  // so the values stay locked until the sum is finished.
  if (const auto z = as<Zone>(s[0])) return from_float(sum_of_squares(*(*z)->read(), names));
  if (const auto z = as<SubElementFieldHandle>(s[0])) return from_float(sum_of_squares(*(*z)->read(), names));
  type_error(kAnyField);
}

// x's class decides; y must be of the same class. One zone held twice is read-locked once.
PyObject* xty(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"x", "y"};
  static constexpr ParameterDescription d{"xty", nullptr, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  // The class to expect for `y` is known only once that of `x` is, so the lambda takes it as a
  // template argument. It cannot be deduced from the message, hence the explicit operator()<T> in
  // the calls below.
  const auto other = [&]<class T>(const char* message) {
    auto y = as<T>(s[1]);
    if (!y) type_error(message);
    // Moves the borrow out of the optional, so it passes to the caller instead of ending here.
    return std::move(*y);
  };
  if (const auto x = as<NodeField>(s[0])) {
    const auto y = other.operator()<NodeField>("xty: both operands must be NodeFields");
    return from_float(NodeField::xty(**x, *y));
  }
  if (const auto x = as<ElementField>(s[0])) {
    const auto y = other.operator()<ElementField>("xty: both operands must be ElementFields");
    return from_float(ElementField::xty(**x, *y));
  }
  if (const auto x = as<Zone>(s[0])) {
    const auto y = other.operator()<Zone>("xty: both operands must be SubNodeFields");
    // The handles are passed unread, unlike in xtx: dot has to see both in order to notice that
    // they are one zone and lock it once. Reading both here would lock the same zone twice.
    return from_float(SubNodeField::dot(**x, *y));
  }
  if (const auto x = as<SubElementFieldHandle>(s[0])) {
    const auto y = other.operator()<SubElementFieldHandle>("xty: both operands must be SubElementFields");
    return from_float(SubElementField::dot(**x, *y));
  }
  // Reached only when `x` is none of the four classes; a wrong `y` has already failed with the
  // message of its branch.
  type_error(kAnyField);
}

// set_positions and displace take the same arguments and differ only in the operation applied,
// which is the template argument. `fn` carries the Python name, so that the parse is described
// under the function really called.
template <void (*Move)(const NodeValues&, const std::optional<std::vector<std::string>>&)>
PyObject* move_nodes(const char* fn, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"field", "components"};
  // Not static: `fn` changes from one call to the other, and a static description would keep the
  // name of the first.
  const ParameterDescription d{fn, nullptr, pos, 1};
  auto s = parse<2>(d, args, n, kw);
  auto f = arg("field", [&] { return extract<NodeField>(s[0]); });
  const auto names = optional_names(s[1]);
  // The temporary that presents the field as node values lasts until Move returns. Missing names
  // are passed on as such, because the default names differ: "X", "Y", "Z" for set_positions,
  // "ux", "uy", "uz" for displace.
  Move(NodeFieldValues(*f), names);
  return none();
}

PyObject* set_positions(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  // pym:: is needed, since the plain name would find this wrapper itself.
  return move_nodes<&pym::set_positions>("set_positions", args, n, kw);
}

PyObject* displace(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return move_nodes<&pym::displace>("displace", args, n, kw);
}

// ---- registration ----

constexpr const char* kRestrictDoc =
    "Carry `field` over onto the nodes of every submesh of `mesh`: one zone per submesh, on its POI1 node cloud, "
    "with every component of `field`. A node takes each component from the first zone of `field` holding it that "
    "carries the component; 0.0 where none does. Fields restricted onto one mesh combine node by node.";
constexpr const char* kRestrictLikeDoc =
    "Carry `field` over onto the layout of `target`: one zone per zone of `target`, on the same support, with the "
    "same components in the same order, filled as `restrict` fills them.";
constexpr const char* kConsolidateDoc =
    "Fuse the zones of a node `field` sharing the same component set into one, deduping the nodes on their "
    "interface after a coherence check. Errors if two zones disagree on a value at a shared `(node, component)` "
    "pair. `field` itself is left untouched.";

// The texts are kept in namespace-scope strings because the definitions below receive only
// c_str(), which must stay valid as long as Python can show the help. They must also stand above
// those definitions: objects of one file are initialised from top to bottom, so a string placed
// lower would be read before it exists.
const std::string restrict_doc = std::string("restrict(field, mesh)\n--\n\n") + kRestrictDoc;
const std::string restrict_like_doc = std::string("restrict_like(field, target)\n--\n\n") + kRestrictLikeDoc;
const std::string consolidate_node_doc = std::string("consolidate_node(field)\n--\n\n") + kConsolidateDoc;
// The method forms differ from the function forms in the first line: `$self` replaces the field.
// Python takes the part before "--" and the blank line as the signature, so that separator has to
// stay as it is.
const std::string nf_restrict_doc = std::string("restrict($self, mesh)\n--\n\n") + kRestrictDoc;
const std::string nf_restrict_like_doc = std::string("restrict_like($self, target)\n--\n\n") + kRestrictLikeDoc;
const std::string nf_consolidate_doc = std::string("consolidate($self)\n--\n\n") + kConsolidateDoc;

// Adds to the NodeField class, whose constructor and other members are defined with the class
// itself. The comparison slot is here because it gives masks, as `mask` does, and not a single
// truth value.
const ClassBlock field_members(
    "NodeField",
    {
        fast_def<&nf_mask>("mask",
                           "mask($self, ge=None, gt=None, le=None, lt=None, components=None)\n--\n\n0/1 mask of every "
                           "zone against a value band: 1.0 where a tested value lies in the band, 0.0 where it does "
                           "not; untested components, and zones lacking a listed name, are 1.0."),
        fast_def<&nf_restrict>("restrict", nf_restrict_doc.c_str()),
        fast_def<&nf_restrict_like>("restrict_like", nf_restrict_like_doc.c_str()),
        noarg_def<&nf_consolidate>("consolidate", nf_consolidate_doc.c_str()),
    },
    {}, {{Py_tp_richcompare, reinterpret_cast<void*>(&compare_slot<NodeField, &field_compare>)}});

// A zone gets only `mask` and the comparisons in this file; restrict and consolidate work on whole
// fields.
const ClassBlock zone_members(
    "SubNodeField",
    {
        fast_def<&zone_mask>("mask",
                             "mask($self, ge=None, gt=None, le=None, lt=None, components=None)\n--\n\n0/1 mask of the "
                             "sub-field against a value band (see `NodeField.mask`)."),
    },
    {}, {{Py_tp_richcompare, reinterpret_cast<void*>(&compare_slot<Zone, &zone_compare>)}});

// The names must match those in the module's function table, which has its own order: there xty
// comes before xtx, here after. The six plain literals live as long as the program, so only the
// shared texts need the strings above.
const FunctionRegistrar registrations[] = {
    FunctionRegistrar(fast_def<&mask_node>(
        "mask_node",
        "mask_node(field, ge=None, gt=None, le=None, lt=None, components=None)\n--\n\n0/1 mask of a `NodeField` or "
        "`SubNodeField` against a value band (see `NodeField.mask`).")),
    FunctionRegistrar(fast_def<&merge>(
        "merge", "merge(a, b)\n--\n\nThe zones of `a`, then those of `b` not held yet, consolidated.")),
    FunctionRegistrar(fast_def<&restrict>("restrict", restrict_doc.c_str())),
    FunctionRegistrar(fast_def<&restrict_like>("restrict_like", restrict_like_doc.c_str())),
    FunctionRegistrar(fast_def<&consolidate_node>("consolidate_node", consolidate_node_doc.c_str())),
    FunctionRegistrar(fast_def<&positions>(
        "positions",
        "positions(mesh, components=None)\n--\n\nThe coordinates of the nodes of `mesh` as a `NodeField`: one zone "
        "per submesh, components \"X\", \"Y\", \"Z\" (all the axes of the `Coords` by default).")),
    FunctionRegistrar(fast_def<&xtx>(
        "xtx",
        "xtx(x, components=None)\n--\n\nSum of the squares of the values of a field (of the named components only, "
        "each counted once, when `components` is given).")),
    FunctionRegistrar(fast_def<&xty>(
        "xty",
        "xty(x, y)\n--\n\nGlobal scalar product of two fields of the same class: Σ x·y over the nodes or points "
        "and the components they share.")),
    FunctionRegistrar(fast_def<&set_positions>(
        "set_positions",
        "set_positions(field, components=None)\n--\n\nMove every node of `field` to the values of its components, "
        "one per axis (\"X\", \"Y\", \"Z\" by default). Nothing moves when the call fails.")),
    FunctionRegistrar(fast_def<&displace>(
        "displace",
        "displace(field, components=None)\n--\n\nMove every node of `field` by the values of its components, one "
        "per axis (\"ux\", \"uy\", \"uz\" by default). Nothing moves when the call fails.")),
};

}  // namespace
}  // namespace pym::py
