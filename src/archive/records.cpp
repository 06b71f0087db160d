#include "archive/records.hpp"

#include <cmath>

#include "archive/scope.hpp"

namespace pym::archive {

namespace {

// ---- payload encoders ----

void encode_payload(const Coords& c, Writer& w) {
  w.reserve_more(c.config_count() * c.active_positions().size() * 8 + c.alive_flags().size() + 64);
  w.u8(c.dim());
  w.varint(static_cast<std::uint8_t>(c.frame()));
  w.varint(c.configs().size());
  for (const auto& config : c.configs()) w.f64s(config);
  w.strings(c.config_names());
  w.varint(c.active());
  w.varint(c.alive_flags().size());
  w.raw(c.alive_flags());  // one byte 0 or 1 per slot: the bool encoding
  w.option_tag(c.permutation().has_value());
  if (c.permutation()) w.u32s(*c.permutation());
}

void encode_payload(const SubMesh& s, Writer& w) {
  w.reserve_more(s.connectivity().size() * 5 + 32);
  w.varint(static_cast<std::uint8_t>(s.element_type()));
  put(w, s.coords());
  w.u32s(s.connectivity());
  const Rgb c = s.face_color();
  w.u8(c.r);
  w.u8(c.g);
  w.u8(c.b);
  w.boolean(s.sealed());
}

void encode_payload(const SubFiniteElementSpace& s, Writer& w) {
  const auto& r = s.record();
  put(w, r.submesh);
  w.varint(static_cast<std::uint8_t>(r.interpolation));
  w.varint(static_cast<std::uint8_t>(r.quadrature));
  w.varint(r.space_dim);
  w.boolean(r.axisymmetric);
  for (const auto* t : {&r.gauss_xi, &r.gauss_w, &r.n_at_g, &r.dn_at_g, &r.field_n_at_g, &r.field_dn_at_g,
                        &r.field_d2n_at_g}) {
    w.f64s(*t);
  }
}

void encode_payload(const SubNodeField& z, Writer& w) {
  w.reserve_more(z.values().size() * 8 + 64);
  put(w, z.support());
  w.strings(z.components());
  w.f64s(z.values());
}

void encode_payload(const SubElementField& z, Writer& w) {
  w.reserve_more(z.values().size() * 8 + 64);
  put(w, z.support());
  w.strings(z.components());
  w.varint(z.cell_count());
  w.varint(z.gauss_count());
  w.f64s(z.values());
}

void put_option(Writer& w, const std::optional<std::string>& s) {
  w.option_tag(s.has_value());
  if (s) w.string(*s);
}

std::size_t value_bytes(const EvolutionValue& v) {
  if (const auto* z = std::get_if<SubNodeField>(&v)) return z->values().size() * 8 + 64;
  if (const auto* z = std::get_if<SubElementField>(&v)) return z->values().size() * 8 + 64;
  return 9;
}

void encode_payload(const SubEvolution& c, Writer& w) {
  std::size_t hint = c.abscissas().size() * 8 + 64;
  for (const EvolutionValue& v : c.values()) hint += value_bytes(v);
  w.reserve_more(hint);
  w.f64s(c.abscissas());
  w.varint(c.values().size());
  for (const EvolutionValue& v : c.values()) {
    w.varint(v.index());
    if (const double* y = std::get_if<double>(&v)) {
      w.f64(*y);
    } else if (const auto* z = std::get_if<SubNodeField>(&v)) {
      encode_payload(*z, w);
    } else {
      encode_payload(std::get<SubElementField>(v), w);
    }
  }
  w.varint(static_cast<std::uint8_t>(c.out_of_range()));
  put_option(w, c.abscissa_type());
  put_option(w, c.ordinate_type());
}

template <class T>
void put_handle(Writer& w, const Handle<T>& h) {
  write_handle(w, h, [](const T& object, Writer& out) { encode_payload(object, out); });
}

template <class H>
void put_all(Writer& w, const std::vector<H>& subs) {
  w.varint(subs.size());
  for (const H& h : subs) put(w, h);
}

// ---- payload decoders ----

template <class T>
std::vector<Handle<T>> read_handles(Reader& r) {
  const std::uint64_t n = r.count();
  std::vector<Handle<T>> out;
  out.reserve(Reader::reserve_limit(static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)), sizeof(Handle<T>)));
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(read_handle<T>(r));
  return out;
}

std::optional<std::string> read_option(Reader& r) {
  if (!r.option_tag()) return std::nullopt;
  return r.string();
}

// restore checks the stored values against the support before it makes the zone.
SubNodeField read_node_zone(Reader& r) {
  SubMeshHandle support = read_handle<SubMesh>(r);
  std::vector<std::string> components = r.strings();
  std::vector<double> values = r.f64s();
  return SubNodeField::restore(std::move(support), std::move(components), std::move(values));
}

SubElementField read_element_zone(Reader& r) {
  SubSpaceHandle support = read_handle<SubFiniteElementSpace>(r);
  std::vector<std::string> components = r.strings();
  const std::uint64_t n_cells = r.u64();
  const std::uint64_t n_gauss = r.u64();
  std::vector<double> values = r.f64s();
  {
    const auto s = support.read();
    if (n_cells != s->cell_count() || n_gauss != s->gauss_count()) {
      fail("SubElementField: " + std::to_string(n_cells) + " cell(s) × " + std::to_string(n_gauss) +
           " point(s) stored for a space of " + std::to_string(s->cell_count()) + " cell(s) × " +
           std::to_string(s->gauss_count()) + " point(s)");
    }
  }
  // Checked: the product of three counts must be the number of values stored.
  std::uint64_t points = 0;
  const std::size_t n = components.size();
  if (__builtin_mul_overflow(n_cells, n_gauss, &points) ||
      (n > 0 && (values.size() % n != 0 || values.size() / n != points))) {
    fail("SubElementField: " + std::to_string(values.size()) + " value(s) for " + std::to_string(n) +
         " component(s) × " + std::to_string(n_cells) + " cell(s) × " + std::to_string(n_gauss) + " point(s)");
  }
  return SubElementField::restore(std::move(support), std::move(components), static_cast<std::size_t>(n_cells),
                                  static_cast<std::size_t>(n_gauss), std::move(values));
}

}  // namespace

void put(Writer& w, const CoordsHandle& h) { put_handle(w, h); }
void put(Writer& w, const SubMeshHandle& h) { put_handle(w, h); }
void put(Writer& w, const SubSpaceHandle& h) { put_handle(w, h); }
void put(Writer& w, const SubNodeFieldHandle& h) { put_handle(w, h); }
void put(Writer& w, const SubElementFieldHandle& h) { put_handle(w, h); }
void put(Writer& w, const SubEvolutionHandle& h) { put_handle(w, h); }

void encode_aggregate(const Mesh& m, Writer& w) { put_all(w, m.subs()); }
void encode_aggregate(const FiniteElementSpace& f, Writer& w) { put_all(w, f.subs()); }
void encode_aggregate(const NodeField& f, Writer& w) { put_all(w, f.subs()); }
void encode_aggregate(const ElementField& f, Writer& w) { put_all(w, f.subs()); }
void encode_aggregate(const Evolution& e, Writer& w) {
  put_all(w, e.subs());
  w.varint(static_cast<std::uint8_t>(e.out_of_range()));
}

CoordsHandle decode_coords(Reader& r) {
  const std::uint8_t dim = r.u8();
  const auto frame = static_cast<CoordsFrame>(r.variant(2));
  const std::uint64_t n_configs = r.count();
  std::vector<std::vector<double>> configs;
  configs.reserve(Reader::reserve_limit(static_cast<std::size_t>(std::min<std::uint64_t>(n_configs, SIZE_MAX)),
                                        sizeof(std::vector<double>)));
  for (std::uint64_t i = 0; i < n_configs; ++i) configs.push_back(r.f64s());
  std::vector<std::string> names = r.strings();
  const std::uint64_t active = r.u64();
  const std::uint64_t n_slots = r.count();
  std::vector<std::uint8_t> alive;
  alive.reserve(Reader::reserve_limit(static_cast<std::size_t>(std::min<std::uint64_t>(n_slots, SIZE_MAX)), 1));
  for (std::uint64_t i = 0; i < n_slots; ++i) alive.push_back(r.boolean() ? 1 : 0);
  std::optional<std::vector<std::uint32_t>> permutation;
  if (r.option_tag()) permutation = r.u32s();
  return CoordsHandle::make(Coords::restore(dim, frame, std::move(configs), std::move(names),
                                            static_cast<std::size_t>(active), std::move(alive),
                                            std::move(permutation)));
}

SubMeshHandle decode_submesh(Reader& r) {
  const auto type = static_cast<ElementType>(r.variant(16));
  CoordsHandle coords = read_handle<Coords>(r);
  std::vector<std::uint32_t> connectivity = r.u32s();
  Rgb color;
  color.r = r.u8();
  color.g = r.u8();
  color.b = r.u8();
  const bool sealed = r.boolean();
  {
    const auto c = coords.read();
    for (std::uint32_t id : connectivity) {
      if (!c->is_alive(id)) fail("SubMesh: " + node_not_found(id));
    }
  }
  auto h = SubMeshHandle::make(SubMesh::restore(std::move(coords), type, std::move(connectivity), color, sealed));
  h.write()->incref_nodes();
  return h;
}

SubSpaceHandle decode_sub_space(Reader& r) {
  SubFiniteElementSpace::Record rec;
  rec.submesh = read_handle<SubMesh>(r);
  rec.interpolation = static_cast<Interpolation>(r.variant(4));
  rec.quadrature = static_cast<Quadrature>(r.variant(2));
  const std::uint64_t space_dim = r.u64();
  rec.axisymmetric = r.boolean();
  for (auto* t : {&rec.gauss_xi, &rec.gauss_w, &rec.n_at_g, &rec.dn_at_g, &rec.field_n_at_g, &rec.field_dn_at_g,
                  &rec.field_d2n_at_g}) {
    *t = r.f64s();
  }
  {
    const CoordsHandle coords = SubMesh::coords_of(rec.submesh);
    const auto c = coords.read();
    if (space_dim != c->dim() || rec.axisymmetric != c->is_axisymmetric()) {
      fail("SubFiniteElementSpace: space_dim " + std::to_string(space_dim) +
           " or its frame does not match the registry of its submesh");
    }
  }
  rec.space_dim = static_cast<std::size_t>(space_dim);
  return SubSpaceHandle::make(SubFiniteElementSpace::restore(std::move(rec)));
}

SubNodeFieldHandle decode_sub_node_field(Reader& r) { return SubNodeFieldHandle::make(read_node_zone(r)); }

SubElementFieldHandle decode_sub_element_field(Reader& r) {
  return SubElementFieldHandle::make(read_element_zone(r));
}

SubEvolutionHandle decode_sub_evolution(Reader& r) {
  std::vector<double> abscissas = r.f64s();
  const std::uint64_t n = r.count();
  std::vector<SubEvolution::Sample> samples;
  samples.reserve(Reader::reserve_limit(static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)),
                                        sizeof(SubEvolution::Sample)));
  for (std::uint64_t k = 0; k < n; ++k) {
    const double x = k < abscissas.size() ? abscissas[k] : 0.0;
    switch (r.variant(3)) {
      case 0: samples.emplace_back(x, EvolutionValue(r.f64())); break;
      case 1: samples.emplace_back(x, EvolutionValue(read_node_zone(r))); break;
      default: samples.emplace_back(x, EvolutionValue(read_element_zone(r))); break;
    }
  }
  const auto policy = static_cast<OutOfRange>(r.variant(3));
  std::optional<std::string> abscissa_type = read_option(r);
  std::optional<std::string> ordinate_type = read_option(r);
  if (abscissas.empty() || samples.size() != abscissas.size()) {
    fail("SubEvolution: " + std::to_string(abscissas.size()) + " abscissa(s) for " + std::to_string(samples.size()) +
         " value(s)");
  }
  for (std::size_t k = 0; k < abscissas.size(); ++k) {
    if (std::isnan(abscissas[k]) || (k > 0 && !(abscissas[k - 1] < abscissas[k]))) {
      fail("SubEvolution: the abscissas are not strictly increasing");
    }
  }
  // Sorted already: create checks the kinds and supports and keeps the order.
  SubEvolution curve = SubEvolution::create(std::move(samples), policy);
  curve.set_abscissa_type(std::move(abscissa_type));
  curve.set_ordinate_type(std::move(ordinate_type));
  return SubEvolutionHandle::make(std::move(curve));
}

Mesh decode_mesh(Reader& r) {
  const auto subs = read_handles<SubMesh>(r);
  return Mesh::from_subs(subs);
}

FiniteElementSpace decode_space(Reader& r) {
  const auto subs = read_handles<SubFiniteElementSpace>(r);
  FiniteElementSpace f;
  f.add_subs(subs);
  return f;
}

NodeField decode_node_field(Reader& r) {
  NodeField f;
  for (auto& h : read_handles<SubNodeField>(r)) f.add_sub(std::move(h));
  return f;
}

ElementField decode_element_field(Reader& r) {
  return ElementField::from_subs(read_handles<SubElementField>(r));
}

Evolution decode_evolution(Reader& r) {
  const auto subs = read_handles<SubEvolution>(r);
  const auto policy = static_cast<OutOfRange>(r.variant(3));
  Evolution e({}, policy);
  for (const auto& h : subs) e.add_sub(h);
  return e;
}

}  // namespace pym::archive
