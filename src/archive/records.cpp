/*
 * Encodes the library's objects as archive payloads and decodes them again. An encode_payload
 * overload writes its object's fields in a fixed order that the matching decoder repeats item by
 * item, so both sides must change together. Objects refer to each other through handles: put
 * passes write_handle a callback that encodes the target, and read_handle brings it back.
 * Aggregates are a count followed by their handles, with the out-of-range policy last for an
 * Evolution. Decoders check stored values against the objects they refer to under short-lived read
 * guards, then build the result; sub-models are handled by the per-physics records.
 */
#include "archive/records.hpp"

#include <cmath>

#include "base/overflow.hpp"
#include "archive/physics_record.hpp"
#include "archive/scope.hpp"

namespace pym::archive {

namespace {

// ---- payload encoders ----

void encode_payload(const Coords& c, Writer& w) {
  // Only a size hint for the buffer: eight bytes per stored double, one per alive flag and some
  // room for the small fields.
  w.reserve_more(c.config_count() * c.active_positions().size() * 8 + c.alive_flags().size() + 64);
  w.u8(c.dim());
  w.varint(static_cast<std::uint8_t>(c.frame()));
  w.varint(c.configs().size());
  for (const auto& config : c.configs()) w.f64s(config);
  w.strings(c.config_names());
  w.varint(c.active());
  w.varint(c.alive_flags().size());
  w.raw(c.alive_flags());  // one byte 0 or 1 per slot: the bool encoding
  // The tag tells decode_coords whether a permutation follows, so an absent one stays distinct
  // from an empty one.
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
  // The seven tables carry no names; only this order identifies them, and decode_sub_space lists
  // the same members in the same order.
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
  // The two counts are stored although the support implies them, which lets read_element_zone
  // detect a zone that does not fit its space.
  w.varint(z.cell_count());
  w.varint(z.gauss_count());
  w.f64s(z.values());
}

void put_option(Writer& w, const std::optional<std::string>& s) {
  w.option_tag(s.has_value());
  if (s) w.string(*s);
}

// Estimates the encoded size of one value for the buffer hint. A plain number needs eight bytes
// plus its alternative's index; the zones add 64 bytes for their small fields. A wrong estimate
// does not change what is written.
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
    // The alternative's index selects the case in decode_sub_evolution: 0 for a double, 1 for a
    // node zone, 2 for an element zone. Reordering the EvolutionValue alternatives would change
    // the meaning of stored curves.
    w.varint(v.index());
    if (const double* y = std::get_if<double>(&v)) {
      w.f64(*y);
    } else if (const auto* z = std::get_if<SubNodeField>(&v)) {
      // Zones of a curve are held by value, so their payload goes inline here instead of through
      // put and a handle.
      encode_payload(*z, w);
    } else {
      encode_payload(std::get<SubElementField>(v), w);
    }
  }
  w.varint(static_cast<std::uint8_t>(c.out_of_range()));
  put_option(w, c.abscissa_type());
  put_option(w, c.ordinate_type());
}

void encode_payload(const SubModel& s, Writer& w) { encode_sub_model(s, w); }

// Declared before put_handle because the template's unqualified call does not find overloads of
// this unnamed namespace that are declared after it. The definition has to wait for put_all and
// put_u64s.
void encode_payload(const SubMatrix& b, Writer& w);

// Gives all the put overloads one body: the type of the handle's object selects the encode_payload
// overload that the callback runs.
template <class T>
void put_handle(Writer& w, const Handle<T>& h) {
  write_handle(w, h, [](const T& object, Writer& out) { encode_payload(object, out); });
}

// Writes the count and then the handles in order, the layout that read_handles expects.
template <class H>
void put_all(Writer& w, std::span<const H> subs) {
  w.varint(subs.size());
  for (std::size_t i = 0; i < subs.size(); ++i) {
    Writer::poll_at(i);
    put(w, subs[i]);
  }
}

// Template deduction does not convert a vector to a span, so vectors need this forwarding
// overload.
template <class H>
void put_all(Writer& w, const std::vector<H>& subs) {
  put_all(w, std::span<const H>(subs));
}

void put_u64s(Writer& w, std::span<const std::uint64_t> v) {
  w.varint(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    Writer::poll_at(i);
    w.varint(v[i]);
  }
}

void encode_payload(const SubMatrix& b, Writer& w) {
  const Coo& coo = b.coo();
  w.reserve_more(coo.size() * 26 + 64);
  put(w, b.row_support());
  put(w, b.col_support());
  w.strings(b.dual_vars());
  w.strings(b.primal_vars());
  w.varint(static_cast<std::uint8_t>(b.ordering()));
  w.varint(coo.n_rows);
  w.varint(coo.n_cols);
  put_u64s(w, coo.rows);
  put_u64s(w, coo.cols);
  w.f64s(coo.values);
  w.varint(static_cast<std::uint8_t>(b.symmetry().kind));
  // The pair id exists only for a half block. The decoder reads it back under the same condition,
  // as case 1 of its symmetry switch.
  if (b.symmetry().is_half()) w.varint(b.symmetry().pair_id);
  // The tag and the body below come from two calls that must agree: is_computed() has to be true
  // exactly when recipe() holds a value, or the decoder loses its place in the payload.
  w.option_tag(b.is_computed());
  if (const auto& recipe = b.recipe()) {
    put(w, recipe_sub_model(*recipe));
    put_all(w, recipe->fespaces);
    w.option_tag(recipe->material.has_value());
    if (recipe->material) put(w, *recipe->material);
    w.varint(static_cast<std::uint8_t>(recipe->kind));
    const RecipeInput& in = recipe->input;
    // The input kind decides which fields follow: one zone for Stress, two zones and a time step
    // for Tangent, nothing otherwise.
    w.varint(static_cast<std::uint8_t>(in.kind));
    if (in.kind == RecipeInput::Kind::Stress) {
      put(w, in.stress);
    } else if (in.kind == RecipeInput::Kind::Tangent) {
      put(w, in.deformation);
      put(w, in.state);
      w.f64(in.dt);
    }
    put_all(w, recipe->col_fespaces);
  }
  w.varint(b.physics().size());
  for (PhysicsCategory c : b.physics()) w.varint(static_cast<std::uint8_t>(c));
  // One factor per block: two that multiply past the largest double have no record.
  if (b.post_factor() != 1.0) {
    fail_overflow("save: a matrix block scaled by " + factor_text(b) +
                  " cannot be stored: an archive holds one factor per block, and their product is past the largest "
                  "double");
  }
  w.f64(b.factor());
}

// ---- payload decoders ----

template <class T>
std::vector<Handle<T>> read_handles(Reader& r) {
  const std::uint64_t n = r.count();
  std::vector<Handle<T>> out;
  // The count comes from the payload, so it only guides the reservation, through reserve_limit,
  // and the vector still grows as elements are read. Clamping to SIZE_MAX keeps the cast from
  // wrapping where size_t has 32 bits: a count of 2^32 + 1 would otherwise become 1.
  out.reserve(Reader::reserve_limit(static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)), sizeof(Handle<T>)));
  for (std::uint64_t i = 0; i < n; ++i) {
    Reader::poll_at(i);
    out.push_back(read_handle<T>(r));
  }
  return out;
}

// Reads what put_u64s writes: a count, then one integer at a time.
std::vector<std::uint64_t> read_u64s(Reader& r) {
  const std::uint64_t n = r.count();
  std::vector<std::uint64_t> out;
  out.reserve(Reader::reserve_limit(static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)), 8));
  for (std::uint64_t i = 0; i < n; ++i) {
    Reader::poll_at(i);
    out.push_back(r.u64());
  }
  return out;
}

// Counterpart of put_option: a false tag yields nullopt with no string behind it, while a true tag
// may still be followed by an empty string.
std::optional<std::string> read_option(Reader& r) {
  if (!r.option_tag()) return std::nullopt;
  return r.string();
}

// restore checks the stored values against the support before it makes the zone.
SubNodeField read_node_zone(Reader& r) {
  SubMeshHandle support = read_handle<SubMesh>(r);
  std::vector<std::string> components = r.strings();
  ValueBuffer values = r.values();
  return SubNodeField::restore(std::move(support), std::move(components), std::move(values));
}

SubElementField read_element_zone(Reader& r) {
  SubSpaceHandle support = read_handle<SubFiniteElementSpace>(r);
  std::vector<std::string> components = r.strings();
  const std::uint64_t n_cells = r.u64();
  const std::uint64_t n_gauss = r.u64();
  ValueBuffer values = r.values();
  {
    // The guard is confined to this block so that it is released before support is moved into
    // restore.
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
  // Dividing the value count by the components avoids a second product that could overflow. With 3
  // components, 4 cells and 2 points, points is 8 and 24 values pass as 24 / 3 = 8; 25 values fail
  // on the remainder. The n > 0 test keeps the modulus away from zero.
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
void put(Writer& w, const SubModelHandle& h) { put_handle(w, h); }
void put(Writer& w, const SubMatrixHandle& h) { put_handle(w, h); }

void encode_aggregate(const Mesh& m, Writer& w) { put_all(w, m.subs()); }
void encode_aggregate(const FiniteElementSpace& f, Writer& w) { put_all(w, f.subs()); }
void encode_aggregate(const NodeField& f, Writer& w) { put_all(w, f.subs()); }
void encode_aggregate(const ElementField& f, Writer& w) { put_all(w, f.subs()); }
void encode_aggregate(const Evolution& e, Writer& w) {
  put_all(w, e.subs());
  // The policy follows the handles, and decode_evolution reads it in that place.
  w.varint(static_cast<std::uint8_t>(e.out_of_range()));
}

void encode_aggregate(std::span<const SubModelHandle> model_subs, Writer& w) { put_all(w, model_subs); }
void encode_aggregate(std::span<const SubMatrixHandle> matrix_subs, Writer& w) { put_all(w, matrix_subs); }

CoordsHandle decode_coords(Reader& r) {
  const std::uint8_t dim = r.u8();
  // The bound of 2 rejects an unknown frame before the cast, since a cast alone would accept a
  // value that names no enumerator.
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
  for (std::uint64_t i = 0; i < n_slots; ++i) {
    Reader::poll_at(i);
    // Flags are read one at a time through boolean() and normalized to 0 or 1, although the
    // encoder wrote them as one raw run.
    alive.push_back(r.boolean() ? 1 : 0);
  }
  std::optional<std::vector<std::uint32_t>> permutation;
  if (r.option_tag()) permutation = r.u32s();
  return CoordsHandle::make(Coords::restore(dim, frame, std::move(configs), std::move(names),
                                            static_cast<std::size_t>(active), std::move(alive),
                                            std::move(permutation)));
}

SubMeshHandle decode_submesh(Reader& r) {
  const auto type = static_cast<ElementType>(r.variant(kElementTypeCount));
  CoordsHandle coords = read_handle<Coords>(r);
  std::vector<std::uint32_t> connectivity = r.u32s();
  Rgb color;
  color.r = r.u8();
  color.g = r.u8();
  color.b = r.u8();
  const bool sealed = r.boolean();
  {
    // Every node must be alive in the Coords before the submesh is made. The guard ends with the
    // block, ahead of the move of coords below.
    const auto c = coords.read();
    for (std::size_t i = 0; i < connectivity.size(); ++i) {
      Reader::poll_at(i);
      if (!c->is_alive(connectivity[i])) fail("SubMesh: " + node_not_found(connectivity[i]));
    }
  }
  auto h = SubMeshHandle::make(SubMesh::restore(std::move(coords), type, std::move(connectivity), color, sealed));
  // Runs after the node check and once the handle exists, so a submesh that names a missing node
  // fails before this call touches any node count.
  h.write()->incref_nodes();
  return h;
}

SubSpaceHandle decode_sub_space(Reader& r) {
  SubFiniteElementSpace::Record rec;
  rec.submesh = read_handle<SubMesh>(r);
  rec.interpolation = static_cast<Interpolation>(r.variant(4));
  rec.quadrature = static_cast<Quadrature>(r.variant(2));
  // Kept as 64 bits until it has been compared with the dimension of the Coords; only then is it
  // narrowed into the record.
  const std::uint64_t space_dim = r.u64();
  rec.axisymmetric = r.boolean();
  for (auto* t : {&rec.gauss_xi, &rec.gauss_w, &rec.n_at_g, &rec.dn_at_g, &rec.field_n_at_g, &rec.field_dn_at_g,
                  &rec.field_d2n_at_g}) {
    *t = r.f64s();
  }
  {
    // A named handle keeps the Coords alive for as long as the guard on the next line reads it.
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
    // The value count is stored separately and may exceed the number of abscissas. The surplus
    // gets a placeholder of 0.0 so that the index stays in range: 2 abscissas with 3 values give
    // the third x = 0.0, and the size check below then rejects the curve.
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
  // An empty curve is refused as well, so at least one sample reaches create.
  if (abscissas.empty() || samples.size() != abscissas.size()) {
    fail("SubEvolution: " + std::to_string(abscissas.size()) + " abscissa(s) for " + std::to_string(samples.size()) +
         " value(s)");
  }
  for (std::size_t k = 0; k < abscissas.size(); ++k) {
    // The negated comparison rejects equal neighbours and NaN alike: 0, 1, 1 fails at k = 2. The
    // isnan test is still needed for the first abscissa, which has no predecessor to be compared
    // with.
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
  // The handles are moved out of the temporary vector, which the range-for keeps alive until the
  // loop ends.
  for (auto& h : read_handles<SubNodeField>(r)) f.add_sub(std::move(h));
  return f;
}

ElementField decode_element_field(Reader& r) {
  return ElementField::from_subs(read_handles<SubElementField>(r));
}

Evolution decode_evolution(Reader& r) {
  // The handles come before the policy in the payload but the constructor needs the policy, so
  // they are collected first and added afterwards.
  const auto subs = read_handles<SubEvolution>(r);
  const auto policy = static_cast<OutOfRange>(r.variant(3));
  Evolution e({}, policy);
  for (const auto& h : subs) e.add_sub(h);
  return e;
}

namespace {

// The computed blocks the sub-model of a recipe makes for its kind.
std::vector<BlockSpec> recipe_layouts(const ComputedRecipe& recipe) {
  std::vector<BlockSpec> out;
  // The guard is held until the function returns because physics refers into the object it
  // protects.
  const auto sub = recipe_sub_model(recipe).read();
  const Physics& physics = sub->record();
  // A single layout answers directly when the physics offers one for this kind. Otherwise the
  // block plans are built and only those in Computed form are kept, since a plan of another form
  // has no recipe to match.
  if (std::optional<BlockSpec> layout = physics.layout_for(recipe.kind)) {
    out.push_back(std::move(*layout));
  } else {
    for (BlockPlan& plan : physics.build_blocks(recipe.kind, recipe.material))
      if (plan.form == BlockPlan::Form::Computed) out.push_back(std::move(plan.spec));
  }
  return out;
}

// Compares by identity and position: the same spaces in another order, or an equal but separate
// space, do not match.
bool same_spaces(std::span<const SubSpaceHandle> a, std::span<const SubSpaceHandle> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!a[i].same(b[i])) return false;
  return true;
}

// A computed block evaluates its sub-model's kernel: its supports, variables, ordering and spaces
// must be those of a block the sub-model makes, and its zones must lie on the sub-model's space.
void check_recipe(const SubMatrix& b) {
  // The recipe is dereferenced without a test, so this may be called only for a computed block.
  const ComputedRecipe& recipe = *b.recipe();
  bool found = false;
  for (const BlockSpec& spec : recipe_layouts(recipe)) {
    // A block that is not a coupling is compared with an empty list, so a recipe that stores
    // column spaces for it is refused.
    const std::span<const SubSpaceHandle> columns =
        spec.is_coupling() ? std::span<const SubSpaceHandle>(spec.col_fespaces) : std::span<const SubSpaceHandle>();
    if (spec.row_support().same(b.row_support()) && spec.column_support().same(b.col_support()) &&
        spec.dual_vars == b.dual_vars() && spec.primal_vars == b.primal_vars() && spec.ordering == b.ordering() &&
        same_spaces(spec.fespaces, recipe.fespaces) && same_spaces(columns, recipe.col_fespaces)) {
      found = true;
      break;
    }
  }
  if (!found) {
    fail("SubMatrix: the recipe is not a " + std::string(block_kind_text(recipe.kind)) +
         " block of its sub-model " + recipe_sub_model(recipe).text());
  }
  SubSpaceHandle space;
  {
    const auto sub = recipe_sub_model(recipe).read();
    const Domain* domain = sub->record().domain();
    // Without a domain there is no space to compare the zones with, so this has to fail before the
    // dereference below.
    if (domain == nullptr) fail("SubMatrix: the recipe's sub-model has no element kernel");
    // The space is copied into a handle so that the sub-model's guard can end before the zones are
    // read.
    space = domain->fespace();
  }
  const RecipeInput& in = recipe.input;
  // Parts the recipe does not use become null and are skipped: a Stress recipe without material
  // leaves just its stress zone to check.
  for (const SubElementFieldHandle* zone : {recipe.material ? &*recipe.material : nullptr,
                                            in.kind == RecipeInput::Kind::Stress ? &in.stress : nullptr,
                                            in.kind == RecipeInput::Kind::Tangent ? &in.deformation : nullptr,
                                            in.kind == RecipeInput::Kind::Tangent ? &in.state : nullptr}) {
    if (zone != nullptr && !zone->read()->support().same(space))
      fail("SubMatrix: a zone of the recipe does not lie on its sub-model's space");
  }
}

}  // namespace

SubMatrixHandle decode_sub_matrix(Reader& r) {
  SubMeshHandle rows = read_handle<SubMesh>(r);
  SubMeshHandle cols = read_handle<SubMesh>(r);
  std::vector<std::string> dual = r.strings();
  std::vector<std::string> primal = r.strings();
  const auto ordering = static_cast<DofOrdering>(r.variant(2));
  Coo coo;
  // The dimensions are stored for both kinds of block. A literal block takes them with its
  // entries; for a computed one they serve only as a cross-check further down.
  coo.n_rows = r.u64();
  coo.n_cols = r.u64();
  coo.rows = read_u64s(r);
  coo.cols = read_u64s(r);
  coo.values = r.f64s();
  BlockSymmetry symmetry;
  // The three cases mirror the kind written by the encoder; only the half case consumes another
  // integer.
  switch (r.variant(3)) {
    case 0: symmetry = BlockSymmetry::full(); break;
    case 1: symmetry = BlockSymmetry::half(r.u64()); break;
    default: symmetry = BlockSymmetry::none(); break;
  }
  std::optional<ComputedRecipe> recipe;
  // The recipe is assembled in the encoder's order: sub-model, row spaces, optional material,
  // block kind, input and column spaces. Reading any of them elsewhere would shift everything
  // after it.
  if (r.option_tag()) {
    ComputedRecipe c;
    c.source = block_source(read_handle<SubModel>(r));
    c.fespaces = read_handles<SubFiniteElementSpace>(r);
    if (r.option_tag()) c.material = read_handle<SubElementField>(r);
    c.kind = static_cast<BlockKind>(r.variant(4));
    switch (r.variant(3)) {
      // Neither Stress nor Tangent: no input fields follow, and the default input of the recipe
      // stays as it is.
      case 0: break;
      case 1:
        c.input.kind = RecipeInput::Kind::Stress;
        c.input.stress = read_handle<SubElementField>(r);
        break;
      default:
        c.input.kind = RecipeInput::Kind::Tangent;
        c.input.deformation = read_handle<SubElementField>(r);
        c.input.state = read_handle<SubElementField>(r);
        c.input.dt = r.f64();
        break;
    }
    c.col_fespaces = read_handles<SubFiniteElementSpace>(r);
    recipe = std::move(c);
  }
  const std::uint64_t n_tags = r.count();
  std::vector<PhysicsCategory> physics;
  physics.reserve(Reader::reserve_limit(static_cast<std::size_t>(std::min<std::uint64_t>(n_tags, SIZE_MAX)), 1));
  for (std::uint64_t i = 0; i < n_tags; ++i) physics.push_back(static_cast<PhysicsCategory>(r.variant(6)));
  const double factor = r.f64();

  const bool literal = !recipe;
  if (!literal) {
    // A computed block gets its values from its recipe, so stored entries would contradict it. The
    // index vectors are tested separately from size() so that stray indices are refused too.
    if (coo.size() != 0 || !coo.rows.empty() || !coo.cols.empty()) fail("SubMatrix: a computed block holds entries");
    if (recipe->fespaces.empty()) fail("SubMatrix: a computed block whose recipe lists no space");
  }
  // Copied before the construction below, which moves coo away when the block is literal.
  const std::uint64_t stored_rows = coo.n_rows, stored_cols = coo.n_cols;
  SubMatrix b = literal ? SubMatrix::from_coo(std::move(rows), std::move(cols), std::move(dual), std::move(primal),
                                              ordering, symmetry, std::move(coo))
                        : SubMatrix::computed(std::move(rows), std::move(cols), std::move(dual), std::move(primal),
                                              ordering, symmetry, std::move(*recipe));
  if (!literal) {
    // A computed block is built without being told its size and derives it from supports and
    // variables, so a difference means the stored fields disagree with each other.
    if (stored_rows != b.n_rows() || stored_cols != b.n_cols()) {
      fail("SubMatrix: " + std::to_string(stored_rows) + "×" + std::to_string(stored_cols) +
           " stored but the support/vars imply " + std::to_string(b.n_rows()) + "×" + std::to_string(b.n_cols()));
    }
    // Works on the finished block because it compares the block's supports, variables and ordering
    // with the layouts its sub-model makes.
    check_recipe(b);
  }
  b.set_physics(std::move(physics));
  // One factor restores the scaling completely, since the encoder refuses a block whose second
  // factor is not 1.
  b.set_factor(factor);
  return SubMatrixHandle::make(std::move(b));
}

std::vector<SubModelHandle> decode_model_subs(Reader& r) { return read_handles<SubModel>(r); }
std::vector<SubMatrixHandle> decode_matrix_subs(Reader& r) { return read_handles<SubMatrix>(r); }

}  // namespace pym::archive
