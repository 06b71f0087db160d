/*
 * Formats node-field zones and whole node fields. The functions ending in _locked do the work on a
 * zone whose read lock the caller holds; the handle versions take that lock and forward to them.
 * Field texts come from the aggregate templates, which call the handle versions zone by zone, so
 * no single lock covers a whole field.
 */
#include "dump/node_field.hpp"

namespace pym {

namespace {

// Rows of the zone: values / components, or the support's size for a zone without components.
std::size_t row_count(const SubNodeField& z) {
  // Without components there are no values to count and the division below would be by zero, so
  // the size comes from the support, under its own read lock.
  if (z.component_count() == 0) return z.support().read()->connectivity().size();
  // Twelve values with three components make four rows.
  return z.values().size() / z.component_count();
}

}  // namespace

std::string sub_node_field_repr_locked(const SubNodeField& z) {
  std::vector<std::string> names;
  names.reserve(z.component_count());
  for (const std::string& n : z.components()) names.push_back(quoted(n));
  return "SubNodeField { support: " + z.support().text() + ", node_count: " + std::to_string(row_count(z)) +
         ", components: " + bracket_list(names) + " }";
}

std::string sub_node_field_str_locked(const SubNodeField& z) {
  std::string s = "SubNodeField: " + std::to_string(row_count(z)) + " node(s), " +
                  std::to_string(z.component_count()) + " component(s) [";
  const auto& names = z.components();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += names[i];
  }
  return s + "]";
}

// Each row is a support node and its component values. Values are stored node after node, so
// component c of row r is at r * n + c: with three components, row 2 starts at values[6]. The row
// position is used there, not the node id. A zone without components keeps just the node column,
// since cells is then 1 and the value loop does not run.
std::string sub_node_field_dump_locked(const SubNodeField& z, const DumpOptions& opt) {
  TableRow headers{"node"};
  headers.insert(headers.end(), z.components().begin(), z.components().end());
  const std::vector<std::uint32_t> nodes = z.support_nodes();
  const std::size_t n = z.component_count();
  const auto values = z.values();
  const std::string table = dump_table(
      headers, nodes.size(),
      [&](std::size_t r, std::size_t cells, TableRow& out) {
        out.push_back(std::to_string(nodes[r]));
        for (std::size_t c = 0; c + 1 < cells; ++c) out.push_back(table_real(values[r * n + c], opt));
      },
      opt);
  // Calls the _locked summary because the caller already holds the zone's lock.
  return sub_node_field_str_locked(z) + "\n  support: " + z.support().text() + "\n" + table;
}

std::string sub_node_field_repr(const SubNodeFieldHandle& h) { return sub_node_field_repr_locked(*h.read()); }
std::string sub_node_field_str(const SubNodeFieldHandle& h) { return sub_node_field_str_locked(*h.read()); }
std::string sub_node_field_dump_text(const SubNodeFieldHandle& h, const DumpOptions& opt) {
  return sub_node_field_dump_locked(*h.read(), opt);
}

std::string node_field_repr(const NodeField& f) {
  return aggregate_repr("NodeField", f, [](const SubNodeFieldHandle& h) { return sub_node_field_repr(h); });
}

std::string node_field_str(const NodeField& f) { return aggregate_str("NodeField", f, "subfield(s)"); }

std::string node_field_dump_text(const NodeField& f, const DumpOptions& opt) {
  return aggregate_dump_text(node_field_str(f), f, opt, sub_node_field_dump_text);
}

}  // namespace pym
