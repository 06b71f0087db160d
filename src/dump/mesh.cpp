/*
 * Turns coordinates, nodes, cells, submeshes and meshes into text in three forms: a braced
 * structured form, a one-line summary, and a dump that lists the values. Functions given a handle
 * read through a guard and pass the locked object to a helper, so one text describes one state of
 * it. Tables go through dump_table, which calls back for the shown rows while the text is being
 * built, so the guards have to outlive that call. Mesh texts visit the submeshes one after
 * another, locking each separately, and put the mesh summary ahead of the submesh dumps.
 */
#include "dump/mesh.hpp"

#include "base/format.hpp"

namespace pym {

namespace {

const char* const kCartesianAxes[] = {"x", "y", "z"};
const char* const kAxisymmetricAxes[] = {"r", "z"};

// Gives "?" past the last named axis instead of indexing beyond the arrays. For k = 2 the result
// is "z" in the Cartesian case and "?" in the axisymmetric one, which names two axes.
std::string axis_name(bool axisymmetric, std::size_t k) {
  if (axisymmetric) return k < 2 ? kAxisymmetricAxes[k] : "?";
  return k < 3 ? kCartesianAxes[k] : "?";
}

// Numbers go through format_repr, so this list does not follow the precision that DumpOptions sets
// for tables. An empty span gives "[]".
std::string repr_list(std::span<const double> v) {
  std::vector<std::string> items;
  items.reserve(v.size());
  for (double x : v) items.push_back(format_repr(x));
  return bracket_list(items);
}

}  // namespace

std::string coords_repr(const CoordsHandle& h) {
  // One guard covers the whole text, so the names, the active index and the counts agree with each
  // other.
  auto c = h.read();
  std::vector<std::string> names;
  for (const std::string& n : c->config_names()) names.push_back(quoted(n));
  return "Coords { dim: " + std::to_string(c->dim()) + ", frame: " + std::string(frame_name(c->frame())) +
         ", configs: " + bracket_list(names) + ", active: " + std::to_string(c->active()) +
         ", node_count: " + std::to_string(c->node_count()) + ", capacity: " + std::to_string(c->capacity()) +
         ", permutation: " + (c->permutation() ? "true" : "false") + " }";
}

namespace {
// The caller holds the read lock; coords_dump_text calls this under the guard it already has. The
// collected figure is capacity minus live nodes: a capacity of 10 with 7 nodes prints "nodes=7 (3
// collected)".
std::string coords_summary(const Coords& c) {
  std::string s = "Coords: dim=" + std::to_string(c.dim());
  if (c.is_axisymmetric()) s += " (axisymmetric)";
  s += ", configs=" + std::to_string(c.config_count()) + " (active=\"" + c.config_names()[c.active()] +
       "\"), nodes=" + std::to_string(c.node_count()) + " (" + std::to_string(c.capacity() - c.node_count()) +
       " collected), permutation: " + (c.permutation() ? "custom" : "identity");
  return s;
}
}  // namespace

// The temporary guard lives until the end of the full expression, so the lock spans the
// formatting.
std::string coords_str(const CoordsHandle& h) { return coords_summary(*h.read()); }

std::string coords_dump_text(const CoordsHandle& h, const DumpOptions& opt) {
  auto c = h.read();
  const std::size_t dim = c->dim();
  TableRow headers{"node"};
  for (std::size_t k = 0; k < dim; ++k) headers.push_back(axis_name(c->is_axisymmetric(), k));
  headers.push_back("refs");
  // Ids may have gaps where nodes are no longer alive, but table rows are consecutive. This list
  // maps a row to its id: with ids 0, 2 and 3 alive, row 1 shows node 2.
  std::vector<std::uint32_t> live;
  live.reserve(c->node_count());
  for (std::uint32_t id = 0; id < c->capacity(); ++id)
    if (c->is_alive(id)) live.push_back(id);
  const auto pos = c->active_positions();
  const auto make_row = [&](std::size_t r, std::size_t cells, TableRow& row) {
    const std::uint32_t id = live[r];
    row.push_back(std::to_string(id));
    // Positions are indexed by node id, not by row: with dim 3, id 5 reads pos[15] to pos[17]. The
    // count in cells includes the label, hence k + 1.
    for (std::size_t k = 0; k < dim && k + 1 < cells; ++k) row.push_back(table_real(pos[id * dim + k], opt));
    // The reference count is the last column and must be left out when columns are cut. With dim 3
    // it needs cells = 5; max_cols = 2 gives cells = 3, so only the id, x and y are written.
    if (cells > dim + 1) row.push_back(std::to_string(c->refcount(id)));
  };
  return coords_summary(*c) + "\n" + dump_table(headers, live.size(), make_row, opt);
}

// A position that cannot be read does not lose the rest of the text: the error message takes its
// place in angle brackets, next to the id and the handle.
std::string node_repr(const Node& n) {
  std::string position;
  try {
    position = repr_list(n.position());
  } catch (const Error& e) {
    position = "<" + e.display() + ">";
  }
  return "Node { id: " + std::to_string(n.id()) + ", handle: " + n.coords().text() + ", position: " + position + " }";
}

std::string node_str(const Node& n) { return "<Node #" + std::to_string(n.id()) + ">"; }

// Unlike node_repr, returns early on a position error, with the message in place of the
// coordinates.
std::string node_dump_text(const Node& n, const DumpOptions& opt) {
  std::vector<double> p;
  try {
    p = n.position();
  } catch (const Error& e) {
    return "Node #" + std::to_string(n.id()) + " <" + e.display() + ">";
  }
  std::string s = "Node #" + std::to_string(n.id()) + " @ (";
  for (std::size_t k = 0; k < p.size(); ++k) {
    if (k) s += ", ";
    s += table_real(p[k], opt);
  }
  return s + ")";
}

std::string cell_repr(const Cell& c) {
  return "Cell { submesh: " + c.submesh().text() + ", idx: " + std::to_string(c.index()) + " }";
}

std::string cell_str(const Cell& c) { return "Cell #" + std::to_string(c.index()) + " @ " + c.submesh().text(); }

// Both guards stay alive until the table is built, because make_row reads the node positions
// through them. The submesh is locked before its coordinates.
std::string cell_dump_text(const Cell& c, const DumpOptions& opt) {
  auto sub = c.submesh().read();
  const std::string head = "Cell<" + std::string(element_type_name(sub->element_type())) + "> #" +
                           std::to_string(c.index()) + "\n";
  const auto ids = sub->cell(c.index());
  auto coords = sub->coords().read();
  const std::size_t dim = coords->dim();
  TableRow headers{"node"};
  for (std::size_t k = 0; k < dim; ++k) headers.push_back(axis_name(false, k));
  // Checked for the whole cell before any row is made, so a dead node replaces the table with one
  // message about the first such id, even if its row would have been cut.
  for (std::uint32_t id : ids)
    if (!coords->is_alive(id)) return head + "<" + node_not_found(id) + ">";
  const auto make_row = [&](std::size_t r, std::size_t cells, TableRow& row) {
    const auto p = coords->position(ids[r]);
    row.push_back(std::to_string(ids[r]));
    for (std::size_t k = 0; k < dim && k + 1 < cells; ++k) row.push_back(table_real(p[k], opt));
  };
  return head + dump_table(headers, ids.size(), make_row, opt);
}

std::string rgb_text(Rgb c) {
  return "RgbColor(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

namespace {

std::string submesh_repr_locked(const SubMesh& s) {
  return "SubMesh { element_type: " + std::string(element_type_name(s.element_type())) +
         ", coords: " + s.coords().text() + ", cell_count: " + std::to_string(s.cell_count()) +
         ", face_color: " + rgb_text(s.face_color()) + ", sealed: " + (s.sealed() ? "true" : "false") + " }";
}

std::string submesh_str_locked(const SubMesh& s) {
  return "SubMesh<" + std::string(element_type_name(s.element_type())) + ">: " + std::to_string(s.cell_count()) +
         " cell(s)";
}

// Each submesh is locked only while its count is read, so the sum is not a snapshot of the mesh if
// another thread changes submeshes meanwhile.
std::size_t total_cells(const Mesh& m) {
  std::size_t n = 0;
  for (const SubMeshHandle& h : m.subs()) n += h.read()->cell_count();
  return n;
}

}  // namespace

std::string submesh_repr(const SubMeshHandle& s) { return submesh_repr_locked(*s.read()); }
std::string submesh_str(const SubMeshHandle& s) { return submesh_str_locked(*s.read()); }

// Formats the summary from the guard already held instead of calling submesh_str, so the summary
// line and the table come from the same state. A cell of n nodes gives columns n0 to n(n-1) after
// the cell index.
std::string submesh_dump_text(const SubMeshHandle& h, const DumpOptions& opt) {
  auto s = h.read();
  const std::size_t npc = s->nodes_per_cell();
  TableRow headers{"cell"};
  for (std::size_t k = 0; k < npc; ++k) headers.push_back("n" + std::to_string(k));
  const auto make_row = [&](std::size_t c, std::size_t cells, TableRow& row) {
    row.push_back(std::to_string(c));
    const auto ids = s->cell(c);
    for (std::size_t k = 0; k + 1 < cells; ++k) row.push_back(std::to_string(ids[k]));
  };
  return submesh_str_locked(*s) + "\n  coords: " + s->coords().text() + ", face_color: " + rgb_text(s->face_color()) +
         ", sealed: " + (s->sealed() ? "true" : "false") + "\n" +
         dump_table(headers, s->cell_count(), make_row, opt);
}

std::string mesh_repr(const Mesh& m) {
  std::vector<std::string> items;
  items.reserve(m.size());
  for (const SubMeshHandle& h : m.subs()) items.push_back(submesh_repr(h));
  return "Mesh { count: " + std::to_string(m.size()) + ", summary: " + std::to_string(total_cells(m)) +
         " cell(s) total, items: " + bracket_list(items) + " }";
}

// Passes at most three tags, which is as many as aggregate_summary prints. Five submeshes give
// three tags and "+2", then the total cell count.
std::string mesh_str(const Mesh& m) {
  std::vector<std::string> tags;
  for (std::size_t i = 0; i < m.size() && i < 3; ++i) tags.push_back(m.subs()[i].identity_tag());
  return aggregate_summary("Mesh", m.size(), "submesh(es)", tags) + ", " + std::to_string(total_cells(m)) +
         " cell(s) total";
}

std::string mesh_dump_text(const Mesh& m, const DumpOptions& opt) {
  return aggregate_dump_text(mesh_str(m), m, opt, submesh_dump_text);
}

}  // namespace pym
