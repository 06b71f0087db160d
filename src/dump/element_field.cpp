/*
 * Builds the summary lines and tables of element-field zones and of whole element fields. The
 * functions taking a SubElementField do the formatting and take no lock on the zone themselves;
 * the handle overloads lock and forward to them. The ElementField functions hand those overloads
 * to the shared aggregate helpers, and both dumps reuse the matching str text as their summary.
 */
#include "dump/element_field.hpp"

namespace pym {

std::string sub_element_field_repr(const SubElementField& z) {
  std::vector<std::string> names;
  names.reserve(z.component_count());
  for (const std::string& n : z.components()) names.push_back(quoted(n));
  return "SubElementField { support: " + z.support().text() + ", cell_count: " + std::to_string(z.cell_count()) +
         ", gauss_count: " + std::to_string(z.gauss_count()) + ", components: " + bracket_list(names) + " }";
}

std::string sub_element_field_str(const SubElementField& z) {
  std::string names;
  for (std::size_t i = 0; i < z.component_count(); ++i) {
    if (i) names += ", ";
    names += z.components()[i];
  }
  return "SubElementField: " + std::to_string(z.cell_count()) + " cell(s) \u00d7 " + std::to_string(z.gauss_count()) +
         " gauss \u00d7 " + std::to_string(z.component_count()) + " component(s) [" + names + "]";
}

std::string sub_element_field_dump_text(const SubElementField& z, const DumpOptions& opt) {
  const std::size_t n = z.component_count(), ng = z.gauss_count();
  TableRow headers{"cell", "gauss"};
  headers.insert(headers.end(), z.components().begin(), z.components().end());
  const auto make_row = [&](std::size_t r, std::size_t cells, TableRow& row) {
    // Rows run through the Gauss points of cell 0, then of cell 1, and so on: with ng = 3, row 7
    // is c = 2, g = 1. The test on ng avoids a division by zero.
    const std::size_t c = ng == 0 ? 0 : r / ng, g = ng == 0 ? 0 : r % ng;
    row.push_back(std::to_string(c));
    if (cells > 1) row.push_back(std::to_string(g));
    const auto v = z.point_slice(c, g);
    // The two index columns count against `cells`: with cells = 4 and n = 5, only v[0] and v[1]
    // are added.
    for (std::size_t k = 0; k < n && k + 2 < cells; ++k) row.push_back(table_real(v[k], opt));
  };
  return sub_element_field_str(z) + "\n  support: " + z.support().text() + "\n" +
         dump_table(headers, z.cell_count() * ng, make_row, opt);
}

std::string sub_element_field_repr(const SubElementFieldHandle& h) { return sub_element_field_repr(*h.read()); }
std::string sub_element_field_str(const SubElementFieldHandle& h) { return sub_element_field_str(*h.read()); }
std::string sub_element_field_dump_text(const SubElementFieldHandle& h, const DumpOptions& opt) {
  return sub_element_field_dump_text(*h.read(), opt);
}

std::string element_field_repr(const ElementField& f) {
  // The lambda selects the handle overload, since the bare name is overloaded and could not be
  // deduced as an argument.
  return aggregate_repr("ElementField", f, [](const SubElementFieldHandle& h) { return sub_element_field_repr(h); });
}

std::string element_field_str(const ElementField& f) { return aggregate_str("ElementField", f, "subfield(s)"); }

std::string element_field_dump_text(const ElementField& f, const DumpOptions& opt) {
  const auto zone = [](const SubElementFieldHandle& h, const DumpOptions& o) { return sub_element_field_dump_text(h, o); };
  return aggregate_dump_text(element_field_str(f), f, opt, zone);
}

}  // namespace pym
