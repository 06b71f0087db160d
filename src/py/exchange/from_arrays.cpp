// from_arrays: meshes, node fields and element fields built from flat arrays.
#include <deque>

#include "exchange/arrays.hpp"
#include "exchange/gauss_map.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/words.hpp"
#include "py/options.hpp"
#include "py/classes.hpp"
#include "py/element_field.hpp"
#include "py/node_field.hpp"
#include "py/exchange/exchange.hpp"

namespace pym::py {
namespace {

constexpr const char* kStrNotVec = "Can't extract `str` to `Vec`";

// Any sequence but a str, as a list of references to its items.
std::vector<Ref> object_list(PyObject* o) {
  if (PyUnicode_Check(o)) type_error(kStrNotVec);
  std::vector<Ref> out;
  // Each item gets a reference of its own, so it stays alive even if the sequence it came from
  // changes while the entries are unpacked.
  for_each_item(o, [&](PyObject* item, std::size_t) { out.push_back(Ref::borrow(item)); });
  return out;
}

std::vector<std::string> names_of(PyObject* o) {
  // A str is a sequence of one-letter strs, so "skin" given in place of ["skin"] is refused
  // instead of being left to pass as four names.
  if (PyUnicode_Check(o)) type_error(kStrNotVec);
  return to_text_list(o);
}

// Signed tags when node_tags lends a buffer of 8-byte signed integers, aligned to 8 bytes.
bool signed_tags(PyObject* o) {
  // The answer chooses the tag type of the whole import. An object without a buffer, such as a
  // plain list, is no error here: it yields false and its tags are read as unsigned.
  if (PyUnicode_Check(o) || !PyObject_CheckBuffer(o)) return false;
  Py_buffer b;
  // The request allows read-only and strided buffers. A refusal by the exporter only means "not
  // signed", so its exception is cleared; left pending, it would surface in a later, unrelated
  // Python call.
  if (PyObject_GetBuffer(o, &b, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  // In the buffer protocol a null format stands for unsigned bytes, "B".
  const char* f = b.format ? b.format : "B";
  // A leading byte-order mark is skipped, then exactly one type letter must remain. "<q" and "l"
  // with 8-byte items pass; "Q" fails on the letter, "l" with 4-byte items on the size, and a
  // format of several letters on its second one.
  if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') ++f;
  const bool ok = b.itemsize == 8 && f[0] != '\0' && f[1] == '\0' && (f[0] == 'q' || f[0] == 'l' || f[0] == 'n') &&
                  reinterpret_cast<std::uintptr_t>(b.buf) % 8 == 0;
  PyBuffer_Release(&b);
  return ok;
}

// The Raw types hold entries whose shape has been checked but whose arrays are still Python
// objects. They do not depend on the tag type, so from_arrays fills them once and run_import reads
// them as signed or unsigned. Their Refs keep the arrays alive until then.
struct RawBlock {
  ElementType type;
  Ref node_tags;
  Ref cell_tags;  // null: no cell tags
  std::vector<std::string> groups;
};
struct RawNodeField {
  std::vector<std::string> components;
  Ref node_tags, values;
};
struct RawRule {
  ElementType type;
  Ref ref_nodes, xi, weights;
};
struct RawCellField {
  std::vector<std::string> components;
  Ref cell_tags, values;
  // True goes with an empty `rules`. When it is false, the layout was given as a list of rules,
  // which may itself be empty.
  bool per_cell = true;
  std::vector<RawRule> rules;
};

// Arrays read in place or converted, all held until the core returns.
class Arrays {
 public:
  // The array `o`, an item of argument `parameter` or that argument itself.
  template <class T>
  std::span<const T> read(PyObject* o, const char* parameter) {
    if (PyUnicode_Check(o)) type_error(kStrNotVec);
    auto& store = store_of<T>();
    // The returned span views the stored entry, so it is valid only as long as this Arrays object
    // lives.
    store.push_back(items_of(parameter, [&] { return to_array<T>(o); }));
    return store.back().values();
  }

 private:
  template <class T>
  std::deque<ArrayArg<T>>& store_of() {
    if constexpr (std::is_same_v<T, double>) return floats_;
    else if constexpr (std::is_same_v<T, std::int64_t>) return signed_;
    else return unsigned_;
  }
  // Deques, because push_back on a deque leaves existing elements where they are. A vector would
  // move its entries as it grows, while spans handed out earlier are still in use.
  std::deque<ArrayArg<double>> floats_;
  std::deque<ArrayArg<std::int64_t>> signed_;
  std::deque<ArrayArg<std::uint64_t>> unsigned_;
};

// The length a list (no buffer) reports when it is more than `limit`: it is then left unread.
std::optional<std::size_t> too_long(PyObject* o, std::size_t limit) {
  // An empty result means "go on and read it". A str also takes this way, and Arrays::read then
  // refuses it.
  if (PyUnicode_Check(o) || PyObject_CheckBuffer(o)) return std::nullopt;
  const std::size_t n = sequence_length(o);
  // With a limit of 8, a list of 9 gives 9 and a list of 8 gives nothing.
  return n > limit ? std::optional(n) : std::nullopt;
}

// A Gauss rule's lists hold no more than its kind fixes: a longer one is refused by the length it
// reports, with the refusals that come before it.
ImportGaussRule read_rule(Arrays& arrays, const RawRule& r, NodeOrder order) {
  const ExternalLengths l = external_lengths(r.type);
  if (const auto n = too_long(r.ref_nodes.get(), l.ref_values)) check_reference_length(r.type, *n);
  const auto ref = arrays.read<double>(r.ref_nodes.get(), "cell_fields");
  // The limit is points times dimension: a rule of 4 points in 2 dimensions holds 8 values. A
  // longer list is replaced by an empty span, and only its length is kept.
  const auto xi_long = too_long(r.xi.get(), l.points * l.dim);
  const auto xi = xi_long ? std::span<const double>() : arrays.read<double>(r.xi.get(), "cell_fields");
  const auto weights_long = too_long(r.weights.get(), l.points);
  const auto weights = weights_long ? std::span<const double>() : arrays.read<double>(r.weights.get(), "cell_fields");
  // At least one list was left unread. The reference nodes are fitted first, with the result
  // dropped, so that a refusal of theirs comes before one about lengths. The length check then
  // gets the reported length of an unread list and the real size of a read one: 9 xi values and 4
  // weights are checked as 9 and 4.
  if (xi_long || weights_long) {
    (void)ExternalReferenceMap::fit(r.type, order, ref);
    check_rule_lengths(r.type, xi_long.value_or(xi.size()), weights_long.value_or(weights.size()));
  }
  return {r.type, ref, xi, weights};
}

// Reads every array with one tag type, runs the core and wraps its results. The order of the reads
// decides which of several bad arrays is reported, so moving a read changes the error a user sees.
// `arrays` must stay alive until import_from_arrays returns, since the blocks, fields and rules
// hold only spans into it.
template <class Tag>
PyObject* run_import(const CoordsHandle& coords, PyObject* node_tags_obj, PyObject* node_coords_obj,
                     const std::vector<RawBlock>& raw_blocks, const std::vector<RawNodeField>& raw_nodes,
                     const std::vector<RawCellField>& raw_cells, NodeOrder order) {
  Arrays arrays;
  const auto node_tags = arrays.read<Tag>(node_tags_obj, "node_tags");
  const auto node_coords = arrays.read<double>(node_coords_obj, "node_coords");
  std::vector<ImportBlock<Tag>> blocks;
  blocks.reserve(raw_blocks.size());
  for (const RawBlock& b : raw_blocks) blocks.push_back({b.type, arrays.read<Tag>(b.node_tags.get(), "blocks"), {}, b.groups});
  // A second pass, so the node tags of all blocks are read before any cell tags: bad node tags in
  // block 1 are reported ahead of bad cell tags in block 0. A block of three entries keeps its
  // empty span.
  for (std::size_t i = 0; i < raw_blocks.size(); ++i)
    if (raw_blocks[i].cell_tags) blocks[i].cell_tags = arrays.read<Tag>(raw_blocks[i].cell_tags.get(), "blocks");
  std::vector<ImportNodeField<Tag>> node_fields;
  for (const RawNodeField& f : raw_nodes) {
    const auto tags = arrays.read<Tag>(f.node_tags.get(), "node_fields");
    node_fields.push_back({f.components, tags, arrays.read<double>(f.values.get(), "node_fields")});
  }
  std::vector<ImportCellField<Tag>> cell_fields;
  for (const RawCellField& f : raw_cells) {
    const auto tags = arrays.read<Tag>(f.cell_tags.get(), "cell_fields");
    cell_fields.push_back({f.components, tags, arrays.read<double>(f.values.get(), "cell_fields"), f.per_cell, {}});
  }
  // Rules likewise wait until the tags and values of every cell field have been read.
  for (std::size_t i = 0; i < raw_cells.size(); ++i) {
    for (const RawRule& r : raw_cells[i].rules) cell_fields[i].rules.push_back(read_rule(arrays, r, order));
  }
  ImportResult result =
      import_from_arrays<Tag>(coords, node_tags, node_coords, blocks, node_fields, cell_fields, order);
  Ref meshes(mesh_groups_to_dict(std::move(result.meshes)));
  Ref nodes = own(PyList_New(0));
  for (NodeField& f : result.node_fields) {
    Ref o = own(new_instance(std::move(f)));
    if (PyList_Append(nodes.get(), o.get()) < 0) throw_python_error();
  }
  Ref cells = own(PyList_New(0));
  for (ElementField& f : result.element_fields) {
    Ref o = own(new_instance(std::move(f)));
    if (PyList_Append(cells.get(), o.get()) < 0) throw_python_error();
  }
  // PyTuple_Pack adds its own references, unlike PyTuple_SetItem, so the three Refs still release
  // theirs.
  return check(PyTuple_Pack(3, meshes.get(), nodes.get(), cells.get()));
}

// Positions are slot numbers: coords 0, node_tags 1, node_coords 2, blocks 3, node_fields 4,
// cell_fields 5, order 6.
constexpr auto kFromArrays = describe("from_arrays", nullptr, "coords", "node_tags", "node_coords", "blocks",
                                      kw("node_fields", "..."), kw("cell_fields", "..."),
                                      kw("order", "\"pymavlor\""));
// Unpacks all entries into Raw values first and leaves the arrays to run_import, so a malformed
// entry anywhere is reported before the contents of any array are read.
PyObject* from_arrays(PyObject*, const Slots<7>& s) {
  auto coords = s.read(0, [](PyObject* o) { return extract<CoordsHandle>(o); });
  const std::vector<Ref> node_entries =
      s.passed(4) ? s.read(4, [](PyObject* o) { return object_list(o); }) : std::vector<Ref>{};
  const std::vector<Ref> cell_entries =
      s.passed(5) ? s.read(5, [](PyObject* o) { return object_list(o); }) : std::vector<Ref>{};
  const std::string order_text =
      s.passed(6) ? s.read(6, [](PyObject* o) { return to_text(o); }) : std::string("pymavlor");
  const NodeOrder order = parse_node_order(order_text);
  // Only node_tags is tested; the tags in blocks and fields are then read with the same type,
  // whatever their own arrays hold.
  const bool is_signed = signed_tags(s[1]);

  std::vector<RawBlock> blocks;
  {
    // Blocks come through the iterator protocol, so a generator of entries works as well as a
    // list.
    Ref it = own(PyObject_GetIter(s[3]));
    for (std::size_t i = 0;; ++i) {
      Ref entry(PyIter_Next(it.get()));
      if (!entry) {
        // PyIter_Next returns null both at the end and on an error; only a pending exception tells
        // them apart.
        if (PyErr_Occurred()) throw_python_error();
        break;
      }
      const std::string context =
          "block " + std::to_string(i) + ": expected (element_type, node_tags, cell_tags, groups)";
      const Py_ssize_t len = PyObject_Length(entry.get());
      if (len < 0) throw_python_error();
      if (len != 3 && len != 4) value_error(context);
      // POI1 merely fills the field until the type is parsed further down.
      RawBlock b{ElementType::POI1, {}, {}, {}};
      Ref groups;
      // Index 2 means cell tags in an entry of four and groups in an entry of three, so the length
      // has to be known first. Only the short form leaves cell_tags null.
      if (len == 4) {
        b.cell_tags = get_entry_by_int_key(entry.get(), 2, context);
        groups = get_entry_by_int_key(entry.get(), 3, context);
      } else {
        groups = get_entry_by_int_key(entry.get(), 2, context);
      }
      // The temporary Ref lives to the end of this statement, long enough for the parser to read
      // the object.
      b.type = parse_element_type(get_entry_by_int_key(entry.get(), 0, context).get());
      b.node_tags = get_entry_by_int_key(entry.get(), 1, context);
      b.groups = names_of(groups.get());
      blocks.push_back(std::move(b));
    }
  }
  std::vector<RawNodeField> node_fields;
  for (std::size_t i = 0; i < node_entries.size(); ++i) {
    const std::string context = "node field " + std::to_string(i) + ": expected (components, node_tags, values)";
    PyObject* entry = node_entries[i].get();
    RawNodeField f;
    // The context becomes the start of the message: an entry without values gives "node field 0:
    // expected (components, node_tags, values): missing entry 2". Lookups use integer keys and the
    // length is not checked, so further items are ignored.
    f.components = names_of(get_entry_by_int_key(entry, 0, context).get());
    f.node_tags = get_entry_by_int_key(entry, 1, context);
    f.values = get_entry_by_int_key(entry, 2, context);
    node_fields.push_back(std::move(f));
  }
  std::vector<RawCellField> cell_fields;
  for (std::size_t i = 0; i < cell_entries.size(); ++i) {
    const std::string head = "cell field " + std::to_string(i);
    const std::string context = head + ": expected (components, cell_tags, values, layout)";
    PyObject* entry = cell_entries[i].get();
    RawCellField f;
    Ref layout = get_entry_by_int_key(entry, 3, context);
    // A str must name the "cell" layout and leaves per_cell true. Anything else is iterated as
    // Gauss rules.
    if (PyUnicode_Check(layout.get())) {
      const std::string text = to_text(layout.get());
      if (!equal_folded(trim_white_space(text), "cell")) value_error(head + ": layout '" + text + "' is neither 'cell' nor a list of Gauss rules");
    } else {
      f.per_cell = false;
      const std::string rule_context = head + ": expected Gauss rules (element_type, ref_nodes, xi, weights)";
      Ref it = own(PyObject_GetIter(layout.get()));
      for (;;) {
        Ref rule(PyIter_Next(it.get()));
        if (!rule) {
          if (PyErr_Occurred()) throw_python_error();
          break;
        }
        RawRule r{parse_element_type(get_entry_by_int_key(rule.get(), 0, rule_context).get()), {}, {}, {}};
        r.ref_nodes = get_entry_by_int_key(rule.get(), 1, rule_context);
        r.xi = get_entry_by_int_key(rule.get(), 2, rule_context);
        r.weights = get_entry_by_int_key(rule.get(), 3, rule_context);
        f.rules.push_back(std::move(r));
      }
    }
    f.components = names_of(get_entry_by_int_key(entry, 0, context).get());
    f.cell_tags = get_entry_by_int_key(entry, 1, context);
    f.values = get_entry_by_int_key(entry, 2, context);
    cell_fields.push_back(std::move(f));
  }
  // A copy of the handle, so the reference run_import receives does not point into the Python
  // object.
  const CoordsHandle holder = *coords;
  if (is_signed) return run_import<std::int64_t>(holder, s[1], s[2], blocks, node_fields, cell_fields, order);
  return run_import<std::uint64_t>(holder, s[1], s[2], blocks, node_fields, cell_fields, order);
}

// The entry layouts promised here are the index lookups in from_arrays, and the four-item blocks
// are the ones to_arrays returns.
const FunctionRegistrar from_arrays_registration(function_def<&from_arrays, kFromArrays>(
    "Build meshes, node fields and element fields on `coords` from flat arrays: the inverse of to_arrays,\n"
    "and the one import every exchange format of the pure-Python layer is built on.\n\n"
    "`node_tags` names the nodes, `node_coords` gives 1 to 3 coordinates per tag (flat); `blocks` holds\n"
    "(element_type, node_tags, cell_tags, groups) or (element_type, node_tags, groups) entries, cells in\n"
    "the `order` numbering (\"pymavlor\"/\"vtk\", \"gmsh\" or \"med\"). `node_fields` holds (components,\n"
    "node_tags, values) entries, `cell_fields` (components, cell_tags, values, layout) entries whose\n"
    "layout is \"cell\" (one value per cell and component) or a list of (element_type, ref_nodes, xi,\n"
    "weights) Gauss rules matched against the kinds' own. Arrays are read in place through the buffer\n"
    "protocol when they hold 8-byte items of the right kind, contiguous; other arrays and plain lists\n"
    "work too, at the cost of a conversion. Tags are signed when `node_tags` is an int64 array,\n"
    "unsigned otherwise. Only nodes that a grouped cell uses are created, and a refused import adds\n"
    "nothing to `coords`. Coordinates beyond the dimension of `coords` must be 0 (round-off aside):\n"
    "3 per tag read into a 2-D `coords` keep x and y of a planar model, and a node off that plane is\n"
    "refused, named by its tag; a tag given twice is refused too.\n\n"
    "Returns (meshes by group name, list of NodeField, list of ElementField)."), "export");

}  // namespace
}  // namespace pym::py
