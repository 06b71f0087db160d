// The Python classes SubMatrix (one block, seen through its shared handle) and Matrix (a list of
// blocks with its assembled state), their operators, and the solve and lump methods.
#include "py/matrix.hpp"

#include "base/overflow.hpp"
#include "dump/matrix.hpp"
#include "ops/matrix/arithmetic.hpp"
#include "ops/matrix/finalize.hpp"
#include "ops/matrix/lump.hpp"
#include "ops/matrix/queries.hpp"
#include "analysis/scatter.hpp"
#include "base/cancel_poll.hpp"
#include "py/binding/errors.hpp"
#include "py/binding/words.hpp"
#include "py/aggregate.hpp"
#include "py/options.hpp"
#include "py/classes.hpp"
#include "py/text.hpp"

namespace pym::py {

// Carries matrix operations from Python to the C++ library along one route: borrow the object
// behind self or an operand, convert the arguments, call a library function and wrap the result in
// a new instance. Blocks are held through shared handles and reached with read() or write(), so an
// entry added through a view lands in the block that the matrix holds. Binary operators test the
// operand types in turn and answer NotImplemented or raise when none fits. The two member tables
// bind the functions to their Python names. The solve and option helpers before the unnamed
// namespace have external linkage.
PyObject* solve_impl(const Matrix& matrix, const NodeField& rhs, const SolveOptions& options) {
  return new_instance(solve(matrix, rhs, options, interpreter_cancel_check()));
}

// A null pointer stands for an argument the caller left out: its field then keeps the default that
// SolveOptions gives it. The conversions run in the order method, cache, verbosity, so the first
// bad one decides the error.
SolveOptions solve_options(PyObject* method, PyObject* cache, PyObject* verbosity) {
  SolveOptions o;
  if (method) o.method = arg("method", [&] { return parse_solver_method(method); });
  if (cache) o.cache = arg("cache", [&] { return to_bool(cache); });
  if (verbosity) o.verbosity = arg("verbosity", [&] { return parse_verbosity(verbosity); });
  return o;
}

PyObject* solve_eliminate_impl(const Matrix& matrix, const Model& model, const NodeField& rhs,
                               const SolveOptions& options) {
  return new_instance(solve_eliminate(matrix, model, rhs, options, interpreter_cancel_check()));
}

// Works like solve_options, with null meaning omitted, but also covers the settings of the
// active-set loop. The defaults are those of UnilateralOptions, not values written here.
UnilateralOptions unilateral_options(PyObject* method, PyObject* active_set, PyObject* cache, PyObject* max_iter,
                                     PyObject* tol, PyObject* verbosity) {
  UnilateralOptions o;
  if (method) o.method = arg("method", [&] { return parse_solver_method(method); });
  std::optional<std::string> word;
  // None counts as omitted here, in line with the None shown as default in the signature. The
  // other options have no such case: None goes to their converter like any other object.
  if (active_set && active_set != Py_None) word = arg("active_set", [&] { return to_text(active_set); });
  if (cache) o.cache = arg("cache", [&] { return to_bool(cache); });
  if (max_iter) o.max_iter = arg("max_iter", [&] { return to_uint64(max_iter); });
  if (tol) o.tol = arg("tol", [&] { return to_float(tol); });
  if (verbosity) o.verbosity = arg("verbosity", [&] { return parse_verbosity(verbosity); });
  // The word is looked up after the other options have been converted, so a call with both an
  // unknown active_set and a tol that does not convert reports tol. Without a word, o.strategy
  // keeps its default.
  if (word) {
    const auto strategy = find_word_exact(kActiveSetWords, *word);
    if (!strategy) value_error("unknown active-set method '" + *word + "' (expected 'schur' or 'refactorize')");
    o.strategy = *strategy;
  }
  return o;
}

PyObject* solve_unilateral_impl(const Matrix& matrix, const Model& model, const NodeField& rhs,
                                const UnilateralOptions& options) {
  return new_instance(solve_unilateral(matrix, model, rhs, options, interpreter_cancel_check()));
}

namespace {

using Block = SubMatrixHandle;

// These names go into the method descriptions and, for Matrix, into index errors too: key 7 on a
// matrix of 3 blocks gives "Matrix index 7 out of range (len=3)".
constexpr const char* kSubClass = "SubMatrix";
constexpr const char* kClass = "Matrix";

// Copies the values into a new Python list of the same length; an empty span gives an empty list.
// The span does not own its data, so the caller must keep the source alive until this returns.
PyObject* float_list(std::span<const double> v) {
  Ref l = own(PyList_New(static_cast<Py_ssize_t>(v.size())));
  // PyList_SetItem takes over the new reference from from_float, so nothing is released here. The
  // list itself stays in the Ref until release() passes it to the caller.
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), from_float(v[i]));
  return l.release();
}

PyObject* text_list(const std::vector<std::string>& v) {
  return list_of(v, [](const std::string& s) { return from_text(s); });
}

// Each label becomes a two-item tuple: node 7 with var "T" gives (7, "T"). The order of v is kept,
// so the position in the list is the row or column number.
PyObject* dof_list(const std::vector<DofLabel>& v) {
  return list_of(v, [](const DofLabel& d) {
    Ref t = own(PyTuple_New(2));
    PyTuple_SetItem(t.get(), 0, from_uint(d.node));
    PyTuple_SetItem(t.get(), 1, from_text(d.var));
    return t.release();
  });
}

// Appends to a list the caller supplies instead of returning one, which lets m_entries gather
// several blocks in a single list while sm_entries passes the list for one block.
void append_entries(PyObject* list, const std::vector<BlockEntry>& entries) {
  for (const BlockEntry& e : entries) {
    Ref t = own(PyTuple_New(5));
    PyTuple_SetItem(t.get(), 0, from_uint(e.row_node));
    PyTuple_SetItem(t.get(), 1, from_text(e.row_var));
    PyTuple_SetItem(t.get(), 2, from_uint(e.col_node));
    PyTuple_SetItem(t.get(), 3, from_text(e.col_var));
    PyTuple_SetItem(t.get(), 4, from_float(e.value));
    // PyList_Append takes its own reference, unlike PyTuple_SetItem above, so t still owns one and
    // drops it at the end of each turn.
    if (PyList_Append(list, t.get()) < 0) throw_python_error();
  }
}

PyObject* physics_words(const std::vector<PhysicsCategory>& tags) {
  return list_of(tags, [](PhysicsCategory c) { return from_text(physics_category_word(c)); });
}

// (row node, row field, col node, col field) of get and add_entry, the nodes as (id, Coords).
struct Position {
  std::uint32_t row_node;
  // Kept next to the id because the Node object is let go inside read_position, while check_on
  // compares the Coords later. An id has a meaning only within its own Coords.
  CoordsHandle row_coords;
  std::string row_field;
  std::uint32_t col_node;
  CoordsHandle col_coords;
  std::string col_field;

  // Nodes of another Coords than the matrix's are refused, never read by id.
  void check_on(const CoordsHandle& coords) const {
    // The row node is compared first, so when both nodes are foreign the error is about the row.
    check_coords_match(coords, row_coords);
    check_coords_match(coords, col_coords);
  }
};

// Reads slots 0 to 3, which hold the same four arguments in get and in add_entry. The slot count
// is a template parameter so that both fit: add_entry has a fifth slot, the value, and reads it
// itself.
template <std::size_t N>
Position read_position(const Slots<N>& s) {
  Position p;
  {
    // The inner scope ends the borrow of the row node before the next argument is converted. What
    // is needed later, the id and the Coords handle, has been copied into p by then.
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

// The Coords of the row support stand for the whole block, and a column node is compared with them
// as well. The read borrow ends with the first statement, so callers may go on to write()
// afterwards.
CoordsHandle block_coords(const Block& b) {
  SubMeshHandle support = b.read()->row_support();
  return SubMesh::coords_of(support);
}

// A number operand: its float value, or none (the error cleared) when it does not convert.
std::optional<double> number(PyObject* o) {
  // PyFloat_AsDouble returns -1.0 on failure, which is also a valid number, so the pending error
  // decides. A real -1.0 is returned as it is; a str, or an int such as 10**400 that no double can
  // hold, gives none.
  const double x = PyFloat_AsDouble(o);
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return x;
}

// Refuses a divisor that would make every value non-finite, before anything is copied.
void check_divisor(const char* name, double x) {
  // The operator's own name is passed in ("matrix" or "sub_matrix") for use in the message. No
  // refusal means that the division can go ahead.
  const auto refusal = divisor_refusal(name, x);
  if (!refusal) return;
  // Zero raises ZeroDivisionError, the type Python's own division uses, so callers can catch it in
  // the usual way. The other kinds of refusal raise ValueError.
  raise(refusal->kind == DivisorRefusal::Kind::Zero ? PyExc_ZeroDivisionError : PyExc_ValueError, refusal->message);
}

// ==== SubMatrix ====

constexpr auto kSmAddEntry =
    describe("add_entry", kSubClass, "row_node", "row_field", "col_node", "col_field", "value");

// Everything that can be refused in the arguments is dealt with before write() is called: first
// the conversions, then the Coords check. A bad node, field or value type therefore leaves the
// block as it was.
PyObject* sm_add_entry(PyObject* self, const Slots<5>& s) {
  Shared<Block> b(self);
  const Position p = read_position(s);
  const double value = arg("value", [&] { return to_float(s[4]); });
  p.check_on(block_coords(*b));
  b->write()->add_entry(p.row_node, p.row_field, p.col_node, p.col_field, value);
  return none();
}

constexpr auto kSmGet = describe("get", kSubClass, "row_node", "row_field", "col_node", "col_field");

// Takes the same steps as sm_add_entry up to the Coords check, but then needs just a read borrow.
// The lookup stays within this block, so contributions of other blocks at the same position are
// not part of the answer.
PyObject* sm_get(PyObject* self, const Slots<4>& s) {
  Shared<Block> b(self);
  const Position p = read_position(s);
  p.check_on(block_coords(*b));
  return from_float(b->read()->get(p.row_node, p.row_field, p.col_node, p.col_field));
}

// One wrapper for the getters that return a count. Query is a pointer to a member function of
// SubMatrix, fixed at compile time, so each instantiation is a plain function that the member
// table can point to.
template <auto Query>
PyObject* sm_count(PyObject* self) {
  Shared<Block> b(self);
  // The inner parentheses are required, because a call binds more tightly than the .* operator.
  // The read borrow is a temporary that lasts until the number has been converted.
  return from_uint(((*b->read()).*Query)());
}

PyObject* sm_physics(PyObject* self) { return physics_words(Shared<Block>(self)->read()->physics()); }
PyObject* sm_field_names(PyObject* self) { return text_list(Shared<Block>(self)->read()->field_names()); }
PyObject* sm_row_dofs(PyObject* self) { return dof_list(Shared<Block>(self)->read()->row_dofs()); }
PyObject* sm_col_dofs(PyObject* self) { return dof_list(Shared<Block>(self)->read()->col_dofs()); }
// float_list sees the values through a span. The read borrow and a temporary returned by dense()
// both live until the end of the full expression, by which time the list has been filled.
PyObject* sm_dense(PyObject* self) { return float_list(Shared<Block>(self)->read()->dense()); }

constexpr auto kSmMulDense = describe("mul_dense", kSubClass, "x");

// x is read up to the column count; a longer one is refused by the length it reports, unread.
PyObject* sm_mul_dense(PyObject* self, const Slots<1>& s) {
  Shared<Block> b(self);
  // The column count is fetched first because it limits how many items of x are converted below.
  const std::size_t n = b->read()->n_cols();
  const auto x = arg("x", [&] { return to_prefix<double>(s[0], n); });
  // With 6 columns, an x that reports a million items is judged on that length, without a million
  // conversions. A shorter x is not cut and goes on to mul_dense with the items it has.
  if (x.cut()) b->read()->check_mul_dense_length(x.length);
  return float_list(b->read()->mul_dense(x.items));
}

PyObject* sm_entries(PyObject* self) {
  Shared<Block> b(self);
  // The entries are copied into a local vector, so the read borrow ends with this statement and
  // the Python tuples are built without holding the block.
  const std::vector<BlockEntry> entries = b->read()->entries();
  Ref l = own(PyList_New(0));
  append_entries(l.get(), entries);
  return l.release();
}

PyObject* sm_is_symmetric(PyObject* self) { return from_bool(Shared<Block>(self)->read()->symmetry().is_full()); }
PyObject* sm_factor(PyObject* self) {
  Shared<Block> block(self);
  // One borrow covers both the test and the return, so post_factor and factor come from the same
  // state of the block.
  const auto b = block->read();
  // A post_factor other than 1.0 means that no single double describes the scaling. Two scalings
  // by 1e200 would need 1e400, beyond the largest double of about 1.8e308, so returning factor()
  // alone would report the wrong scale.
  if (b->post_factor() != 1.0) {
    fail_overflow("factor: this block is scaled by " + factor_text(*b) +
                  ", past the largest double; its values take the two factors one after the other");
  }
  return from_float(b->factor());
}

// This also decides the truth value in Python, as the slot list has no nb_bool: a block without
// stored entries has length 0 and counts as false in "if block:".
Py_ssize_t sm_len(PyObject* self) {
  return static_cast<Py_ssize_t>(Shared<Block>(self)->read()->entry_count());
}

PyObject* sm_negative(PyObject* self) {
  return new_instance(sub_matrix_negated(*Shared<Block>(self)));
}

// Python calls this slot for block * x and for x * block alike, so the block may be either operand
// and both sides are tried. For block * block neither side is a number, and the result is
// NotImplemented.
PyObject* sm_multiply(PyObject* a, PyObject* b) {
  if (auto l = operand<Block>(a)) {
    if (auto x = number(b)) return new_instance(sub_matrix_scaled(**l, *x));
  }
  if (auto r = operand<Block>(b)) {
    if (auto x = number(a)) return new_instance(sub_matrix_scaled(**r, *x));
  }
  return not_implemented();
}

// Division works one way: the block has to be on the left, so 2.0 / block yields NotImplemented. A
// right operand that is not a number does the same, and Python then raises its own TypeError if
// nothing else handles it.
PyObject* sm_divide(PyObject* a, PyObject* b) {
  auto l = operand<Block>(a);
  if (!l) return not_implemented();
  const auto x = number(b);
  if (!x) return not_implemented();
  check_divisor("sub_matrix", *x);
  return new_instance(sub_matrix_divided(**l, *x));
}

// Serves both + and -, chosen at compile time by Minus. The left operand must be a block; the
// right one may be a Matrix or a block, and the result is a Matrix in either case.
template <bool Minus>
PyObject* sm_add_or_subtract(PyObject* a, PyObject* b) {
  auto l = operand<Block>(a);
  if (!l) return not_implemented();
  if (auto r = operand<Matrix>(b)) {
    if (Minus) return new_instance(matrix_from_sub_minus(**l, **r));
    // For a sum the block is first wrapped in a Matrix of its own, so that the general matrix sum
    // applies, with the block as left operand.
    return new_instance(matrix_sum(matrix_from_sub(**l), **r));
  }
  if (auto r = operand<Block>(b)) {
    return new_instance(Minus ? Matrix::difference_of_blocks(**l, **r) : matrix_from_sub_pair(**l, **r));
  }
  // Raises instead of returning NotImplemented, so block + 1 names the accepted types. It also
  // means that Python does not go on to try the operator of the right operand.
  type_error(std::string(Minus ? "sub_matrix - x" : "sub_matrix + x") +
             ": the right-hand side must be a Matrix or a SubMatrix");
}

PyObject* sm_or(PyObject* a, PyObject* b) {
  auto l = operand<Block>(a);
  auto r = operand<Block>(b);
  // A block | matrix expression passes through here first. NotImplemented makes Python call the
  // Matrix slot, m_or, which has a branch for a block on the left.
  if (!l || !r) return not_implemented();
  return new_instance(finalized_pair(**l, **r));
}

const PropertyBodies kIsSymmetric{&sm_is_symmetric, nullptr}, kFactor{&sm_factor, nullptr};

// No constructor is given, unlike in the Matrix declaration further down. Python code gets its
// blocks from an existing Matrix, for instance through m_item.
const ClassDeclaration<Block> sub_declaration(
    "One block (a COO sub-matrix) of a global `Matrix`, viewed by indexing\n"
    "(`matrix[i]`) \u2014 never constructed directly. Build a block at the parent\n"
    "level with `Matrix.block(...)` (a unit `Matrix`), composed with `|`.");

// A method with arguments takes its name and parameters from its describe constant, while a noarg
// entry names itself here. The number of names in describe matches the N of Slots<N>, and the
// slots follow the same order, so a new parameter has to be added in both places.
const ClassBlock sub_members(
    kSubClass,
    {
        method_def<&sm_add_entry, kSmAddEntry>(
                                "Accumulate `value` at row `(row_node, row_field)`, column\n"
                                "`(col_node, col_field)` (COO entry).\n\n"
                                "The parent `Matrix`'s assembled state is a snapshot: an entry added\n"
                                "after its `finalize()` is seen by this block's `get`, `dense` and\n"
                                "`entries`, but not by the parent's `get`, `dense`, `mul_dense` or\n"
                                "`solve`, not even after a second `finalize()`. Call the parent's\n"
                                "`assemble()`, which recomputes it from the blocks."),
        method_def<&sm_get, kSmGet>(
                          "Value at row `(row_node, row_field)`, column `(col_node, col_field)`:\n"
                          "the sum of this block's stored entries there. A computed block (from\n"
                          "`stiffness`, `mass`, `tangent`, \u2026) stores none and answers 0.0: its\n"
                          "values live only in the assembled `Matrix`; read them with `Matrix.get`."),
        noarg_def<&sm_count<&SubMatrix::n_rows>>("n_rows", "Number of rows of this block."),
        noarg_def<&sm_count<&SubMatrix::n_cols>>("n_cols", "Number of columns of this block."),
        noarg_def<&sm_count<&SubMatrix::entry_count>>("entry_count",
                                                      "Number of stored COO entries."),
        noarg_def<&sm_count<&SubMatrix::memory_bytes>>(
            "memory_bytes",
            "Estimated heap bytes of this block: its stored entries, each an index,\n"
            "an index and a value. Supports and variable names, being shared, are not\n"
            "counted; a computed block stores nothing and answers `0`."),
        noarg_def<&sm_physics>("physics",
                               "Physics nature tags of the sub-model that produced this block.\n"
                               "Empty for a block built outside assembly (`Matrix.block`); a coupled\n"
                               "physics may carry several tags. The assembler sets them and\n"
                               "`Matrix.filter` selects blocks by them."),
        noarg_def<&sm_field_names>("field_names",
                                   "Variable (field) names this block addresses."),
        noarg_def<&sm_row_dofs>("row_dofs",
                                "`(node_id, field_name)` tuples for each row, in order."),
        noarg_def<&sm_col_dofs>("col_dofs",
                                "`(node_id, field_name)` tuples for each column, in order."),
        noarg_def<&sm_dense>("dense",
                             "Dense row-major buffer, length `n_rows \u00d7 n_cols`, of this block's\n"
                             "stored entries. A computed block (from `stiffness`, `mass`, `tangent`,\n"
                             "\u2026) stores none and answers zeros: use the assembled `Matrix.dense`."),
        method_def<&sm_mul_dense, kSmMulDense>(
            "`y = A \u00b7 x` (dense), over this block's stored entries. A computed block\n"
            "(from `stiffness`, `mass`, `tangent`, \u2026) stores none and answers zeros:\n"
            "use the assembled `Matrix.mul_dense`."),
        noarg_def<&sm_entries>("entries",
                               "List of `(row_node, row_field, col_node, col_field, value)`\n"
                               "tuples, in insertion order."),
        dump_def<Block, &sub_matrix_dump_text>(
            "Print the full content (third display level) to stdout: values /\n"
            "topology, beyond `repr`'s bounded structure. Returns nothing."),
    },
    {
        property("is_symmetric",
         "Whether this block is symmetric **on its own**. A block that carries only\n"
         "half of a symmetry \u2014 a constraint's `C` or `C\u1d40` \u2014 answers `False`: it is\n"
                 "symmetric only paired, which `Matrix.symmetric` is what resolves.",
                 kIsSymmetric),
        property("factor",
         "The scalar factor applied to every value this block emits (`1.0` unless\n"
                 "the parent `Matrix` was built via `matrix * scalar` / `matrix / scalar`).\n"
                 "Two scalings whose product passes the largest double stay apart, applied one\n"
                 "after the other: a computed block then raises `OverflowError` here, a literal\n"
                 "block takes both into its entries and its factor is `1.0`.",
                 kFactor),
    },
    slot_list({{slot<Py_mp_length, &sm_len>(), slot<Py_nb_negative, &sm_negative>(),
                slot<Py_nb_multiply, &sm_multiply>(), slot<Py_nb_true_divide, &sm_divide>(),
                slot<Py_nb_add, &sm_add_or_subtract<false>>(), slot<Py_nb_subtract, &sm_add_or_subtract<true>>(),
                slot<Py_nb_or, &sm_or>()},
               text_slots<Block, &sub_matrix_repr, &sub_matrix_str>()}));

// ==== Matrix ====

constexpr auto kMNew = describe("Matrix", nullptr);

// Builds the instance from the type that is handed in, not from a fixed class, so that a Python
// subclass can get an object of its own type. The new Matrix starts without blocks.
PyObject* m_new(PyTypeObject* type, const Slots<0>&) {
  return new_instance_of(type, Matrix());
}

// A support of Matrix.block: a SubMesh, or a Mesh of exactly one submesh.
SubMeshHandle support_of(PyObject* o) {
  // A SubMesh handle is taken as it is, whereas a Mesh goes through unit(), which reduces it to
  // its one submesh. Other objects end in the type error below.
  if (is_instance<SubMeshHandle>(o)) return *extract<SubMeshHandle>(o);
  if (is_instance<Mesh>(o)) return unit(*extract<Mesh>(o));
  type_error("expected a SubMesh or a unitary Mesh");
}

// The default texts belong to the signature. The values used when ordering or symmetry is omitted
// are set in m_block, so a changed default has to be changed there too.
constexpr auto kMBlock = describe("block", kClass, "row_support", "col_support", "dual_vars", "primal_vars",
                                  opt("ordering", "\"nodes_then_vars\""), opt("symmetry", "..."));

// A class method: the unnamed first parameter is the class, not an instance. The variable lists
// are converted first, then the option words, and the supports last, so a call with several bad
// arguments reports the variables before the supports.
PyObject* m_block(PyObject*, const Slots<6>& s) {
  std::vector<std::string> dual = arg("dual_vars", [&] { return to_text_list(s[2]); });
  std::vector<std::string> primal = arg("primal_vars", [&] { return to_text_list(s[3]); });
  const std::string ordering_word = s.passed(4) ? arg("ordering", [&] { return to_text(s[4]); }) : "nodes_then_vars";
  // When symmetry is left out, the block declares none. The declaration is passed on with the new
  // block and is what is_symmetric later reads.
  const BlockSymmetry symmetry =
      s.passed(5) ? arg("symmetry", [&] { return parse_block_symmetry(s[5]); }) : BlockSymmetry::none();
  // Matched byte for byte, unlike the other option words.
  const std::optional<DofOrdering> found = find_word_exact(kDofOrderingWords, ordering_word);
  // Because the match is exact, "Nodes_Then_Vars" is refused here as well; the message lists the
  // two accepted spellings.
  if (!found) value_error("unknown ordering '" + ordering_word + "'; expected 'nodes_then_vars' or 'vars_then_nodes'");
  const DofOrdering ordering = *found;
  SubMeshHandle row = support_of(s[0]);
  SubMeshHandle col = support_of(s[1]);
  Matrix m;
  // The locals are moved because they are not used again. The new block is wrapped in a handle,
  // and the matrix leaves here with this single block, reachable as m[0].
  m.add_sub(Block::make(
      SubMatrix::literal(std::move(row), std::move(col), std::move(dual), std::move(primal), ordering, symmetry)));
  return new_instance(std::move(m));
}

constexpr auto kMFilter = describe("filter", kClass, "physics");

// The category is parsed before any block is looked at, so an unknown word fails even on an empty
// matrix. The result is a separate Matrix, and self keeps its block list.
PyObject* m_filter(PyObject* self, const Slots<1>& s) {
  Shared<Matrix> m(self);
  const PhysicsCategory tag = arg("physics", [&] { return parse_physics_category(s[0]); });
  return new_instance(Matrix::filter(*m, tag));
}

PyObject* m_physics(PyObject* self) {
  Shared<Matrix> m(self);
  // Kept as a vector with a linear search, so that the first-seen order survives. Blocks tagged
  // thermal, constraint and again thermal give ["thermal", "constraint"].
  std::vector<PhysicsCategory> tags;
  for (const Block& h : m->blocks()) {
    // The borrow has a name so that it outlives the loop. Before C++23, a temporary read() inside
    // the range expression would be destroyed before the loop body runs.
    const auto b = h.read();
    for (PhysicsCategory c : b->physics())
      if (std::find(tags.begin(), tags.end(), c) == tags.end()) tags.push_back(c);
  }
  return physics_words(tags);
}

// In these one-line getters the temporary Shared lasts to the end of the full expression, so the
// matrix stays borrowed until the Python result has been built.
PyObject* m_n_rows(PyObject* self) { return from_uint(dof_layout(*Shared<Matrix>(self)).rows->size()); }
PyObject* m_n_cols(PyObject* self) { return from_uint(dof_layout(*Shared<Matrix>(self)).cols->size()); }
PyObject* m_entry_count(PyObject* self) { return from_uint(Shared<Matrix>(self)->entry_count()); }
PyObject* m_memory_bytes(PyObject* self) { return from_uint(Shared<Matrix>(self)->memory_bytes()); }
PyObject* m_symmetric(PyObject* self) { return from_bool(Shared<Matrix>(self)->is_symmetric()); }
PyObject* m_field_names(PyObject* self) { return text_list(Shared<Matrix>(self)->field_names()); }
PyObject* m_row_dofs(PyObject* self) { return dof_list(matrix_row_dofs(*Shared<Matrix>(self))); }
PyObject* m_col_dofs(PyObject* self) { return dof_list(matrix_col_dofs(*Shared<Matrix>(self))); }
PyObject* m_dense(PyObject* self) { return float_list(matrix_dense(*Shared<Matrix>(self))); }

constexpr auto kMGet = describe("get", kClass, "row_node", "row_field", "col_node", "col_field");

// Uses the same argument reading as the block's get, but compares the nodes with the Coords of the
// matrix and looks the value up in the matrix as a whole, not in one block.
PyObject* m_get(PyObject* self, const Slots<4>& s) {
  Shared<Matrix> m(self);
  const Position p = read_position(s);
  p.check_on(matrix_coords(*m));
  return from_float(matrix_get(*m, p.row_node, p.row_field, p.col_node, p.col_field));
}

constexpr auto kMMulDense = describe("mul_dense", kClass, "x");

PyObject* m_mul_dense(PyObject* self, const Slots<1>& s) {
  Shared<Matrix> m(self);
  const std::uint64_t n = matrix_col_count(*m);
  const auto x = arg("x", [&] { return to_prefix<double>(s[0], n); });
  // Same scheme as in sm_mul_dense: a cut x is judged by the length it reports, and the product is
  // formed from x.items.
  if (x.cut()) check_mul_dense_length(*m, x.length);
  return float_list(matrix_mul_dense(*m, x.items));
}

// Reads the blocks, not the assembled state, so an entry added after finalize() does appear.
// Nothing is summed: two blocks holding 2.0 and 3.0 at the same position contribute two tuples.
PyObject* m_entries(PyObject* self) {
  Shared<Matrix> m(self);
  Ref l = own(PyList_New(0));
  for (const Block& h : m->blocks()) append_entries(l.get(), h.read()->entries());
  return l.release();
}

// Takes an exclusive borrow because the call changes the matrix itself, whereas the getters and
// the solve methods take a shared one.
PyObject* m_finalize(PyObject* self) {
  Exclusive<Matrix> m(self);
  finalize(*m);
  return none();
}

PyObject* m_assemble(PyObject* self) {
  Exclusive<Matrix> m(self);
  const CancelCheck cancel = interpreter_cancel_check();
  // assemble() has no parameter for the cancel check, so the check is installed through this scope
  // for the duration of the call. It must be declared after cancel: locals are destroyed in
  // reverse order, so the scope ends while the check still exists.
  const CancelScope polled(cancel);
  assemble(*m);
  return none();
}

constexpr auto kMSolve =
    describe("solve", kClass, "rhs", opt("method", "..."), opt("cache", "True"), opt("verbosity", "..."));

// A shared borrow is enough, as solve_impl takes the matrix as const, with or without the cache.
// Both m and rhs are locals and stay borrowed until the solve has returned.
PyObject* m_solve(PyObject* self, const Slots<4>& s) {
  Shared<Matrix> m(self);
  const auto rhs = arg("rhs", [&] { return extract<NodeField>(s[0]); });
  const SolveOptions options = solve_options(s[1], s[2], s[3]);
  return solve_impl(*m, *rhs, options);
}

constexpr auto kMSolveEliminate = describe("solve_eliminate", kClass, "model", "rhs", opt("method", "..."),
                                           opt("cache", "True"), opt("verbosity", "..."));

PyObject* m_solve_eliminate(PyObject* self, const Slots<5>& s) {
  Shared<Matrix> m(self);
  const auto model = arg("model", [&] { return extract<Model>(s[0]); });
  const auto rhs = arg("rhs", [&] { return extract<NodeField>(s[1]); });
  // The options start at slot 2 because model and rhs take the first two; in m_solve they start at
  // slot 1.
  const SolveOptions options = solve_options(s[2], s[3], s[4]);
  return solve_eliminate_impl(*m, *model, *rhs, options);
}

// The texts 100 and 1e-10 describe the defaults without setting them. unilateral_options leaves an
// omitted max_iter or tol at the value in UnilateralOptions, so the two places have to agree.
constexpr auto kMSolveUnilateral =
    describe("solve_unilateral", kClass, "model", "rhs", opt("method", "..."), opt("active_set", "None"),
             opt("cache", "True"), opt("max_iter", "100"), opt("tol", "1e-10"), opt("verbosity", "..."));

PyObject* m_solve_unilateral(PyObject* self, const Slots<8>& s) {
  Shared<Matrix> m(self);
  const auto model = arg("model", [&] { return extract<Model>(s[0]); });
  const auto rhs = arg("rhs", [&] { return extract<NodeField>(s[1]); });
  // The six slots are passed in the order of the signature: method, active_set, cache, max_iter,
  // tol, verbosity. They all have the type PyObject*, so the compiler would not notice two of them
  // swapped.
  const UnilateralOptions options = unilateral_options(s[2], s[3], s[4], s[5], s[6], s[7]);
  return solve_unilateral_impl(*m, *model, *rhs, options);
}

// The matrix is borrowed as shared and the diagonal form comes back as a separate Matrix.
PyObject* m_lump(PyObject* self) { return new_instance(lump(*Shared<Matrix>(self))); }

// The kind of key decides the result type: a slice gives a Matrix, even for one block as in
// m[0:1], while an integer gives the block itself. With 3 blocks, m[-1] is the block at position 2
// and m[3] raises an index error.
PyObject* m_item(PyObject* self, PyObject* key) {
  Shared<Matrix> m(self);
  if (PySlice_Check(key)) return new_instance(Matrix::select(*m, slice_positions(key, m->size())));
  return new_instance(m->blocks()[aggregate_index(key, kClass, m->size())]);
}

PyObject* m_negative(PyObject* self) { return new_instance(matrix_neg(*Shared<Matrix>(self))); }

// With the Matrix on the left, a NodeField is tried first and anything else must convert to a
// number. With the Matrix on the right, as in 2.0 * matrix, a number is the one accepted left
// operand.
PyObject* m_multiply(PyObject* a, PyObject* b) {
  if (auto l = operand<Matrix>(a)) {
    if (auto u = operand<NodeField>(b)) return new_instance(matrix_mul_node_field(**l, **u));
    // Uses to_float, not number(), so for a left Matrix a failed conversion ends in an error from
    // here and not in NotImplemented.
    const double x = to_float(b);
    return new_instance(matrix_scale(**l, x));
  }
  if (auto r = operand<Matrix>(b)) {
    if (auto x = number(a)) return new_instance(matrix_scale(**r, *x));
  }
  return not_implemented();
}

// Follows sm_divide: a Matrix on the left and a number on the right, otherwise NotImplemented.
// Unlike m_multiply, it uses number(), so a failed conversion is cleared, not raised.
PyObject* m_divide(PyObject* a, PyObject* b) {
  auto l = operand<Matrix>(a);
  if (!l) return not_implemented();
  const auto x = number(b);
  if (!x) return not_implemented();
  // Runs before matrix_div_scalar, so a refused divisor costs no copy of the matrix.
  check_divisor("matrix", *x);
  return new_instance(matrix_div_scalar(**l, *x));
}

// The counterpart of sm_add_or_subtract with a Matrix on the left. Together they cover the four
// pairings of Matrix and block; a left operand of another type, as in 1 + matrix, gives
// NotImplemented.
template <bool Minus>
PyObject* m_add_or_subtract(PyObject* a, PyObject* b) {
  auto l = operand<Matrix>(a);
  if (!l) return not_implemented();
  if (auto r = operand<Matrix>(b)) {
    return new_instance(Minus ? matrix_concat_negated(**l, **r) : matrix_sum(**l, **r));
  }
  if (auto r = operand<Block>(b)) {
    if (Minus) return new_instance(matrix_append_sub_copy(**l, **r));
    // The block is wrapped as a Matrix so that the same sum serves both kinds of right operand.
    // For a difference, the branch above passes the block on directly.
    return new_instance(matrix_sum(**l, matrix_from_sub(**r)));
  }
  type_error(std::string(Minus ? "matrix - x" : "matrix + x") +
             ": the right-hand side must be a Matrix or a SubMatrix");
}

// Handles three pairings: matrix | matrix, matrix | block and block | matrix. Two blocks are left
// to sm_or. Each Matrix operand goes through check_blocks_hold_values before the union is built,
// so a refusal there comes before any result exists.
PyObject* m_or(PyObject* a, PyObject* b) {
  if (auto l = operand<Matrix>(a)) {
    if (auto r = operand<Matrix>(b)) {
      check_blocks_hold_values(**l, "union");
      check_blocks_hold_values(**r, "union");
      Matrix out;
      // The left blocks go in first, so they come first in the result. If the operands hold blocks
      // A, B and B, C with B shared, the union is A, B, C, whereas + does not go through
      // extend_unique.
      out.extend_unique((*l)->blocks());
      out.extend_unique((*r)->blocks());
      return new_instance(std::move(out));
    }
    if (auto r = operand<Block>(b)) {
      check_blocks_hold_values(**l, "union");
      return new_instance(Matrix::union_sub(**l, **r));
    }
  }
  // Reached for block | matrix, after sm_or has answered NotImplemented for that pair.
  if (auto r = operand<Matrix>(b)) {
    if (auto l = operand<Block>(a)) {
      check_blocks_hold_values(**r, "union");
      Matrix out;
      // The block is added before those of the matrix, which keeps the order of the operands.
      // extend_unique then sees it already present when the matrix holds the same block.
      out.add_sub(**l);
      out.extend_unique((*r)->blocks());
      return new_instance(std::move(out));
    }
  }
  return not_implemented();
}

const PropertyBodies kSymmetric{&m_symmetric, nullptr};

// Passes a constructor, so Matrix() can be called from Python and gives an empty matrix to which
// blocks can be appended.
const ClassDeclaration<Matrix> declaration(
    constructor<&m_new, kMNew>(),
    "A global finite-element matrix, assembled from rectangular blocks\n"
    "(`SubMatrix`).\n\n"
    "Build blocks with `Matrix.block(...)`, compose them with `|`, then call\n"
    "`finalize()` before solving. A matrix that holds a computed block \u2014 an\n"
    "assembled `stiffness`, `mass` or `tangent`, or a sum such as `K + M*(1/dt)`\n"
    "in a transient step \u2014 is refused by `finalize()`: call `assemble()`\n"
    "instead. Index it (`matrix[i]`) to reach a block.");

// METH_CLASS on the block entry is what makes Matrix.block callable without an instance. The unit
// and append entries are instances of shared aggregate templates, and item_slots routes indexing
// to m_item for integers and slices alike.
const ClassBlock members(
    kClass,
    {
        method_def<&m_block, kMBlock>(
            "Matrix.block(row_support, col_support, dual_vars, primal_vars, ordering=\"nodes_then_vars\", "
            "symmetry=\"none\")\n"
            "A single-block `Matrix` (a unit aggregate) holding one empty literal block.\n"
            "Each support is a `SubMesh` view or a unitary `Mesh`; `ordering` is\n"
            "\"nodes_then_vars\" (default) or \"vars_then_nodes\".\n"
            "Fill entries via the block view (`block[0].add_entry(...)`) and\n"
            "compose several blocks with `|`, then `finalize()`.",
            METH_CLASS),
        method_def<&m_filter, kMFilter>(
                            "`Matrix.filter(physics)`: a new `Matrix` holding only the blocks whose\n"
                            "nature set contains `physics` (\"mechanical\", \"thermal\", \"constraint\",\n"
                            "\"other\", \"diffusion\" or \"radiation\"). The blocks are shared.\n"
                            "The result is **not** finalized: call `assemble()` (or `finalize()` for\n"
                            "literal-only blocks) before solving."),
        noarg_def<&m_physics>("physics",
                              "`Matrix.physics()`: the physics natures present across this matrix's\n"
                              "blocks (first-seen order, each once); empty if no block is tagged.\n"
                              "Several when the matrix aggregates several physics: a heat model with a\n"
                              "Dirichlet gives [\"thermal\", \"constraint\"]."),
        noarg_def<&m_n_rows>("n_rows", "Total number of rows of the (finalized) global matrix."),
        noarg_def<&m_n_cols>("n_cols",
                             "Total number of columns of the (finalized) global matrix."),
        noarg_def<&m_entry_count>("entry_count",
                                  "Total number of stored entries across all blocks."),
        noarg_def<&m_memory_bytes>(
            "memory_bytes",
            "Estimated heap bytes of the matrix: the assembled CSR (a column index\n"
            "and a value per non-zero, an offset per row, a DOF key per row and\n"
            "column) plus whatever the blocks store. The **factorization is not\n"
            "counted**: it is by far the largest part, and the sparse direct solver\n"
            "keeps the size of its factors private."),
        noarg_def<&m_field_names>("field_names",
                                  "Variable (field) names across the whole matrix."),
        noarg_def<&m_row_dofs>("row_dofs",
                               "`(node_id, field_name)` of each global row, in order."),
        noarg_def<&m_col_dofs>("col_dofs",
                               "`(node_id, field_name)` of each global column, in order."),
        method_def<&m_get, kMGet>(
                         "Value at row `(row_node, row_field)`, column `(col_node, col_field)`."),
        noarg_def<&m_dense>("dense",
                            "Dense row-major buffer of the finalized matrix "
                            "(`n_rows \u00d7 n_cols`)."),
        method_def<&m_mul_dense, kMMulDense>(
            "`y = A \u00b7 x` against a dense vector `x`."),
        noarg_def<&m_entries>("entries",
                              "List of `(row_node, row_field, col_node, col_field, value)`\n"
                              "tuples \u2014 every entry across every block, in block-insertion order."),
        noarg_def<&m_finalize>("finalize",
                               "Build the global DOF table and CSR. Must be called before any\n"
                               "solver-facing method (`dense`, `mul_dense`, \u2026).\n\n"
                               "The assembled state is a snapshot: an entry added to a block\n"
                               "afterwards (`matrix[i].add_entry(...)`) is not seen by `get`,\n"
                               "`dense`, `mul_dense` or `solve`, and a second `finalize()` on an\n"
                               "assembled matrix keeps the snapshot. Call `assemble()` to recompute\n"
                               "it from the blocks."),
        noarg_def<&m_assemble>(
            "assemble",
            "Re-assemble this matrix **from its blocks alone** \u2014 no `Model` \u2014\n"
            "mutating it in place. The composition path: after combining blocks of\n"
            "any provenance (via `+`/`-`, `|` union, `add_sub`, `filter`, \u2026),\n"
            "including *computed* ones (which `finalize()` refuses \u2014 the element\n"
            "kernel lives outside `containers`), call this to fold everything into\n"
            "one CSR. Needed, for instance, to solve `(M/dt + K) u = \u2026` :\n"
            "`sys = m / dt + k; sys.assemble(); pymavlor.solver.solve(sys, rhs)`.\n\n"
            "Not needed after a bare `matrix * scalar`: scaling carries the assembled\n"
            "CSR along, scaled."),
        noarg_def<&aggregate_unit<Matrix, Block>>(
            "unit",
            "The sole sub-object **view** of a unitary aggregate\n"
            "(exactly one sub), else a clear error. Use it where the\n"
            "single-zone case needs a sub method: `parent.unit().m(...)`.\n"
            "More honest than `parent[0]` (which silently takes the\n"
            "first of several) \u2014 see `CONVENTIONS.md`."),
        method_def<&aggregate_append<Matrix, Block>, kAddSub<Matrix>>(
            "Append a sub-object **in place** (the handle is shared, not\n"
            "deep-copied). The functional counterpart is `|`, which leaves\n"
            "the operands untouched and returns a fresh aggregate."),
        method_def<&aggregate_append<Matrix, Matrix>, kAddSubs<Matrix>>(
            "`add_sub` for a whole aggregate: append **every** zone of\n"
            "`other` **in place**, in order (handles shared, not\n"
            "deep-copied). Plain concatenation: no deduplication, unlike\n"
            "the functional `|`, which leaves both operands untouched\n"
            "and returns a fresh, deduplicated aggregate."),
        dump_def<Matrix, &matrix_dump_text>(
            "Print the full content (third display level) to stdout:\n"
            "every sub-object's values/topology, beyond `repr`'s bounded\n"
            "structure. Returns nothing."),
        method_def<&m_solve, kMSolve>(
                           "Solve `A \u00b7 x = rhs` by a sparse LU (`method=\"lu\"`, the default) or a\n"
                           "Cholesky (`\"cholesky\"`, for a matrix that declares itself symmetric and\n"
                           "is positive definite). The matrix must be finalized or assembled and\n"
                           "square. With `cache=True` the factorization is kept on the matrix and\n"
                           "reused by later solves, whatever their `method`; `verbosity` (\"silent\",\n"
                           "\"brief\", \"detailed\") prints one line per factorization. Returns the\n"
                           "solution as a `NodeField` over the column DOFs, one zone per support.\n"
                           "A row `rhs` lacks reads 0; a non-zero `rhs` value at a (node,\n"
                           "component) that is no row of the matrix is refused, naming it and the\n"
                           "matrix's row variables. The multipliers of a constrained model come out\n"
                           "as \"lambda_<variable>\" on their nodes: the force the body passes to the\n"
                           "support, the reaction on the body being its negative (see `dirichlet`)."),
        method_def<&m_solve_eliminate, kMSolveEliminate>(
            "Solve the constrained system of `model` without its multipliers: each\n"
            "equality relation eliminates one slave DOF through its other terms, and the\n"
            "reduced matrix T\u1d40\u00b7K\u00b7T is factorized (\"lu\" or \"cholesky\") and, with\n"
            "`cache=True`, kept on the matrix for later calls with the same sub-models.\n"
            "`rhs` holds the loads and, at the multiplier nodes, the imposed values.\n"
            "Returns one zone: the physics DOFs, then each slave's reaction under its\n"
            "dual variable. Inequality relations are refused (use `solve_unilateral`),\n"
            "and so, as in `solve`, is an `rhs` value that is neither at a row of the\n"
            "matrix nor a relation's imposed value.\n"
            "Each slave is a DOF found in no other relation where its relation has one\n"
            "(the largest coefficient of those); relations whose DOFs are all shared\n"
            "with others (a slave would be another relation's master) are refused,\n"
            "naming those DOFs; `solve` handles such a model through its multipliers."),
        method_def<&m_solve_unilateral, kMSolveUnilateral>(
            "Solve a system whose constraints carry unilateral relations (\">=\", \"<=\")\n"
            "by the active-set method: each relation is active (imposed as an equality)\n"
            "or released (multiplier 0), statuses updated from each solution with the\n"
            "sign tolerance `tol` (finite and zero or positive, else refused), at\n"
            "most `max_iter` solves. Costs: \"refactorize\"\n"
            "pays one sparse LU per status change (the solves of a warm start whose\n"
            "statuses stay pay none). \"schur\" (the default) may instead correct one\n"
            "factorization of the system with every relation released over the K\n"
            "active relations: one substitution per active relation not met before\n"
            "and a dense K \u00d7 K factorization. It takes, status by status, whichever\n"
            "of the two is estimated cheaper, so it costs about what refactorizing\n"
            "costs, plus at most one factorization, and less when few relations are\n"
            "active or few change; the answers agree to round-off. With\n"
            "`cache=True` the state, the converged statuses and the factors are kept\n"
            "on the matrix. At \"brief\" and \"detailed\" each factorization prints its\n"
            "line as in `solve`, and each status solve one line with the number of\n"
            "active relations and of status changes (\"detailed\": how it was solved\n"
            "and its time). A model without unilateral relation is solved directly\n"
            "with `method`, `cache` and `verbosity`. Returns the solution over the\n"
            "column DOFs, multipliers included. Refuses `rhs` values at no row of the\n"
            "matrix, as `solve` does."),
        noarg_def<&m_lump>("lump",
                           "The lumped (diagonal) matrix: each diagonal entry is the sum of its row\n"
                           "in this finalized square matrix. Same DOFs, held as literal diagonal\n"
                           "blocks on this matrix's supports, so it joins sums and scalings like\n"
                           "any matrix; already assembled, so it can be solved at once. This\n"
                           "matrix is unchanged."),
    },
    {
        property("symmetric",
         "Whether the assembled matrix satisfies `A[i][j] == A[j][i]`, by adding up\n"
         "what its blocks declare. A constraint's two rectangular blocks count as one\n"
         "symmetry when **both** are present, and as none when one has been sliced\n"
                 "away.",
                 kSymmetric),
    },
    slot_list({item_slots<&m_item>(),
               {slot<Py_mp_length, &aggregate_len<Matrix>>(), slot<Py_nb_negative, &m_negative>(),
                slot<Py_nb_multiply, &m_multiply>(), slot<Py_nb_true_divide, &m_divide>(),
                slot<Py_nb_add, &m_add_or_subtract<false>>(), slot<Py_nb_subtract, &m_add_or_subtract<true>>(),
                slot<Py_nb_or, &m_or>()},
               text_slots<Matrix, &matrix_repr, &matrix_str>()}));

}  // namespace
}  // namespace pym::py
