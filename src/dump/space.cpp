/*
 * Formats finite-element sub-spaces, spaces and elements. Sub-space texts are built under one read
 * guard, with the dump adding a table of Gauss points and weights. A space joins the texts of its
 * sub-spaces, each locked in turn, while an element resolves its cell and reuses the cell dump
 * from the mesh texts.
 */
#include "dump/space.hpp"

#include "dump/mesh.hpp"

namespace pym {

// The enumerator's value is the index into this array, so the names must stay in enumerator order
// and a new enumerator needs its name here.
std::string_view interpolation_debug_name(Interpolation i) {
  static constexpr std::string_view names[] = {"Lagrange1", "Lagrange2", "Hermite3", "ModelEmbedded"};
  return names[static_cast<int>(i)];
}

// Every value other than GAUSS reads as "Reduced".
std::string_view quadrature_debug_name(Quadrature q) { return q == Quadrature::GAUSS ? "Gauss" : "Reduced"; }

namespace {

std::string sub_space_str_locked(const SubFiniteElementSpace& s) {
  return "SubFiniteElementSpace<" + std::string(element_type_name(s.element_type())) + ", " +
         std::string(interpolation_name(s.interpolation())) + ", " + std::string(quadrature_name(s.quadrature())) +
         ">: " + std::to_string(s.gauss_count()) + " Gauss point(s)";
}

// Uses the debug names, whereas the summary above uses interpolation_name and quadrature_name.
std::string sub_space_repr_locked(const SubFiniteElementSpace& s) {
  return "SubFiniteElementSpace { submesh: " + s.submesh().text() +
         ", interpolation: " + std::string(interpolation_debug_name(s.interpolation())) +
         ", quadrature: " + std::string(quadrature_debug_name(s.quadrature())) +
         ", space_dim: " + std::to_string(s.space_dim()) + ", n_g: " + std::to_string(s.gauss_count()) + " }";
}

}  // namespace

std::string sub_space_repr(const SubSpaceHandle& s) { return sub_space_repr_locked(*s.read()); }
std::string sub_space_str(const SubSpaceHandle& s) { return sub_space_str_locked(*s.read()); }

std::string sub_space_dump_text(const SubSpaceHandle& h, const DumpOptions& opt) {
  auto s = h.read();
  const std::size_t ng = s->gauss_count();
  const auto xi = s->gauss_xi_table();
  // The number of reference coordinates per point is derived from the table size: 8 values for 4
  // points give d = 2, hence the columns g, ξ0, ξ1 and weight. Without points it is set to 0 to
  // avoid dividing by zero.
  const std::size_t d = ng == 0 ? 0 : xi.size() / ng;
  TableRow headers{"g"};
  for (std::size_t k = 0; k < d; ++k) headers.push_back("\u03be" + std::to_string(k));
  headers.push_back("weight");
  const auto w = s->gauss_weights();
  const auto make_row = [&](std::size_t g, std::size_t cells, TableRow& row) {
    row.push_back(std::to_string(g));
    // Coordinates are stored point after point, so with d = 2 point 3 reads xi[6] and xi[7].
    for (std::size_t k = 0; k < d && k + 1 < cells; ++k) row.push_back(table_real(xi[g * d + k], opt));
    // The weight comes after the label and d coordinates, so it is written only if the column cut
    // leaves room: d = 2 needs cells = 4.
    if (cells > d + 1) row.push_back(table_real(w[g], opt));
  };
  return sub_space_str_locked(*s) + "\n  submesh: " + s->submesh().text() +
         ", space_dim: " + std::to_string(s->space_dim()) + "\n" +
         dump_table(headers, ng, make_row, opt);
}

std::string space_repr(const FiniteElementSpace& f) {
  std::vector<std::string> items;
  items.reserve(f.size());
  for (const SubSpaceHandle& h : f.subs()) items.push_back(sub_space_repr(h));
  return "FiniteElementSpace { count: " + std::to_string(f.size()) + ", items: " + bracket_list(items) + " }";
}

std::string space_str(const FiniteElementSpace& f) {
  std::vector<std::string> tags;
  for (std::size_t i = 0; i < f.size() && i < 3; ++i) tags.push_back(f.subs()[i].identity_tag());
  return aggregate_summary("FiniteElementSpace", f.size(), "subspace(s)", tags);
}

// Each sub-space dump is cut to the options on its own, so the limits do not bound the length of
// the whole text.
std::string space_dump_text(const FiniteElementSpace& f, const DumpOptions& opt) {
  std::string out = space_str(f) + "\n";
  for (std::size_t i = 0; i < f.size(); ++i)
    append_zone_section(out, i, f.subs()[i].text(), sub_space_dump_text(f.subs()[i], opt));
  return out;
}

std::string element_repr(const Element& e) {
  return "Element { fespace: " + e.fespace().text() + ", idx: " + std::to_string(e.index()) + " }";
}

std::string element_str(const Element& e) {
  return "Element #" + std::to_string(e.index()) + " @ " + e.fespace().text();
}

// Finding the cell and dumping it are both inside the try, so an Error from either gives a
// one-line text with the message. The Gauss point count is read afterwards, once the cell dump has
// released its locks.
std::string element_dump_text(const Element& e, const DumpOptions& opt) {
  std::string cell_text;
  try {
    const Cell c = e.cell();
    cell_text = cell_dump_text(c, opt);
  } catch (const Error& err) {
    return "Element #" + std::to_string(e.index()) + " <" + err.display() + ">";
  }
  const std::size_t ng = e.fespace().read()->gauss_count();
  return "Element #" + std::to_string(e.index()) + " (" + std::to_string(ng) + " Gauss point(s))\n" + cell_text;
}

}  // namespace pym
