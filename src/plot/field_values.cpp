/*
 * Supplies the numbers behind a field picture. A PlotField keeps the field's zones read-locked
 * while component names are resolved and values are read. For each submesh, a value source is
 * looked up first and then expanded into one value per node of every cell, which can be averaged
 * per cell and fed into a running range. Node fields are matched to cells by node id, element
 * fields by submesh.
 */
#include "plot/field_values.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/error.hpp"

namespace pym {

PlotField PlotField::of(const NodeField& field) {
  PlotField p;
  p.view_.emplace(field);
  p.names_ = p.view_->components();
  return p;
}

PlotField PlotField::of(const ElementField& field) {
  PlotField p;
  p.zones_ = field.subs();
  // The zones must be locked before the loop below, which reads them through unlocked().
  p.locks_.read_all(p.zones_);
  for (const auto& h : p.zones_)
    for (const std::string& name : h.unlocked().components())
      if (std::find(p.names_.begin(), p.names_.end(), name) == p.names_.end()) p.names_.push_back(name);
  return p;
}

const SubMesh* PlotField::held_submesh(const SubMeshHandle& submesh) const {
  // An element field has no view, so the answer is null and the caller locks the submesh itself.
  if (!view_) return nullptr;
  for (std::size_t i = 0; i < view_->zone_count(); ++i)
    if (view_->zone(i).support().same(submesh)) return &view_->support(i);
  return nullptr;
}

void PlotField::check_coords(std::span<const SubMeshHandle> subs) const {
  if (!view_ || view_->zone_count() == 0) return;
  // The first zone's Coords stands for the whole node field. Element fields, and node fields
  // without zones, have already returned.
  const CoordsHandle& coords = view_->support(0).coords();
  for (const SubMeshHandle& h : subs) {
    const SubMesh* held = held_submesh(h);
    // A submesh held by the view is read through that lock; only the others are locked here, for
    // the length of the comparison.
    const bool same = held ? held->coords().same(coords) : h.read()->coords().same(coords);
    if (!same) fail("plot: the field lives on another Coords than the plotted mesh");
  }
}

namespace {

void append_quoted(std::string& out, const std::string& name) {
  out += '"';
  for (char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
      // control characters, whereas here they are copied unchanged. A newline, 0x0a, comes out as
      // \x0a.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[(c >> 4) & 15];
      out += kHex[c & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string default_plot_component(std::span<const std::string> components, const std::optional<std::string>& asked) {
  if (!asked) {
    if (components.empty()) fail("field has no components");
    return components.front();
  }
  for (const std::string& c : components)
    if (c == *asked) return *asked;
  std::string m = "field has no component named \"" + *asked + "\" (available: [";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) m += ", ";
    append_quoted(m, components[i]);
  }
  m += "])";
  fail(m);
}

// For a node field only the view is recorded, and the component is looked up by name at each node
// later. The result points into the field, so it must not outlive it.
CellValueSource cell_value_source(const PlotField& field, const SubMeshHandle& submesh, const std::string& component) {
  CellValueSource src;
  if (field.view()) {
    src.view = field.view();
    return src;
  }
  bool lives = false;
  for (std::size_t i = 0; i < field.zone_count(); ++i) {
    const SubElementField& z = field.zone(i);
    if (!z.support().read()->submesh().same(submesh)) continue;
    lives = true;
    const auto k = z.find_component(component);
    // A zone on the right submesh without the component does not end the search, since a later
    // zone on the same submesh may carry it. The lives flag then tells the two failures apart.
    if (!k) continue;
    src.zone = &z;
    src.component = *k;
    src.fit = element_field::nodal_fit_for_zone(field.zone_handle(i), z.support());
    return src;
  }
  if (!lives)
    fail("no ElementField zone lives on " + submesh.text() + " — the field's FE space does not cover this (sub)mesh");
  fail("ElementField zone has no component named \"" + component + "\"");
}

std::vector<double> cell_nodal_values(const CellValueSource& source, const SubMesh& submesh,
                                      const std::string& component) {
  const std::size_t n = submesh.nodes_per_cell();
  const std::size_t cells = submesh.cell_count();
  const auto conn = submesh.connectivity();
  std::vector<double> out(cells * n);
  if (source.view) {
    // Fixed scratch space reused for each cell, so n must not exceed kMaxNodesPerCell.
    std::array<std::optional<double>, kMaxNodesPerCell> got;
    for (std::size_t c = 0; c < cells; ++c) {
      double sum = 0.0;
      std::size_t present = 0;
      for (std::size_t k = 0; k < n; ++k) {
        got[k] = source.view->value(conn[c * n + k], component);
        if (got[k]) {
          sum += *got[k];
          ++present;
        }
      }
      const double mean = present ? sum / static_cast<double>(present) : 0.0;
      // Node values 2, missing, 4 become 2, 3, 4. The filler is per cell, so a missing node shared
      // by two cells can get a different value in each.
      for (std::size_t k = 0; k < n; ++k) out[c * n + k] = got[k] ? *got[k] : mean;
    }
    return out;
  }
  const SubElementField& z = *source.zone;
  const std::size_t ng = z.gauss_count();
  const element_field::NodalFit* fit =
      source.fit && source.fit->outcome() == element_field::NodalFit::Outcome::Fit && source.fit->nodes_per_cell() == n &&
              source.fit->gauss_count() == ng
          ? &*source.fit
          : nullptr;
  std::vector<double> gauss(ng);
  for (std::size_t c = 0; c < cells; ++c) {
    double sum = 0.0;
    for (std::size_t g = 0; g < ng; ++g) {
      gauss[g] = z.values()[z.flat_index(c, g, source.component)];
      sum += gauss[g];
    }
    const double mean = ng ? sum / static_cast<double>(ng) : 0.0;
    const std::span<double> cell(out.data() + c * n, n);
    if (fit) {
      fit->apply(gauss, cell);
    } else {
      std::fill(cell.begin(), cell.end(), mean);
    }
  }
  return out;
}

std::vector<double> cell_means(std::span<const double> nodal, std::size_t nodes_per_cell) {
  // Zero nodes per cell gives an empty result instead of a division by zero. With 2 nodes per
  // cell, 1, 3, 5, 7 becomes 2, 6.
  std::vector<double> out(nodes_per_cell ? nodal.size() / nodes_per_cell : 0);
  for (std::size_t c = 0; c < out.size(); ++c) {
    double s = 0.0;
    for (std::size_t k = 0; k < nodes_per_cell; ++k) s += nodal[c * nodes_per_cell + k];
    out[c] = s / static_cast<double>(nodes_per_cell);
  }
  return out;
}

// Widens the range across repeated calls. The first number replaces both defaults, so values 5 and
// 7 give 5 to 7 rather than 0 to 7. NaN is skipped, but infinities are not.
void ValueRange::add(std::span<const double> values) {
  for (double v : values) {
    if (std::isnan(v)) continue;
    if (!any) {
      min = max = v;
      any = true;
    } else {
      if (v < min) min = v;
      if (v > max) max = v;
    }
  }
}

std::vector<NodeSample> node_field_samples(const NodeFieldView& view, const std::string& component) {
  const CoordsHandle coords = view.coords();
  const std::vector<std::uint32_t> nodes = view.distinct_nodes();
  std::vector<NodeSample> out;
  const auto c = coords.read();
  const std::size_t dim = c->dim();
  for (std::uint32_t id : nodes) {
    const auto v = view.value(id, component);
    // Tests presence, not size: a stored value of 0 still yields a sample.
    if (!v) continue;
    const auto p = c->position(id);
    // The dimension is tested before each further coordinate is read, so a 2-D node at 3, 4
    // becomes 3, 4, 0.
    out.push_back({{p[0], dim > 1 ? p[1] : 0.0, dim > 2 ? p[2] : 0.0}, *v});
  }
  return out;
}

}  // namespace pym
