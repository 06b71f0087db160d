// Archive records of sub-models, matrix blocks, models and matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "archive/physics_record.hpp"
#include "archive/records.hpp"
#include "archive/scope.hpp"
#include "model_fixtures.hpp"
#include "models/bernoulli.hpp"
#include "models/boundary_transfer.hpp"
#include "models/contact.hpp"
#include "models/damage.hpp"
#include "models/damage/law.hpp"
#include "models/fick.hpp"
#include "models/interface_transfer.hpp"
#include "models/radiation.hpp"
#include "models/embedded.hpp"
#include "models/mpc.hpp"
#include "models/truss.hpp"
#include "models/dirichlet.hpp"
#include "models/elasticity.hpp"
#include "models/plasticity.hpp"
#include "models/plasticity/law.hpp"
#include "models/shell/shell.hpp"
#include "models/timoshenko.hpp"
#include "ops/matrix/literal_block.hpp"
#include "analysis/assemble.hpp"
#include "probe_physics.hpp"

namespace {

using namespace pym;
using namespace pym::archive;
using Bytes = std::vector<std::uint8_t>;
using model_fixtures::Ids;
using model_fixtures::registry;
using model_fixtures::space_on;
using model_fixtures::submesh;
using pym::testing::error_of;

// ---- sub-models of every physics -------------------------------------------------------------

SubSpaceHandle space_of(const SubMeshHandle& m, Interpolation i) {
  return SubSpaceHandle::make(SubFiniteElementSpace::create(m, i, Quadrature::GAUSS));
}

// A unit square on nodes 0 to 3 cut into two triangles, plus nodes 4 and 5 at (5, 5) and (6, 5),
// which belong to no cell and carry multipliers or a separate edge. Members are initialized in
// declaration order and each one here uses the one before it, so coords, cells and space must stay
// in this order.
struct Plate {
  CoordsHandle coords = registry(2, {0, 0, 1, 0, 1, 1, 0, 1, 5, 5, 6, 5});
  SubMeshHandle cells = submesh(coords, ElementType::TRI3, {0, 1, 2, 0, 2, 3});
  SubSpaceHandle space = space_on(cells);
};

SubModelHandle heat_on(const Plate& p) { return heat_conduction(p.space, MaterialSymmetry::Isotropic); }

// Constrains T at nodes 0 and 1 with multipliers at nodes 4 and 5, one for each imposed node.
// GreaterEqual is the sense that the payload test expects as the last byte, 1.
SubModelHandle dirichlet_on(const Plate& p) {
  const Model target = Model::from_subs(std::vector<SubModelHandle>{heat_on(p)});
  const Mesh imposed = Mesh::from_subs(std::vector<SubMeshHandle>{model_fixtures::points(p.coords, {0, 1})});
  const Mesh mults = Mesh::from_subs(std::vector<SubMeshHandle>{model_fixtures::points(p.coords, {4, 5})});
  return dirichlet(target, "T", imposed, mults, RelationSense::GreaterEqual);
}

// A transfer term on the edge of nodes 4, 5 (facing itself on a second submesh for an interface).
SubModelHandle transfer_on(const Plate& p, int which) {
  const Model heat = Model::from_subs(std::vector<SubModelHandle>{heat_on(p)});
  const SubSpaceHandle edge = space_of(submesh(p.coords, ElementType::SEG2, {4, 5}), Interpolation::LAGRANGE1);
  // 0 gives a boundary transfer, 1 radiation, and other values an interface transfer.
  if (which == 0) return boundary_transfer(edge, heat, {{"T", "q"}});
  if (which == 1) return radiation(edge, heat);
  // A new submesh on the same nodes 4 and 5, so the two sides coincide and face each other cell
  // for cell. A load refuses an interface whose sides do not.
  const SubSpaceHandle facing = space_of(submesh(p.coords, ElementType::SEG2, {4, 5}), Interpolation::LAGRANGE1);
  return interface_transfer(edge, facing, heat, {{"T", "q"}}, 1e-9);
}

SubModelHandle flux_on(const Plate& p) {
  return flux(p.space, Model::from_subs(std::vector<SubModelHandle>{heat_on(p)}), "q");
}

// Builds two SEG2 cells over the nodes (0, 0), (1, 0.5) and (2, 0) and hands their space to make.
// Timoshenko and bernoulli share this signature, so the builder can be passed as a function
// pointer along with the interpolation it is to get.
SubModelHandle beam(SubModelHandle (*make)(const SubSpaceHandle&), Interpolation i) {
  return make(space_of(submesh(registry(2, {0, 0, 1, 0.5, 2, 0}), ElementType::SEG2, {0, 1, 1, 2}), i));
}

SubModelHandle shell_of(ShellModel model) {
  // Node 2 is raised to z = 0.2 while the other three lie at z = 0, so the quad is not flat.
  const auto mesh = submesh(registry(3, {0, 0, 0, 1, 0, 0, 1, 1, 0.2, 0, 1, 0}), ElementType::QUA4, {0, 1, 2, 3});
  return shell(space_on(mesh), model);
}

Mesh one(const SubMeshHandle& s) { return Mesh::from_subs(std::vector<SubMeshHandle>{s}); }

// The 2-D displacement model whose u_x and u_y the contact and embedded cases tie.
Model solid_on(const SubSpaceHandle& space) {
  return Model::from_subs(
      std::vector<SubModelHandle>{elasticity_sub_model(space, Kinematics::PlaneStrain, MaterialSymmetry::Isotropic)});
}

SubModelHandle mpc_on(const Plate& p) {
  const Model target = Model::from_subs(std::vector<SubModelHandle>{heat_on(p)});
  // Each term has two nodes and so has the multiplier mesh. The counts must agree: a later test
  // shows a term of 2 nodes against 1 multiplier being refused at load.
  std::vector<MpcTerm> terms = {mpc_term(target, one(model_fixtures::points(p.coords, {0, 1})), "T", 1.5),
                                mpc_term(target, one(model_fixtures::points(p.coords, {2, 3})), "T", -0.25)};
  return mpc(std::move(terms), one(model_fixtures::points(p.coords, {4, 5})), RelationSense::Equal);
}

// Node 0 above the facet [1, 2] of a solid of two triangles.
SubModelHandle contact_case() {
  // The facet runs from node 1 at (1, 0) to node 2 at (0, 0), and node 0 at (0.5, 0.1) projects
  // onto its middle. Node 3 at (3, 3) belongs to the solid but not to the facet, which lets a
  // later test name it as a wrong binding node.
  const CoordsHandle c = registry(2, {0.5, 0.1, 1, 0, 0, 0, 3, 3});
  const SubMeshHandle cells = submesh(c, ElementType::TRI3, {0, 2, 1, 3, 1, 2});
  return contact(solid_on(space_on(cells)), one(model_fixtures::points(c, {0})), one(submesh(c, ElementType::SEG2, {1, 2})),
                 {"u_x", "u_y"});
}

// Nodes 4 and 5 inside two host quads.
SubModelHandle embedded_case() {
  // Node 4 at (0.5, 0.5) lies in the quad 0-1-2-3 and node 5 at (1.5, 0.25) in the quad 1-6-7-2,
  // so the two tied nodes have different hosts. Nodes 1 and 2 belong to both quads.
  const CoordsHandle c = registry(2, {0, 0, 1, 0, 1, 1, 0, 1, 0.5, 0.5, 1.5, 0.25, 2, 0, 2, 1});
  const SubMeshHandle host = submesh(c, ElementType::QUA4, {0, 1, 2, 3, 1, 6, 7, 2});
  return embedded(solid_on(space_on(host)), one(submesh(c, ElementType::SEG2, {4, 5})), one(host), {"u_x", "u_y"},
                  1e-6);
}

// A boundary edge of the plate (nodes 1, 2) and its heat model.
SubMeshHandle submesh_of(const SubSpaceHandle& s) { return s.read()->submesh(); }
SubSpaceHandle edge_of(const Plate& p) { return space_on(submesh(p.coords, ElementType::SEG2, {1, 2})); }
Model heat_model(const Plate& p) { return Model::from_subs(std::vector<SubModelHandle>{heat_on(p)}); }

// make runs the builders when it is called, not when the table is set up. name must equal the name
// of the physics kind that results, which the round-trip test asserts before it counts the kind as
// covered.
struct Physics {
  const char* name;
  std::function<SubModelHandle()> make;
};

// Some kinds have two entries because their payload varies: heat conduction by its symmetry, the
// shell with and without a shear space. A new kind that has an archive record needs an entry here,
// or the coverage check of the round-trip test fails. The list is static and is filled on the
// first call.
const std::vector<Physics>& every_physics() {
  static const std::vector<Physics> all = {
      {"HeatConduction", [] { return heat_on(Plate{}); }},
      {"HeatConduction", [] { return heat_conduction(Plate{}.space, MaterialSymmetry::Anisotropic); }},
      {"Dirichlet", [] { return dirichlet_on(Plate{}); }},
      {"Elasticity", [] { return elasticity_sub_model(Plate{}.space, Kinematics::PlaneStrain, MaterialSymmetry::Orthotropic); }},
      {"Plasticity", [] { return plasticity_sub_model(Plate{}.space, Kinematics::PlaneStress, kGursonLaw); }},
      {"Timoshenko", [] { return beam(timoshenko, Interpolation::MODEL_EMBEDDED); }},
      {"Bernoulli", [] { return beam(bernoulli, Interpolation::HERMITE3); }},
      {"Shell", [] { return shell_of(ShellModel::Thick); }},
      {"Shell", [] { return shell_of(ShellModel::Kirchhoff); }},
      {"Flux", [] { return flux_on(Plate{}); }},
      {"Truss", [] { return truss(space_of(submesh(registry(3, {0, 0, 0, 1, 2, 3, 2, 0, 1}), ElementType::SEG2,
                                                   {0, 1, 1, 2}), Interpolation::LAGRANGE1)); }},
      {"Mpc", [] { return mpc_on(Plate{}); }},
      {"Contact", contact_case},
      {"Embedded", embedded_case},
      {"Damage", [] { return damage_sub_model(Plate{}.space, Kinematics::PlaneStress, kSicSicLaw); }},
      {"Fick", [] { return fick(Plate{}.space, MaterialSymmetry::Orthotropic, "H2"); }},
      {"BoundaryTransfer", [] { return transfer_on(Plate{}, 0); }},
      {"Radiation", [] { return transfer_on(Plate{}, 1); }},
      {"InterfaceTransfer", [] { return transfer_on(Plate{}, 2); }},
  };
  return all;
}

// The records of the objects a handle needs, itself last, and its number.
template <class T>
std::pair<std::vector<Record>, std::uint32_t> records_of(const Handle<T>& h) {
  // The scope must be installed before put, since writing a handle outside an archive is refused.
  // put leaves the object's number in w and the payloads with the scope, so the number is read
  // back from w and the records are taken from the scope.
  InstallWriteScope install;
  Writer w;
  put(w, h);
  Reader r(w.data());
  const std::uint32_t n = r.u32();
  return {install.scope().take_records(), n};
}

// Finds the record by the object's number rather than by its place in the list. Were none to
// match, the empty result would fail the comparison with the expected bytes.
template <class T>
Bytes payload_of(const Handle<T>& h) {
  auto [records, n] = records_of(h);
  for (Record& rec : records)
    if (rec.number == n) return rec.payload;
  return {};
}

// The whole file of `records` with one root "x" referring to object `root`.
Bytes file_of(const std::vector<Record>& records, std::uint32_t root) {
  // Writes the layout by hand: eight letters, four bytes, a string, the record count, then number,
  // tag and payload of each record, and last the root. The records must keep the order in which
  // they were taken, because a load refuses a reference to an object that is not defined yet. The
  // payload is stored with its length, so an edited one may grow or shrink without upsetting what
  // follows.
  Writer w;
  for (char c : std::string("PYMAVLOR")) w.u8(static_cast<std::uint8_t>(c));
  for (std::uint8_t b : {1, 0, 0, 0}) w.u8(b);
  w.string("0.10.0");
  w.varint(records.size());
  for (const Record& rec : records) {
    w.varint(rec.number);
    w.string(rec.tag);
    w.bytes(rec.payload);
  }
  w.varint(1);
  w.string("x");
  w.varint(0);
  w.varint(root);
  return w.take();
}

std::string decode_error(const Bytes& file) {
  return error_of([&] { decode(file, "f.pym"); });
}

TEST(ArchiveModels, EveryPhysicsRecordRoundTripsByteForByte) {
  std::vector<std::string> covered;
  for (const Physics& p : every_physics()) {
    SCOPED_TRACE(p.name);
    const SubModelHandle sub = p.make();
    ASSERT_EQ(sub.read()->kind().name(), p.name);
    covered.emplace_back(p.name);
    // The same handle is placed three times, twice in the model and once as a root. The load must
    // turn these back into one object and not three equal ones.
    const Roots roots = {{"model", ModelRoot{{sub, sub}}}, {"sub", sub}};
    const Bytes bytes = encode(roots);
    const Roots back = decode(bytes, "memory");
    ASSERT_EQ(back.size(), 2u);
    const auto& model = std::get<ModelRoot>(back[0].second);
    const auto& loaded = std::get<SubModelHandle>(back[1].second);
    // One object under both names and twice in the model; a new one.
    ASSERT_EQ(model.subs.size(), 2u);
    EXPECT_TRUE(model.subs[0].same(loaded) && model.subs[1].same(loaded));
    EXPECT_FALSE(loaded.same(sub));
    EXPECT_EQ(loaded.read()->record().describe(), sub.read()->record().describe());
    EXPECT_EQ(loaded.read()->record().primal_vars(), sub.read()->record().primal_vars());
    // Numbers follow the order of first sight, so equal bytes also show that the loaded objects
    // refer to each other in the same order as the saved ones did.
    EXPECT_EQ(encode(back), bytes);
  }
  // Every physics with a record is exercised above.
  for (const PhysicsKind* kind : physics_kinds()) {
    // A null record marks a kind that cannot be saved, so it needs no sample.
    if (physics_record(*kind) != nullptr) {
      EXPECT_NE(std::find(covered.begin(), covered.end(), std::string(kind->name())), covered.end()) << kind->name();
    }
  }
}

// Pins the stored layout byte by byte. A round trip would still pass if a field moved in both the
// writing and the reading, although archives saved before could then no longer be read. Byte 0 is
// the index of the physics, followed in the heat record by the numbers of the space and the
// support, space_dim 2 and symmetry 0.
TEST(ArchiveModels, SubModelPayloadBytes) {
  const Plate p;
  // Numbers in order of first sight: the sub-model 0, its space 1, the space's submesh 2, the
  // Coords 3, the support 4.
  EXPECT_EQ(payload_of(heat_on(p)), (Bytes{0x00, 1, 4, 2, 0}));
  // Byte 4 is the kinematics, 0 for PlaneStress. The plastic record after it has 1 there for
  // PlaneStrain and ends with the index of its law, 9.
  EXPECT_EQ(payload_of(elasticity_sub_model(p.space, Kinematics::PlaneStress, MaterialSymmetry::Isotropic)),
            (Bytes{0x07, 1, 4, 2, 0, 0, 0}));
  EXPECT_EQ(payload_of(plasticity_sub_model(p.space, Kinematics::PlaneStrain, kGursonLaw)), (Bytes{0x08, 1, 4, 2, 1, 9}));
  // The 0 after the space number says that there is no shear space, so the support gets number 4.
  // The final 1 stands for Kirchhoff.
  EXPECT_EQ(payload_of(shell_of(ShellModel::Kirchhoff)), (Bytes{0x0f, 1, 0, 4, 1}));
  {
    const Plate q;
    EXPECT_EQ(payload_of(radiation(edge_of(q), heat_model(q))), (Bytes{0x0d, 1, 4}));
    // The species name closes the record as its length and its letters, 2 and then H2.
    const Bytes fick_bytes = payload_of(fick(q.space, MaterialSymmetry::Isotropic, "H2"));
    EXPECT_EQ(fick_bytes, (Bytes{0x0b, 1, 4, 2, 0, 2, 'H', '2'}));
  }
  // A thick shell's shear space is written (with its record) right after the shell's space.
  const SubModelHandle thick = shell_of(ShellModel::Thick);
  // Here the option byte is 1 and the shear space follows as number 4, which moves the support to
  // number 5. The final 0 stands for Thick.
  EXPECT_EQ(payload_of(thick), (Bytes{0x0f, 1, 1, 4, 5, 0}));
  // Numbers are given at first sight, but a record is finished after the records it refers to. The
  // list therefore runs 3, 2, 1, 4, 5, 0, and index 3 holds the shear space, number 4.
  EXPECT_EQ(records_of(thick).first[3].number, 4u);
  EXPECT_EQ(records_of(thick).first[3].tag, std::string("SubFiniteElementSpace"));
  const Bytes flux = payload_of(flux_on(p));
  EXPECT_EQ(flux, (Bytes{0x10, 1, 4, 1, 'q', 1}));
  // Dirichlet: the names, then each mesh as its count and submesh numbers, then the sense.
  const Bytes d = payload_of(dirichlet_on(p));
  const Bytes head = {0x02, 1, 'T', 1, 'q', 8, 'l', 'a', 'm', 'b', 'd', 'a', '_', 'T'};
  EXPECT_EQ(Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  // The imposed mesh has one submesh, number 1. The multiplier mesh has one, number 3, because 2
  // went to the Coords met while the first was written. The last 1 is GreaterEqual.
  EXPECT_EQ(Bytes(d.end() - 5, d.end()), (Bytes{1, 1, 1, 3, 1}));
}

// A record of struct sequences, written and read by one function as a physics' record is.
struct Term {
  std::string name;
  double weight = 0.0;
  std::vector<std::uint32_t> nodes;
  bool operator==(const Term&) const = default;
};
// Covers a sequence of structs, a plain list of numbers and an enum. It has no operator==, so the
// test compares its fields one by one.
struct Terms {
  std::vector<Term> terms;
  std::vector<double> normal;
  Kinematics kinematics = Kinematics::PlaneStress;
};

// Serves both directions. While saving, each call takes the member from the saved object and
// writes it; while loading, it reads the value and returns it. The order of the calls is the order
// of the bytes, so swapping two of them changes the format.
Terms term_fields(Fields<Terms>& f) {
  Terms out;
  out.terms = f.sequence<Term>(&Terms::terms, [](Fields<Term>& g) {
    // The braces matter: in a braced list the calls run from left to right, whereas the arguments
    // of an ordinary function call have no fixed order. Name, weight and nodes must be handled in
    // this order in both directions.
    return Term{g.text(&Term::name), g.f64(&Term::weight), g.u32s(&Term::nodes)};
  });
  out.normal = f.f64s(&Terms::normal);
  // The 4 is the number of variants, so indices 0 to 3 are accepted; Full3D is 3.
  out.kinematics = f.variant<Kinematics>(4, &Terms::kinematics);
  return out;
}

TEST(ArchiveModels, FieldsNameEachItemOnceBothWays) {
  const Terms saved{{{"u_x", -0.5, {3, 300}}, {"", 2.0, {}}}, {0.0, 1.0}, Kinematics::Full3D};
  Writer w;
  // A RecordIO with a writer saves and one with a reader loads. Fields gets the object to save, or
  // null when loading.
  RecordIO out{&w, nullptr, nullptr};
  Fields<Terms> writing(out, &saved);
  EXPECT_TRUE(term_fields(writing).terms.empty());  // nothing is copied while saving
  // The count 2, then the first term: 3 and u_x, -0.5 as eight little-endian bytes ending in e0
  // bf, and two nodes, 03 and fb 2c 01 for 300. The second term is an empty name (0), 2.0 ending
  // in 40, and no nodes (0). The normal follows with its count 2, 0.0 and 1.0, and 3 closes the
  // record as the kinematics.
  const Bytes expected = {2,    3,    'u',  '_', 'x', 0, 0, 0, 0, 0, 0, 0xe0, 0xbf, 2, 3, 0xfb, 0x2c, 0x01, 0,
                          0,    0,    0,    0,   0,   0, 0, 0x40, 0, 2, 0, 0, 0, 0,    0,    0,    0,    0,
                          0,    0,    0,    0,   0,   0, 0xf0, 0x3f, 3};
  EXPECT_EQ(w.data(), expected);
  Reader r(w.data());
  RecordIO in{nullptr, &r, nullptr};
  Fields<Terms> reading(in, nullptr);
  const Terms back = term_fields(reading);
  EXPECT_EQ(back.terms, saved.terms);
  EXPECT_EQ(back.normal, saved.normal);
  EXPECT_EQ(back.kinematics, Kinematics::Full3D);
  EXPECT_EQ(r.remaining(), 0u);
  // A count past the bytes fails at their end, without reserving for it.
  const Bytes huge = {0xfc, 0xff, 0xff, 0xff, 0x7f, 1, 'a'};
  Reader h(huge);
  RecordIO bad{nullptr, &h, nullptr};
  Fields<Terms> damaged(bad, nullptr);
  EXPECT_THROW(term_fields(damaged), DecodeError);
}

TEST(ArchiveModels, SavingAPhysicsWithoutARecordFails) {
  const Plate p;
  // The probe can be built and held in memory like other sub-models; the refusal comes from
  // encode, which finds no record for its kind.
  const SubMeshHandle support = p.cells.read()->to_poi1();
  const SubModelHandle probe = model_fixtures::probe(p.space, support);
  EXPECT_EQ(error_of([&] { encode({{"p", probe}}); }),
            "serialization error: OtherString(\"SubModel: the physics Probe has no archive record in this build\")");
}

// ---- matrix blocks -----------------------------------------------------------------------------

TEST(ArchiveModels, BlockPayloadBytes) {
  const CoordsHandle c = registry(1, {0.0, 1.0});
  const SubMeshHandle cloud = model_fixtures::points(c, {0});
  auto one = SubMatrixHandle::make(
      SubMatrix::literal(cloud, cloud, {"q"}, {"T"}, DofOrdering::NodesThenVars, BlockSymmetry::none()));
  // The block is 1×1, and this entry is stored as row 0, column 0 and value 2.0, each in a list
  // with its own count.
  one.write()->add_entry(0, "q", 0, "T", 2.0);
  // The support is numbered 0 when it is met first.
  {
    InstallWriteScope install;
    Writer w;
    // Writing the support first gives it number 0 and its Coords number 1, so the block becomes
    // number 2 and its payload starts with 00 00 for its two supports.
    put(w, cloud);
    put(w, one);
    const std::vector<Record> records = install.scope().take_records();
    ASSERT_EQ(records.back().tag, std::string("SubMatrix"));
    // After the supports come the name lists, 01 01 71 for q and 01 01 54 for T, the ordering 1,
    // the sizes 1 and 1, and the three entry lists. Then 02 means no symmetry, 00 no recipe and 00
    // no physics tags, and the last eight bytes are the factor 1.0, which this test never set.
    EXPECT_EQ(records.back().payload, (Bytes{0x00, 0x00, 0x01, 0x01, 0x71, 0x01, 0x01, 0x54, 0x01, 0x01, 0x01, 0x01,
                                             0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,
                                             0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}));
  }
  // Half with key 300; a factor 2.0; physics tags.
  auto half = SubMatrixHandle::make(
      SubMatrix::literal(cloud, cloud, {"q"}, {"T"}, DofOrdering::VarsThenNodes, BlockSymmetry::half(300)));
  {
    // The inner braces end this write access before payload_of reads the block.
    auto b = half.write();
    b->set_factor(2.0);
    b->set_physics({PhysicsCategory::Thermal, PhysicsCategory::Radiation});
  }
  const Bytes h = payload_of(half);
  // supports, names, ordering 0, entries 01 01 00 00 00, symmetry, no recipe, 2 tags, factor.
  const Bytes tail = {0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFB, 0x2C, 0x01, 0x00, 0x02, 0x01, 0x05,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40};
  // Compares from the end, so the supports and names need not be spelled out. The symmetry takes
  // four bytes here, 01 for half and then the key 300 as fb 2c 01.
  EXPECT_EQ(Bytes(h.end() - static_cast<std::ptrdiff_t>(tail.size()), h.end()), tail);
}

// A heat model on the plate, clamped at two nodes, and its assembled stiffness.
struct Assembled {
  Plate p;
  Model model;
  ElementField materials;
  Matrix k;
  Assembled() {
    // The heat sub-model goes first. The tests below rely on block 0 of k being its computed
    // stiffness, with the blocks that hold stored entries after it.
    model = Model::from_subs(std::vector<SubModelHandle>{heat_on(p), dirichlet_on(p)});
    const double k_value[] = {2.0};
    materials = ElementField::from_subs(std::vector<SubElementFieldHandle>{SubElementFieldHandle::make(
        SubElementField::from_uniform_per_component(p.space, {"k"}, k_value))});
    k = assemble_model_matrix(model, materials, BlockKind::Stiffness);
  }
};

TEST(ArchiveModels, MatrixRoundTripSharesTheModelAndReassemblesEqually) {
  const Assembled a;
  ASSERT_TRUE(a.k.is_assembled());
  const std::vector<SubMatrixHandle> blocks = a.k.blocks();
  ASSERT_TRUE(blocks[0].read()->is_computed());
  // The model is saved as a second root so that the sub-model reached through the matrix can be
  // compared with the one reached through the model.
  const Roots roots = {{"k", MatrixRoot{blocks}}, {"m", ModelRoot{a.model.subs()}}};
  const Bytes bytes = encode(roots);
  const Roots back = decode(bytes, "memory");
  const auto& k = std::get<MatrixRoot>(back[0].second);
  const auto& m = std::get<ModelRoot>(back[1].second);
  ASSERT_EQ(k.subs.size(), blocks.size());
  // The computed block's recipe names the loaded sub-model, its support is the sub-model's.
  const ComputedRecipe recipe = *k.subs[0].read()->recipe();
  EXPECT_TRUE(recipe_sub_model(recipe).same(m.subs[0]));
  EXPECT_TRUE(k.subs[0].read()->row_support().same(
      static_cast<const HeatConduction&>(m.subs[0].read()->record()).support()));
  const Matrix loaded = k.make();
  // The root holds blocks and not the assembled values, so a loaded matrix has to be assembled
  // again before its csr can be used.
  EXPECT_FALSE(loaded.is_assembled());
  // Starts at 1 because block 0 is computed: it is saved as a recipe, and a load refuses a
  // computed block that holds entries.
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    const auto a_block = blocks[i].read();
    const auto b_block = k.subs[i].read();
    EXPECT_EQ(b_block->coo().values, a_block->coo().values);
    EXPECT_EQ(b_block->coo().rows, a_block->coo().rows);
    EXPECT_EQ(b_block->symmetry(), a_block->symmetry());
    EXPECT_EQ(b_block->physics(), a_block->physics());
    EXPECT_TRUE(b_block->row_support().read()->sealed());
  }
  EXPECT_EQ(encode(back), bytes);
  // Assembled again from the loaded model and material, the values are the same.
  const ElementField materials = ElementField::from_subs(std::vector<SubElementFieldHandle>{*recipe.material});
  const Matrix again = assemble_model_matrix(m.make(), materials, BlockKind::Stiffness);
  // Exact equality with no tolerance: the loaded blocks and material must lead through the same
  // arithmetic, so a value that is merely close counts as a failure.
  EXPECT_EQ(again.csr()->values, a.k.csr()->values);
}

// The records of a root, one of them rewritten, as a file whose root is that object.
template <class T>
Bytes damaged(const Handle<T>& root, const char* tag, const std::function<Bytes(Bytes)>& edit, int which = -1) {
  auto [records, n] = records_of(root);
  int seen = 0;
  for (Record& rec : records) {
    if (std::string(rec.tag) != tag) continue;
    // With which at -1 the root's own record is edited; otherwise the one at that position, from
    // 0, among the records with this tag. The heat records run 3, 2, 1, 4, 0 with submeshes 2 and
    // 4, so SubMesh and which = 1 select the support. If nothing matches, the file stays intact
    // and the expected error does not appear.
    if (which < 0 ? rec.number == n : seen++ == which) rec.payload = edit(rec.payload);
  }
  return file_of(records, n);
}

// at throws when the offset lies past the end, so a wrong offset shows up as an exception instead
// of a stray write. b is a copy, and the caller puts the result back into the record.
Bytes set_at(Bytes b, std::size_t i, std::uint8_t v) {
  b.at(i) = v;
  return b;
}
Bytes set_last(Bytes b, std::uint8_t v) {
  b.at(b.size() - 1) = v;
  return b;
}

// Each case alters one record of a graph that was saved from working objects and expects the error
// text, which tells which check stopped the load. Some edits break the encoding, such as an index
// out of range or a cut payload; others decode well but refer to the wrong object or describe a
// record that its own checks refuse.
TEST(ArchiveModels, DamagedRecordsAreRefused) {
  const Plate p;
  const std::string invalid = "serialization error: OtherString(\"invalid value: integer `";
  struct Case {
    Bytes file;
    std::string message;
  };
  const SubModelHandle heat = heat_on(p);
  const SubModelHandle elastic = elasticity_sub_model(p.space, Kinematics::PlaneStress, MaterialSymmetry::Isotropic);
  const SubModelHandle plastic = plasticity_sub_model(p.space, Kinematics::PlaneStress, kIsotropicLaw);
  const SubModelHandle thick = shell_of(ShellModel::Thick);
  const SubModelHandle timo = beam(timoshenko, Interpolation::MODEL_EMBEDDED);
  const SubModelHandle dir = dirichlet_on(p);
  const CoordsHandle c = registry(1, {0.0, 1.0});
  const SubMeshHandle cloud = model_fixtures::points(c, {0, 1});
  Coo coo;
  // A 2×2 block with 1 at (0, 1) and -1 at (1, 1). The indices are small, so each takes one byte
  // and the offsets used below are fixed.
  coo.n_rows = coo.n_cols = 2;
  coo.rows = {0, 1};
  coo.cols = {1, 1};
  coo.values = {1.0, -1.0};
  const auto block = SubMatrixHandle::make(SubMatrix::from_coo(cloud, cloud, {"q"}, {"T"}, DofOrdering::NodesThenVars,
                                                               BlockSymmetry::none(), coo));
  // The block's entries start after 2 supports, 2 names lists and the ordering byte.
  const std::size_t entries = 2 + 3 + 3 + 1;
  const Assembled a;
  // Has the same head and so the same offset. Its three entry lists are empty, one zero byte each,
  // so after a byte for the symmetry and one saying that a recipe is present, the recipe's
  // sub-model number stands at entries + 7.
  const SubMatrixHandle computed = a.k.blocks()[0];
  const std::string heat_prefix = "serialization error: OtherString(\"HeatConduction: ";
  const std::vector<Case> cases = {
      {damaged(heat, "SubModel", [](Bytes b) { return set_at(b, 0, 17); }),
       invalid + "17`, expected variant index 0 <= i < 17\")"},
      {damaged(elastic, "SubModel", [](Bytes b) { return set_last(b, 1); }),
       invalid + "1`, expected variant index 0 <= i < 1\")"},
      {damaged(plastic, "SubModel", [](Bytes b) { return set_last(b, 10); }),
       invalid + "10`, expected variant index 0 <= i < 10\")"},
      {damaged(heat, "SubModel", [](Bytes b) { return set_last(b, 3); }),
       invalid + "3`, expected variant index 0 <= i < 3\")"},
      {damaged(heat, "SubModel", [](Bytes b) { return Bytes(b.begin(), b.end() - 1); }),
       "serialization error: UnexpectedEnd { additional: 1 }"},
      // A handle to a record of another type, and one to no record.
      {damaged(heat, "SubModel", [](Bytes b) { return set_at(b, 1, 2); }),
       "serialization error: OtherString(\"archive: object #2 is not a SubFiniteElementSpace — the file is damaged\")"},
      {damaged(heat, "SubModel", [](Bytes b) { return set_at(b, 2, 9); }),
       "serialization error: OtherString(\"archive: object #9 is referenced before it is defined — the file is damaged "
       "or was written by another tool\")"},
      // Records the builders would refuse.
      {damaged(heat, "SubModel", [](Bytes b) { return set_at(b, 3, 3); }),
       heat_prefix + "space_dim 3 does not match its space's (2)\")"},
      {damaged(heat, "SubModel", [](Bytes b) { return set_at(b, 2, 2); }),
       heat_prefix + "the support is not the POI1 submesh of its space's nodes\")"},
      {damaged(heat, "SubMesh", [](Bytes b) { return set_at(b, 3, 2); }, 1),
       heat_prefix + "the support is not the POI1 submesh of its space's nodes\")"},
      {damaged(elastic, "SubModel", [](Bytes b) { return set_at(b, 4, 3); }),
       "serialization error: OtherString(\"Elasticity: kinematics Full3D is incompatible with a 2-D space (2-D ⇒ "
       "plane_stress|plane_strain|axisymmetric, 3-D ⇒ full_3d)\")"},
      {damaged(timo, "SubModel", [](Bytes b) { return set_last(b, 0); }),
       "serialization error: OtherString(\"Timoshenko: configuration planar_1d does not match a 2-D space\")"},
      {damaged(thick, "SubModel", [](Bytes b) { return Bytes{0x0f, b[1], 0x00, b[4], 0x00}; }),
       "serialization error: OtherString(\"Shell (thick): the shear space is missing\")"},
      {damaged(thick, "SubModel", [](Bytes b) { return Bytes{0x0f, b[1], 0x01, b[1], b[4], 0x00}; }),
       "serialization error: OtherString(\"Shell (thick): the shear space is not LAGRANGE1/REDUCED on the shell's "
       "submesh\")"},
      // The shell on its one-point shear space, whose QUA4 keeps modes no mesh holds.
      {damaged(thick, "SubModel", [](Bytes b) { return Bytes{0x0f, b[3], 0x01, b[3], b[4], 0x00}; }),
       "serialization error: OtherString(\"Shell (thick): a QUA4 space with quadrature REDUCED (one point per cell) "
       "leaves each cell zero-energy modes beyond its rigid motions that no mesh of them holds, so its stiffness is "
       "singular — build the shell on a GAUSS space (FiniteElementSpace(mesh, quadrature=\\\"GAUSS\\\"))\")"},
      {damaged(dir, "SubModel", [](Bytes b) { return set_at(b, 6, 'x'); }),
       "serialization error: OtherString(\"Dirichlet: the multiplier and imposed-value names do not follow the "
       "variable `T`\")"},
      {damaged(dir, "SubModel",
               [](Bytes b) {
                 // The multiplier mesh listed with its submesh twice.
                 const Bytes t(b.end() - 5, b.end());
                 // The last five bytes are count and number for the imposed mesh, count and number
                 // for the multiplier mesh, and the sense. They turn from 1 1 1 3 1 into 1 1 2 3 3
                 // 1, which still decodes but gives the two meshes different submesh counts.
                 b.resize(b.size() - 5);
                 b.insert(b.end(), {1, t[1], 2, t[3], t[3], t[4]});
                 return b;
               }),
       "serialization error: OtherString(\"Dirichlet: imposed_mesh has 1 submesh(es) but multiplier_mesh has 2\")"},
      // Blocks.
      {damaged(block, "SubMatrix", [&](Bytes b) { return set_at(b, entries - 1, 2); }),
       invalid + "2`, expected variant index 0 <= i < 2\")"},
      {damaged(block, "SubMatrix",
               [&](Bytes b) {
                 // Nine bytes from the end is the tag count, right before the eight-byte factor.
                 // It is raised before the insertion, while that distance from the end still
                 // holds; the tag then goes between count and factor.
                 b.at(b.size() - 9) = 1;  // one physics tag, 6
                 b.insert(b.end() - 8, 6);
                 return b;
               }),
       invalid + "6`, expected variant index 0 <= i < 6\")"},
      {damaged(block, "SubMatrix", [&](Bytes b) { return set_at(b, entries + 3, 2); }),
       "serialization error: OtherString(\"from_coo: entry 0 at (2, 1) lies outside the 2×2 block\")"},
      {damaged(block, "SubMatrix", [&](Bytes b) { return set_at(b, entries + 7, 9); }),
       "serialization error: OtherString(\"from_coo: entry 1 at (1, 9) lies outside the 2×2 block\")"},
      {damaged(block, "SubMatrix", [&](Bytes b) { return set_at(b, entries, 3); }),
       "serialization error: OtherString(\"from_coo: COO is 3×2 but the support/vars imply 2×2\")"},
      {damaged(block, "SubMatrix",
               [&](Bytes b) {
                 // Count and list grow together, so the columns and values are still read from the
                 // right place and the check on equal lengths is what fails. Without the extra
                 // byte the reader would take the column count for the third row index.
                 b[entries + 2] = 3;  // three row indices for two columns and values
                 b.insert(b.begin() + static_cast<std::ptrdiff_t>(entries + 5), 0);
                 return b;
               }),
       "serialization error: OtherString(\"from_coo: rows, cols and values have lengths 3, 2 and 2; they must be "
       "equal\")"},
      {damaged(block, "SubMatrix", [&](Bytes b) { return set_at(b, b.size() - 11, 3); }),
       invalid + "3`, expected variant index 0 <= i < 3\")"},
      {damaged(computed, "SubMatrix", [&](Bytes b) { return set_at(b, entries, 2); }),
       "serialization error: OtherString(\"SubMatrix: 2×4 stored but the support/vars imply 4×4\")"},
      {damaged(computed, "SubMatrix",
               [&](Bytes b) {
                 // Again the count and the data grow together, so the record decodes and is
                 // refused for holding an entry at all.
                 b.at(entries + 2) = 1;  // one row index, 0
                 b.insert(b.begin() + static_cast<std::ptrdiff_t>(entries + 3), 0);
                 return b;
               }),
       "serialization error: OtherString(\"SubMatrix: a computed block holds entries\")"},
      // The recipe: its sub-model number names the support's record; a kind the sub-model has no block of.
      {damaged(computed, "SubMatrix", [&](Bytes b) { return set_at(b, entries + 7, b[0]); }),
       "serialization error: OtherString(\"archive: object #" + std::to_string(payload_of(computed)[0]) +
           " is not a SubModel — the file is damaged\")"},
      {damaged(computed, "SubMatrix", [&](Bytes b) { return set_at(b, b.size() - 13, 2); }),
       "serialization error: OtherString(\"SubMatrix: the recipe is not a Geometric block of its sub-model <SubModel #"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string got = decode_error(cases[i].file);
    // An expected text that ends in # is compared as a prefix, because the object number after it
    // is not fixed by the test.
    if (cases[i].message.back() == '#') {
      EXPECT_EQ(got.substr(0, cases[i].message.size()), cases[i].message);
    } else {
      EXPECT_EQ(got, cases[i].message);
    }
  }
}

// Records the builders would refuse, made directly and saved (a save trusts its objects): the load
// refuses them.
TEST(ArchiveModels, RecordsTheBuildersWouldRefuseAreRefusedAtLoad) {
  const SubModelHandle c = contact_case();
  const SubModelHandle e = embedded_case();
  // k and b refer to records inside c and e, so those handles must stay alive while the edits
  // below use them. The casts are unchecked and rely on contact_case and embedded_case building
  // these two types.
  const auto& k = static_cast<const Contact&>(c.unlocked().record());
  const auto& b = static_cast<const Embedded&>(e.unlocked().record());
  // Rebuilds the contact record from its own parts after edit has changed the pairings or
  // components. SubModel::make is called directly, without going through contact(). The edit works
  // on copies, so k stays as it was for the next case.
  const auto contact_with = [&](std::function<void(std::vector<Contact::Pairing>&, std::vector<Contact::Component>&)> edit) {
    auto pairings = k.pairings();
    auto components = k.components();
    edit(pairings, components);
    return SubModel::make<Contact>(k.slave_mesh(), k.multiplier_submesh(), k.support_mesh(), pairings, components);
  };
  // Does the same for the embedded record, where the bindings and the support mesh can be changed.
  const auto embedded_with = [&](std::function<void(std::vector<Embedded::HostBinding>&, Mesh&)> edit) {
    auto bindings = b.host_bindings();
    Mesh support = b.support_mesh();
    edit(bindings, support);
    return SubModel::make<Embedded>(b.immersed_mesh(), b.multiplier_submesh(), support, bindings, b.components());
  };
  const Plate p;
  // The right support for the plate's cells, used where another check is to fail, as for the
  // nameless Fick species. Paired with the edge space it is the wrong support, as in the Radiation
  // case.
  const SubMeshHandle plate_support = p.cells.read()->to_poi1();
  const Mesh two_points = one(model_fixtures::points(p.coords, {0, 1}));
  const Model heat = Model::from_subs(std::vector<SubModelHandle>{heat_on(p)});
  // A 2-D truss that loads as it stands. Below, space_dim 3 contradicts it, and the points 2, 1, 0
  // are its own nodes in reverse, which shows that a support must match in order as well as in
  // content.
  const SubSpaceHandle bar = space_of(submesh(registry(2, {0, 0, 1, 1, 2, 0}), ElementType::SEG2, {0, 1, 1, 2}),
                                      Interpolation::LAGRANGE1);
  const SubModelHandle truss_bar = truss(bar);
  const auto& t = static_cast<const Truss&>(truss_bar.unlocked().record());
  const SubSpaceHandle edge = edge_of(p);
  const SubMeshHandle edge_support = submesh_of(edge).read()->to_poi1();
  struct Case {
    SubModelHandle sub;
    std::string message;
  };
  const std::vector<Case> cases = {
      {contact_with([](auto& ps, auto&) { ps[0].weights.pop_back(); }),
       "Contact: binding 0 has 2 node(s) and 1 weight(s)"},
      {contact_with([](auto& ps, auto&) { ps[0].normal.push_back(0.0); }),
       "Contact: a normal of 3 component(s) for 2 component(s)"},
      {contact_with([](auto& ps, auto&) { ps.push_back(ps[0]); }),
       "Contact: 1 tied cell(s), 1 distinct node(s), 1 multiplier(s) and 2 binding(s)"},
      {contact_with([](auto& ps, auto&) { ps[0].nodes[1] = 3; }),
       "Contact: the support mesh is not the tied nodes followed by the binding nodes"},
      {contact_with([](auto& ps, auto& cs) {
         // The normal loses a component too, so that its length still agrees with the component
         // list and the check against the dimension of the space is reached.
         cs.pop_back();
         ps[0].normal.pop_back();
       }),
       "Contact: 1 component(s) for a 2-D space"},
      {embedded_with([](auto& bs, Mesh&) { bs.pop_back(); }),
       "Embedded: 2 tied cell(s), 2 distinct node(s), 2 multiplier(s) and 1 binding(s)"},
      {embedded_with([&](auto&, Mesh& support) {
         // The expected order is the tied nodes 4 and 5, then the host nodes 0, 1, 2, 3, 6 and 7.
         support = one(model_fixtures::points(b.immersed_mesh().coords(), {4, 5, 0, 1, 2, 3, 6}));  // 7 missing
       }),
       "Embedded: the support mesh is not the tied nodes followed by the binding nodes"},
      {SubModel::make<Embedded>(b.immersed_mesh(), b.multiplier_submesh(), b.support_mesh(), b.host_bindings(),
                                std::vector<Embedded::Component>{{"u_x", "f_x", "lambda_u_y", "imposed_u_x"}}),
       "Embedded: the multiplier and imposed-value names do not follow the variable `u_x`"},
      {SubModel::make<Mpc>(std::vector<MpcTerm>{mpc_term(heat, two_points, "T", 1.0)},
                           one(model_fixtures::points(p.coords, {4})), RelationSense::Equal),
       "Mpc: term 0 submesh 0 has 2 node(s) but multiplier has 1"},
      {SubModel::make<Truss>(t.fespace(), t.support(), 3), "Truss: space_dim 3 does not match its space's (2)"},
      {SubModel::make<Truss>(t.fespace(), model_fixtures::points(SubMesh::coords_of(t.support()), {2, 1, 0}), 2),
       "Truss: the support is not the POI1 submesh of its space's nodes"},
      {SubModel::make<Truss>(space_on(p.cells), plate_support, 2),
       "Truss: a bar needs SEG2 elements, got TRI3"},
      // Transport records.
      {SubModel::make<BoundaryTransfer>(edge, edge_support, std::vector<TransferPair>{}, PhysicsCategory::Thermal),
       "BoundaryTransfer: nothing to transfer — give at least one (primal, dual) pair, e.g. [(\"T\", \"q\")] for a "
       "thermal exchange or [(\"u_x\", \"f_x\"), …] for an elastic one"},
      {SubModel::make<Fick>(p.space, plate_support, 2, MaterialSymmetry::Isotropic, ""),
       "Fick: a diffusing species must be named — its concentration, flux and diffusivity all carry the name "
       "(`c_H2`, `j_H2`, `D_H2`), which is what lets two species share a mesh"},
      {SubModel::make<Radiation>(edge, plate_support), "Radiation: the support is not the POI1 submesh of its space's nodes"},
      {SubModel::make<InterfaceTransfer>(std::vector<TransferPair>{{"T", "q"}}, edge, p.space, edge_support,
                                         plate_support, PhysicsCategory::Thermal),
       "InterfaceTransfer: the two sides are not facing cell for cell"},
      {SubModel::make<InterfaceTransfer>(std::vector<TransferPair>{{"T", "q"}}, edge, edge, edge_support,
                                         plate_support, PhysicsCategory::Thermal),
       "InterfaceTransfer: the support is not the POI1 submesh of its space's nodes"},
  };
  for (const Case& x : cases) {
    const Bytes file = encode({{"x", x.sub}});
    // other_string adds the wrapper and the escapes, so the messages above can be written plain: a
    // quoted T in the BoundaryTransfer text appears with backslashes in the real one. The whole
    // text is compared, so a record stopped by a different check fails the test.
    EXPECT_EQ(decode_error(file), "serialization error: " + other_string(x.message));
  }
}

}  // namespace
