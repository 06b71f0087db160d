// The Python classes SubMatrix (one block, seen through its shared handle) and Matrix (a list of
// blocks with its assembled state), their operators, and the solve and lump methods.
#include "py/matrix.hpp"

#include <cmath>

#include "base/format.hpp"
#include "dump/matrix.hpp"
#include "ops/matrix/arithmetic.hpp"
#include "ops/matrix/finalize.hpp"
#include "ops/matrix/lump.hpp"
#include "ops/matrix/queries.hpp"
#include "ops/scatter.hpp"
#include "py/aggregate.hpp"
#include "py/binding/options.hpp"
#include "py/classes.hpp"
#include "py/text.hpp"

namespace pym::py {

CancelCheck interpreter_cancel_check() {
  return CancelCheck([](void*) { cancel_check(); }, nullptr);
}

PyObject* solve_impl(const Matrix& matrix, const NodeField& rhs, const SolveOptions& options) {
  return new_instance(solve(matrix, rhs, options, interpreter_cancel_check()));
}

SolveOptions solve_options(PyObject* method, PyObject* cache, PyObject* verbosity) {
  SolveOptions o;
  if (method) o.method = arg("method", [&] { return parse_solver_method(method); });
  if (cache) o.cache = arg("cache", [&] { return to_bool(cache); });
  if (verbosity) o.verbosity = arg("verbosity", [&] { return parse_verbosity(verbosity); });
  return o;
}

namespace {

using Block = SubMatrixHandle;

const char* const kSubClass = "SubMatrix";
const char* const kClass = "Matrix";

PyObject* float_list(std::span<const double> v) {
  Ref l = own(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), from_float(v[i]));
  return l.release();
}

PyObject* text_list(const std::vector<std::string>& v) {
  return list_of(v, [](const std::string& s) { return from_text(s); });
}

PyObject* dof_list(const std::vector<DofLabel>& v) {
  return list_of(v, [](const DofLabel& d) {
    Ref t = own(PyTuple_New(2));
    PyTuple_SetItem(t.get(), 0, from_uint(d.node));
    PyTuple_SetItem(t.get(), 1, from_text(d.var));
    return t.release();
  });
}

void append_entries(PyObject* list, const std::vector<BlockEntry>& entries) {
  for (const BlockEntry& e : entries) {
    Ref t = own(PyTuple_New(5));
    PyTuple_SetItem(t.get(), 0, from_uint(e.row_node));
    PyTuple_SetItem(t.get(), 1, from_text(e.row_var));
    PyTuple_SetItem(t.get(), 2, from_uint(e.col_node));
    PyTuple_SetItem(t.get(), 3, from_text(e.col_var));
    PyTuple_SetItem(t.get(), 4, from_float(e.value));
    if (PyList_Append(list, t.get()) < 0) throw_python_error();
  }
}

PyObject* physics_words(const std::vector<PhysicsCategory>& tags) {
  return list_of(tags, [](PhysicsCategory c) { return from_text(physics_category_word(c)); });
}

// (row node, row field, col node, col field) of get and add_entry, the nodes as (id, Coords).
struct Position {
  std::uint32_t row_node;
  CoordsHandle row_coords;
  std::string row_field;
  std::uint32_t col_node;
  CoordsHandle col_coords;
  std::string col_field;

  // Nodes of another Coords than the matrix's are refused, never read by id.
  void check_on(const CoordsHandle& coords) const {
    if (coords && (!row_coords.same(coords) || !col_coords.same(coords))) fail("mismatched Coords");
  }
};

template <std::size_t N>
Position read_position(const Slots<N>& s) {
  Position p;
  {
    const Shared<Node> n = arg("row_node", [&] { return extract<Node>(s[0]); });
    p.row_node = n->id();
    p.row_coords = n->coords();
  }
  p.row_field = arg("row_field", [&] { return to_text(s[1]); });
  {
    const Shared<Node> n = arg("col_node", [&] { return extract<Node>(s[2]); });
    p.col_node = n->id();
    p.col_coords = n->coords();
  }
  p.col_field = arg("col_field", [&] { return to_text(s[3]); });
  return p;
}

CoordsHandle block_coords(const Block& b) {
  SubMeshHandle support = b.read()->row_support();
  return SubMesh::coords_of(support);
}

// A number operand: its float value, or none (the error cleared) when it does not convert.
std::optional<double> number(PyObject* o) {
  const double x = PyFloat_AsDouble(o);
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return x;
}

// Refuses a divisor that would make every value non-finite, before anything is copied.
void check_divisor(const char* name, double x) {
  if (x == 0.0) raise(PyExc_ZeroDivisionError, std::string(name) + " division by zero");
  if (!std::isfinite(x)) {
    value_error(std::string(name) + " division by " + format_shortest(x) +
                ": every value of the result would be non-finite");
  }
}

// ==== SubMatrix ====

PyObject* sm_add_entry(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"row_node", "row_field", "col_node", "col_field", "value"};
  static constexpr ParameterDescription d{"add_entry", kSubClass, pos, 5};
  auto s = parse<5>(d, args, n, kw);
  Shared<Block> b(self);
  const Position p = read_position(s);
  const double value = arg("value", [&] { return to_float(s[4]); });
  p.check_on(block_coords(*b));
  b->write()->add_entry(p.row_node, p.row_field, p.col_node, p.col_field, value);
  return none();
}

PyObject* sm_get(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"row_node", "row_field", "col_node", "col_field"};
  static constexpr ParameterDescription d{"get", kSubClass, pos, 4};
  auto s = parse<4>(d, args, n, kw);
  Shared<Block> b(self);
  const Position p = read_position(s);
  p.check_on(block_coords(*b));
  return from_float(b->read()->get(p.row_node, p.row_field, p.col_node, p.col_field));
}

template <auto Query>
PyObject* sm_count(PyObject* self) {
  Shared<Block> b(self);
  return from_uint(((*b->read()).*Query)());
}

PyObject* sm_physics(PyObject* self) { return physics_words(Shared<Block>(self)->read()->physics()); }
PyObject* sm_field_names(PyObject* self) { return text_list(Shared<Block>(self)->read()->field_names()); }
PyObject* sm_row_dofs(PyObject* self) { return dof_list(Shared<Block>(self)->read()->row_dofs()); }
PyObject* sm_col_dofs(PyObject* self) { return dof_list(Shared<Block>(self)->read()->col_dofs()); }
PyObject* sm_dense(PyObject* self) { return float_list(Shared<Block>(self)->read()->dense()); }

PyObject* sm_mul_dense(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"x"};
  static constexpr ParameterDescription d{"mul_dense", kSubClass, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<Block> b(self);
  const std::vector<double> x = arg("x", [&] { return to_float_list(s[0]); });
  return float_list(b->read()->mul_dense(x));
}

PyObject* sm_entries(PyObject* self) {
  Shared<Block> b(self);
  const std::vector<BlockEntry> entries = b->read()->entries();
  Ref l = own(PyList_New(0));
  append_entries(l.get(), entries);
  return l.release();
}

PyObject* sm_is_symmetric(PyObject* self) { return from_bool(Shared<Block>(self)->read()->symmetry().is_full()); }
PyObject* sm_factor(PyObject* self) { return from_float(Shared<Block>(self)->read()->factor()); }

Py_ssize_t sm_len(PyObject* self) {
  return guard_size([&] { return static_cast<Py_ssize_t>(Shared<Block>(self)->read()->entry_count()); });
}

PyObject* sm_negative(PyObject* self) {
  return guard([&] { return new_instance(sub_matrix_negated(*Shared<Block>(self))); });
}

PyObject* sm_multiply(PyObject* a, PyObject* b) {
  return guard([&]() -> PyObject* {
    if (auto l = operand<Block>(a)) {
      if (auto x = number(b)) return new_instance(sub_matrix_scaled(**l, *x));
    }
    if (auto r = operand<Block>(b)) {
      if (auto x = number(a)) return new_instance(sub_matrix_scaled(**r, *x));
    }
    return not_implemented();
  });
}

PyObject* sm_divide(PyObject* a, PyObject* b) {
  return guard([&]() -> PyObject* {
    auto l = operand<Block>(a);
    if (!l) return not_implemented();
    const auto x = number(b);
    if (!x) return not_implemented();
    check_divisor("sub_matrix", *x);
    return new_instance(sub_matrix_divided(**l, *x));
  });
}

template <bool Minus>
PyObject* sm_add_or_subtract(PyObject* a, PyObject* b) {
  return guard([&]() -> PyObject* {
    auto l = operand<Block>(a);
    if (!l) return not_implemented();
    if (auto r = operand<Matrix>(b)) {
      return new_instance(Minus ? matrix_from_sub_minus(**l, **r)
                                : [&] {
                                    const Matrix first = matrix_from_sub(**l);
                                    return matrix_concat(first.blocks(), (*r)->blocks());
                                  }());
    }
    if (auto r = operand<Block>(b)) {
      return new_instance(Minus ? Matrix::difference_of_blocks(**l, **r) : matrix_from_sub_pair(**l, **r));
    }
    type_error(std::string(Minus ? "sub_matrix - x" : "sub_matrix + x") +
               ": the right-hand side must be a Matrix or a SubMatrix");
  });
}

PyObject* sm_or(PyObject* a, PyObject* b) {
  return guard([&]() -> PyObject* {
    auto l = operand<Block>(a);
    auto r = operand<Block>(b);
    if (!l || !r) return not_implemented();
    return new_instance(Matrix::finalized_pair(**l, **r));
  });
}

const PropertyBodies kIsSymmetric{&sm_is_symmetric, nullptr}, kFactor{&sm_factor, nullptr};

const ClassDeclaration<Block> sub_declaration(
    "One block (a COO sub-matrix) of a global `Matrix`, viewed by indexing\n"
    "(`matrix[i]`) \u2014 never constructed directly. Build a block at the parent\n"
    "level with `Matrix.block(...)` (a unit `Matrix`), composed with `|`.",
    false);

const ClassBlock sub_members(
    kSubClass,
    {
        fast_def<&sm_add_entry>("add_entry",
                                "add_entry($self, row_node, row_field, col_node, col_field, value)\n--\n\n"
                                "Accumulate `value` at row `(row_node, row_field)`, column\n"
                                "`(col_node, col_field)` (COO entry)."),
        fast_def<&sm_get>("get",
                          "get($self, row_node, row_field, col_node, col_field)\n--\n\n"
                          "Value at row `(row_node, row_field)`, column `(col_node, col_field)`."),
        noarg_def<&sm_count<&SubMatrix::n_rows>>("n_rows", "n_rows($self)\n--\n\nNumber of rows of this block."),
        noarg_def<&sm_count<&SubMatrix::n_cols>>("n_cols", "n_cols($self)\n--\n\nNumber of columns of this block."),
        noarg_def<&sm_count<&SubMatrix::entry_count>>("entry_count",
                                                      "entry_count($self)\n--\n\nNumber of stored COO entries."),
        noarg_def<&sm_count<&SubMatrix::memory_bytes>>(
            "memory_bytes",
            "memory_bytes($self)\n--\n\n"
            "Estimated heap bytes of this block: its stored entries, each an index,\n"
            "an index and a value. Supports and variable names, being shared, are not\n"
            "counted; a computed block stores nothing and answers `0`."),
        noarg_def<&sm_physics>("physics",
                               "physics($self)\n--\n\n"
                               "Physics nature tags of the sub-model that produced this block.\n"
                               "Empty for a block built outside assembly (`Matrix.block`); a coupled\n"
                               "physics may carry several tags. The assembler sets them and\n"
                               "`Matrix.filter` selects blocks by them."),
        noarg_def<&sm_field_names>("field_names",
                                   "field_names($self)\n--\n\nVariable (field) names this block addresses."),
        noarg_def<&sm_row_dofs>("row_dofs",
                                "row_dofs($self)\n--\n\n`(node_id, field_name)` tuples for each row, in order."),
        noarg_def<&sm_col_dofs>("col_dofs",
                                "col_dofs($self)\n--\n\n`(node_id, field_name)` tuples for each column, in order."),
        noarg_def<&sm_dense>("dense", "dense($self)\n--\n\nDense row-major buffer, length `n_rows \u00d7 n_cols`."),
        fast_def<&sm_mul_dense>("mul_dense", "mul_dense($self, x)\n--\n\n`y = A \u00b7 x` (dense)."),
        noarg_def<&sm_entries>("entries",
                               "entries($self)\n--\n\n"
                               "List of `(row_node, row_field, col_node, col_field, value)`\n"
                               "tuples, in insertion order."),
        fast_def<&dump_method<Block, &sub_matrix_dump_text>>(
            "dump",
            "dump($self, precision=3, max_rows=20, max_cols=12)\n--\n\n"
            "Print the full content (third display level) to stdout: values /\n"
            "topology, beyond `repr`'s bounded structure. Returns nothing."),
    },
    {
        {"is_symmetric", &shared_getter_entry, nullptr,
         "Whether this block is symmetric **on its own**. A block that carries only\n"
         "half of a symmetry \u2014 a constraint's `C` or `C\u1d40` \u2014 answers `False`: it is\n"
         "symmetric only paired, which `Matrix.symmetric` is what resolves.",
         const_cast<PropertyBodies*>(&kIsSymmetric)},
        {"factor", &shared_getter_entry, nullptr,
         "The scalar factor applied to every value this block emits (`1.0` unless\n"
         "the parent `Matrix` was built via `matrix * scalar` / `matrix / scalar`).",
         const_cast<PropertyBodies*>(&kFactor)},
    },
    {
        {Py_mp_length, reinterpret_cast<void*>(&sm_len)},
        {Py_tp_repr, reinterpret_cast<void*>(&text_slot<Block, &sub_matrix_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<Block, &sub_matrix_str>)},
        {Py_nb_negative, reinterpret_cast<void*>(&sm_negative)},
        {Py_nb_multiply, reinterpret_cast<void*>(&sm_multiply)},
        {Py_nb_true_divide, reinterpret_cast<void*>(&sm_divide)},
        {Py_nb_add, reinterpret_cast<void*>(&sm_add_or_subtract<false>)},
        {Py_nb_subtract, reinterpret_cast<void*>(&sm_add_or_subtract<true>)},
        {Py_nb_or, reinterpret_cast<void*>(&sm_or)},
    });

// ==== Matrix ====

PyObject* m_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr ParameterDescription d{kClass, nullptr, {}, 0};
  (void)parse<0>(d, args, kwargs);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* o = alloc(type, 0);
  if (!o) throw_python_error();
  auto* inst = instance<Matrix>(o);
  new (&inst->value) Matrix();
  new (&inst->borrow) std::atomic<int>(0);
  return o;
}

// A support of Matrix.block: a SubMesh, or a Mesh of exactly one submesh.
SubMeshHandle support_of(PyObject* o) {
  if (is_instance<SubMeshHandle>(o)) return *extract<SubMeshHandle>(o);
  if (is_instance<Mesh>(o)) {
    const auto mesh = extract<Mesh>(o);
    if (mesh->size() != 1) {
      fail("expected a unitary Mesh (exactly one submesh(es)), found " + std::to_string(mesh->size()));
    }
    return mesh->subs()[0];
  }
  type_error("expected a SubMesh or a unitary Mesh");
}

PyObject* m_block(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"row_support", "col_support", "dual_vars",
                                        "primal_vars", "ordering",    "symmetry"};
  static constexpr ParameterDescription d{"block", kClass, pos, 4};
  auto s = parse<6>(d, args, n, kw);
  std::vector<std::string> dual = arg("dual_vars", [&] { return to_text_list(s[2]); });
  std::vector<std::string> primal = arg("primal_vars", [&] { return to_text_list(s[3]); });
  const std::string ordering_word = s.passed(4) ? arg("ordering", [&] { return to_text(s[4]); }) : "nodes_then_vars";
  const BlockSymmetry symmetry =
      s.passed(5) ? arg("symmetry", [&] { return parse_block_symmetry(s[5]); }) : BlockSymmetry::none();
  DofOrdering ordering = DofOrdering::NodesThenVars;
  if (ordering_word == "vars_then_nodes") {
    ordering = DofOrdering::VarsThenNodes;
  } else if (ordering_word != "nodes_then_vars") {
    value_error("unknown ordering '" + ordering_word + "'; expected 'nodes_then_vars' or 'vars_then_nodes'");
  }
  SubMeshHandle row = support_of(s[0]);
  SubMeshHandle col = support_of(s[1]);
  Matrix m;
  m.add_sub(Block::make(
      SubMatrix::literal(std::move(row), std::move(col), std::move(dual), std::move(primal), ordering, symmetry)));
  return new_instance(std::move(m));
}

PyObject* m_filter(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"physics"};
  static constexpr ParameterDescription d{"filter", kClass, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<Matrix> m(self);
  const PhysicsCategory tag = arg("physics", [&] { return parse_physics_category(s[0]); });
  return new_instance(Matrix::filter(*m, tag));
}

PyObject* m_physics(PyObject* self) {
  Shared<Matrix> m(self);
  std::vector<PhysicsCategory> tags;
  for (const Block& h : m->blocks()) {
    const auto b = h.read();
    for (PhysicsCategory c : b->physics())
      if (std::find(tags.begin(), tags.end(), c) == tags.end()) tags.push_back(c);
  }
  return physics_words(tags);
}

PyObject* m_n_rows(PyObject* self) { return from_uint(dof_layout(*Shared<Matrix>(self)).rows->size()); }
PyObject* m_n_cols(PyObject* self) { return from_uint(dof_layout(*Shared<Matrix>(self)).cols->size()); }
PyObject* m_entry_count(PyObject* self) { return from_uint(Shared<Matrix>(self)->entry_count()); }
PyObject* m_memory_bytes(PyObject* self) { return from_uint(Shared<Matrix>(self)->memory_bytes()); }
PyObject* m_symmetric(PyObject* self) { return from_bool(Shared<Matrix>(self)->is_symmetric()); }
PyObject* m_field_names(PyObject* self) { return text_list(Shared<Matrix>(self)->field_names()); }
PyObject* m_row_dofs(PyObject* self) { return dof_list(matrix_row_dofs(*Shared<Matrix>(self))); }
PyObject* m_col_dofs(PyObject* self) { return dof_list(matrix_col_dofs(*Shared<Matrix>(self))); }
PyObject* m_dense(PyObject* self) { return float_list(matrix_dense(*Shared<Matrix>(self))); }

PyObject* m_get(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"row_node", "row_field", "col_node", "col_field"};
  static constexpr ParameterDescription d{"get", kClass, pos, 4};
  auto s = parse<4>(d, args, n, kw);
  Shared<Matrix> m(self);
  const Position p = read_position(s);
  p.check_on(matrix_coords(*m));
  return from_float(matrix_get(*m, p.row_node, p.row_field, p.col_node, p.col_field));
}

PyObject* m_mul_dense(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"x"};
  static constexpr ParameterDescription d{"mul_dense", kClass, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<Matrix> m(self);
  const std::vector<double> x = arg("x", [&] { return to_float_list(s[0]); });
  return float_list(matrix_mul_dense(*m, x));
}

PyObject* m_entries(PyObject* self) {
  Shared<Matrix> m(self);
  Ref l = own(PyList_New(0));
  for (const Block& h : m->blocks()) append_entries(l.get(), h.read()->entries());
  return l.release();
}

PyObject* m_finalize(PyObject* self) {
  Exclusive<Matrix> m(self);
  finalize(*m);
  return none();
}

PyObject* m_assemble(PyObject* self) {
  Exclusive<Matrix> m(self);
  assemble(*m);
  return none();
}

PyObject* m_solve(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"rhs", "method", "cache", "verbosity"};
  static constexpr ParameterDescription d{"solve", kClass, pos, 1};
  auto s = parse<4>(d, args, n, kw);
  Shared<Matrix> m(self);
  const auto rhs = arg("rhs", [&] { return extract<NodeField>(s[0]); });
  const SolveOptions options = solve_options(s[1], s[2], s[3]);
  return solve_impl(*m, *rhs, options);
}

PyObject* m_lump(PyObject* self) { return new_instance(lump(*Shared<Matrix>(self))); }

PyObject* m_item(PyObject* self, PyObject* key) {
  return guard([&] {
    Shared<Matrix> m(self);
    if (PySlice_Check(key)) return new_instance(Matrix::select(*m, slice_positions(key, m->size())));
    return new_instance(m->blocks()[aggregate_index(key, kClass, m->size())]);
  });
}

PyObject* m_negative(PyObject* self) { return guard([&] { return new_instance(matrix_neg(*Shared<Matrix>(self))); }); }

PyObject* m_multiply(PyObject* a, PyObject* b) {
  return guard([&]() -> PyObject* {
    if (auto l = operand<Matrix>(a)) {
      if (auto u = operand<NodeField>(b)) return new_instance(matrix_mul_node_field(**l, **u));
      return new_instance(matrix_scale(**l, to_float(b)));
    }
    if (auto r = operand<Matrix>(b)) {
      if (auto x = number(a)) return new_instance(matrix_scale(**r, *x));
    }
    return not_implemented();
  });
}

PyObject* m_divide(PyObject* a, PyObject* b) {
  return guard([&]() -> PyObject* {
    auto l = operand<Matrix>(a);
    if (!l) return not_implemented();
    const auto x = number(b);
    if (!x) return not_implemented();
    check_divisor("matrix", *x);
    return new_instance(matrix_div_scalar(**l, *x));
  });
}

template <bool Minus>
PyObject* m_add_or_subtract(PyObject* a, PyObject* b) {
  return guard([&]() -> PyObject* {
    auto l = operand<Matrix>(a);
    if (!l) return not_implemented();
    if (auto r = operand<Matrix>(b)) {
      return new_instance(Minus ? matrix_concat_negated(**l, **r) : matrix_concat((*l)->blocks(), (*r)->blocks()));
    }
    if (auto r = operand<Block>(b)) {
      if (Minus) return new_instance(matrix_append_sub_copy(**l, **r));
      const Matrix copy = matrix_from_sub(**r);
      return new_instance(matrix_concat((*l)->blocks(), copy.blocks()));
    }
    type_error(std::string(Minus ? "matrix - x" : "matrix + x") +
               ": the right-hand side must be a Matrix or a SubMatrix");
  });
}

PyObject* m_or(PyObject* a, PyObject* b) {
  return guard([&]() -> PyObject* {
    if (auto l = operand<Matrix>(a)) {
      if (auto r = operand<Matrix>(b)) {
        Matrix out;
        out.extend_unique((*l)->blocks());
        out.extend_unique((*r)->blocks());
        return new_instance(std::move(out));
      }
      if (auto r = operand<Block>(b)) return new_instance(Matrix::union_sub(**l, **r));
    }
    if (auto r = operand<Matrix>(b)) {
      if (auto l = operand<Block>(a)) {
        Matrix out;
        out.add_sub(**l);
        out.extend_unique((*r)->blocks());
        return new_instance(std::move(out));
      }
    }
    return not_implemented();
  });
}

constexpr char kBlocksWord[] = "sub-matrix(es)";

const PropertyBodies kSymmetric{&m_symmetric, nullptr};

const ClassDeclaration<Matrix> declaration(
    "Matrix()\n--\n\n"
    "A global finite-element matrix, assembled from rectangular blocks\n"
    "(`SubMatrix`).\n\n"
    "Build blocks with `Matrix.block(...)`, compose them with `|`, then call\n"
    "`finalize()` before solving. Index it (`matrix[i]`) to reach a block.");

const ClassBlock members(
    kClass,
    {
        fast_def<&m_block>(
            "block",
            "block($cls, row_support, col_support, dual_vars, primal_vars, ordering=\"nodes_then_vars\", "
            "symmetry=...)\n--\n\n"
            "Matrix.block(row_support, col_support, dual_vars, primal_vars, ordering=\"nodes_then_vars\", "
            "symmetry=\"none\")\n"
            "A single-block `Matrix` (a unit aggregate) holding one empty literal block.\n"
            "Each support is a `SubMesh` view or a unitary `Mesh`; `ordering` is\n"
            "\"nodes_then_vars\" (default) or \"vars_then_nodes\".\n"
            "Fill entries via the block view (`block[0].add_entry(...)`) and\n"
            "compose several blocks with `|`, then `finalize()`.",
            METH_CLASS),
        fast_def<&m_filter>("filter",
                            "filter($self, physics)\n--\n\n"
                            "`Matrix.filter(physics)`: a new `Matrix` holding only the blocks whose\n"
                            "nature set contains `physics` (\"mechanical\", \"thermal\", \"constraint\",\n"
                            "\"other\", \"diffusion\" or \"radiation\"). The blocks are shared.\n"
                            "The result is **not** finalized: call `assemble()` (or `finalize()` for\n"
                            "literal-only blocks) before solving."),
        noarg_def<&m_physics>("physics",
                              "physics($self)\n--\n\n"
                              "`Matrix.physics()`: the physics natures present across this matrix's\n"
                              "blocks (first-seen order, each once); empty if no block is tagged.\n"
                              "Several when the matrix aggregates several physics: a heat model with a\n"
                              "Dirichlet gives [\"thermal\", \"constraint\"]."),
        noarg_def<&m_n_rows>("n_rows", "n_rows($self)\n--\n\nTotal number of rows of the (finalized) global matrix."),
        noarg_def<&m_n_cols>("n_cols",
                             "n_cols($self)\n--\n\nTotal number of columns of the (finalized) global matrix."),
        noarg_def<&m_entry_count>("entry_count",
                                  "entry_count($self)\n--\n\nTotal number of stored entries across all blocks."),
        noarg_def<&m_memory_bytes>(
            "memory_bytes",
            "memory_bytes($self)\n--\n\n"
            "Estimated heap bytes of the matrix: the assembled CSR (a column index\n"
            "and a value per non-zero, an offset per row, a DOF key per row and\n"
            "column) plus whatever the blocks store. The **factorization is not\n"
            "counted**: it is by far the largest part, and the sparse direct solver\n"
            "keeps the size of its factors private."),
        noarg_def<&m_field_names>("field_names",
                                  "field_names($self)\n--\n\nVariable (field) names across the whole matrix."),
        noarg_def<&m_row_dofs>("row_dofs",
                               "row_dofs($self)\n--\n\n`(node_id, field_name)` of each global row, in order."),
        noarg_def<&m_col_dofs>("col_dofs",
                               "col_dofs($self)\n--\n\n`(node_id, field_name)` of each global column, in order."),
        fast_def<&m_get>("get",
                         "get($self, row_node, row_field, col_node, col_field)\n--\n\n"
                         "Value at row `(row_node, row_field)`, column `(col_node, col_field)`."),
        noarg_def<&m_dense>("dense",
                            "dense($self)\n--\n\nDense row-major buffer of the finalized matrix "
                            "(`n_rows \u00d7 n_cols`)."),
        fast_def<&m_mul_dense>("mul_dense", "mul_dense($self, x)\n--\n\n`y = A \u00b7 x` against a dense vector `x`."),
        noarg_def<&m_entries>("entries",
                              "entries($self)\n--\n\n"
                              "List of `(row_node, row_field, col_node, col_field, value)`\n"
                              "tuples \u2014 every entry across every block, in block-insertion order."),
        noarg_def<&m_finalize>("finalize",
                               "finalize($self)\n--\n\n"
                               "Build the global DOF table and CSR. Must be called before any\n"
                               "solver-facing method (`dense`, `mul_dense`, \u2026)."),
        noarg_def<&m_assemble>(
            "assemble",
            "assemble($self)\n--\n\n"
            "Re-assemble this matrix **from its blocks alone** \u2014 no `Model` \u2014\n"
            "mutating it in place. The composition path: after combining blocks of\n"
            "any provenance (via `+`/`-`, `|` union, `add_sub`, `filter`, \u2026),\n"
            "including *computed* ones (which `finalize()` refuses \u2014 the element\n"
            "kernel lives outside `containers`), call this to fold everything into\n"
            "one CSR. Needed, for instance, to solve `(M/dt + K) u = \u2026` :\n"
            "`sys = m / dt + k; sys.assemble(); pymavlor.solver.solve(sys, rhs)`.\n\n"
            "Not needed after a bare `matrix * scalar`: scaling carries the assembled\n"
            "CSR along, scaled."),
        noarg_def<&aggregate_unit<Matrix, Block, kBlocksWord>>(
            "unit",
            "unit($self)\n--\n\n"
            "The sole sub-object **view** of a unitary aggregate\n"
            "(exactly one sub), else a clear error. Use it where the\n"
            "single-zone case needs a sub method: `parent.unit().m(...)`.\n"
            "More honest than `parent[0]` (which silently takes the\n"
            "first of several) \u2014 see `CONVENTIONS.md`."),
        fast_def<&aggregate_add_sub<Matrix, Block>>(
            "add_sub",
            "add_sub($self, sub)\n--\n\n"
            "Append a sub-object **in place** (the handle is shared, not\n"
            "deep-copied). The functional counterpart is `|`, which leaves\n"
            "the operands untouched and returns a fresh aggregate."),
        fast_def<&aggregate_add_subs<Matrix, Block>>(
            "add_subs",
            "add_subs($self, other)\n--\n\n"
            "`add_sub` for a whole aggregate: append **every** zone of\n"
            "`other` **in place**, in order (handles shared, not\n"
            "deep-copied). Plain concatenation: no deduplication, unlike\n"
            "the functional `|`, which leaves both operands untouched\n"
            "and returns a fresh, deduplicated aggregate."),
        fast_def<&dump_method<Matrix, &matrix_dump_text>>(
            "dump",
            "dump($self, precision=3, max_rows=20, max_cols=12)\n--\n\n"
            "Print the full content (third display level) to stdout:\n"
            "every sub-object's values/topology, beyond `repr`'s bounded\n"
            "structure. Returns nothing."),
        fast_def<&m_solve>("solve",
                           "solve($self, rhs, method=..., cache=True, verbosity=...)\n--\n\n"
                           "Solve `A \u00b7 x = rhs` by a sparse LU (`method=\"lu\"`, the default) or a\n"
                           "Cholesky (`\"cholesky\"`, for a matrix that declares itself symmetric and\n"
                           "is positive definite). The matrix must be finalized or assembled and\n"
                           "square. With `cache=True` the factorization is kept on the matrix and\n"
                           "reused by later solves, whatever their `method`; `verbosity` (\"silent\",\n"
                           "\"brief\", \"detailed\") prints one line per factorization. Returns the\n"
                           "solution as a `NodeField` over the column DOFs, one zone per support."),
        noarg_def<&m_lump>("lump",
                           "lump($self)\n--\n\n"
                           "The lumped (diagonal) matrix: each diagonal entry is the sum of its row\n"
                           "in this finalized square matrix. Same DOFs; no blocks; already\n"
                           "assembled, so it can be solved at once. This matrix is unchanged."),
    },
    {
        {"symmetric", &shared_getter_entry, nullptr,
         "Whether the assembled matrix satisfies `A[i][j] == A[j][i]`, by adding up\n"
         "what its blocks declare. A constraint's two rectangular blocks count as one\n"
         "symmetry when **both** are present, and as none when one has been sliced\n"
         "away.",
         const_cast<PropertyBodies*>(&kSymmetric)},
    },
    {
        {Py_tp_new, reinterpret_cast<void*>(&new_trampoline<&m_new>)},
        {Py_mp_subscript, reinterpret_cast<void*>(&m_item)},
        {Py_sq_item, reinterpret_cast<void*>(&item_by_position<&m_item>)},
        {Py_mp_length, reinterpret_cast<void*>(&aggregate_len<Matrix>)},
        {Py_nb_negative, reinterpret_cast<void*>(&m_negative)},
        {Py_nb_multiply, reinterpret_cast<void*>(&m_multiply)},
        {Py_nb_true_divide, reinterpret_cast<void*>(&m_divide)},
        {Py_nb_add, reinterpret_cast<void*>(&m_add_or_subtract<false>)},
        {Py_nb_subtract, reinterpret_cast<void*>(&m_add_or_subtract<true>)},
        {Py_nb_or, reinterpret_cast<void*>(&m_or)},
        {Py_tp_repr, reinterpret_cast<void*>(&text_slot<Matrix, &matrix_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<Matrix, &matrix_str>)},
    });

}  // namespace
}  // namespace pym::py
