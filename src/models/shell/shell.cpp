/*
 * Defines the shell model: its variable and component names, the checks on its space, and the
 * mechanics at a point and over a cell. shell() validates the space and builds the Shell, with a
 * second, one-point space for the thick theory only. Strains become resultants in integrate_point,
 * and internal_forces integrates those resultants against the same B rows as the stiffness. The
 * component order is shared by the name lists, integrate_point and the rows of B, so a change to
 * one must be made in all.
 */
#include "models/shell/shell.hpp"

#include "atoms/element_type.hpp"
#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/naming.hpp"
#include "models/shell/element_terms.hpp"
#include "models/shell/frame.hpp"
#include "models/shell/section.hpp"
#include "models/shell/kirchhoff/dk_facet.hpp"
#include "models/shell/kirchhoff/kirchhoff_element.hpp"
#include "models/shell/thick/thick_element.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Mechanical};

}  // namespace

std::vector<std::string> shell_primal_vars() { return {"u_x", "u_y", "u_z", "r_x", "r_y", "r_z"}; }
std::vector<std::string> shell_dual_vars() { return {"f_x", "f_y", "f_z", "m_x", "m_y", "m_z"}; }

// The order is a contract: rho is read at position 0 and k_s at position 1 by shell_section and
// integrate_point.
std::vector<std::string> shell_optional_material(bool kirchhoff) {
  if (kirchhoff) return {"rho"};
  return {"rho", "k_s"};
}

// Each resultant sits at the index of its work-conjugate strain in shell_strain_components, and
// internal_forces multiplies it by the B row of that index. The shear pair comes last, so the
// Kirchhoff list is a plain prefix of the thick one.
std::vector<std::string> shell_state_components(bool kirchhoff) {
  std::vector<std::string> out = {"N_xx", "N_yy", "N_xy", "M_xx", "M_yy", "M_xy", "M_drill"};
  if (!kirchhoff) {
    out.emplace_back("Q_xz");
    out.emplace_back("Q_yz");
  }
  return out;
}

// Callers pass a ShellModel cast to a byte, so the texts hold only while Thick has the value 0.
std::string_view shell_theory_text(std::uint8_t theory) { return theory == 0 ? "thick" : "kirchhoff"; }

// Constant-initialised, so it is ready before any dynamic initialiser runs. The variables callback
// ignores its argument because both theories use the same six unknowns per node.
extern constinit const PhysicsKind kShellKind{PhysicsKind::Table{
    .name = "Shell",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Own, LayoutShape::None, LayoutShape::None, LayoutShape::None},
    .optional_source = OptionalSource::ByShellTheory,
    .variables = [](std::span<const std::string>) {
      return std::optional<VariableNames>(VariableNames{shell_primal_vars(), shell_dual_vars()});
    },
}};

}  // namespace pym

// ---- the record ----

namespace pym {

std::vector<std::string> shell_strain_components(bool kirchhoff) {
  std::vector<std::string> out = {"eps_xx", "eps_yy", "eps_xy", "kappa_xx", "kappa_yy", "kappa_xy", "drill"};
  if (!kirchhoff) {
    out.emplace_back("gamma_xz");
    out.emplace_back("gamma_yz");
  }
  return out;
}

// Blanks are trimmed from the ends only, so " thick\n" reads as "thick", while one inside the word
// stays; the error quotes the trimmed word.
ShellModel parse_shell_model(std::string_view word) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!word.empty() && blank(word.front())) word.remove_prefix(1);
  while (!word.empty() && blank(word.back())) word.remove_suffix(1);
  if (const auto model = find_word(kShellModelWords, word)) return *model;
  fail("unknown shell model '" + std::string(word) + "' (expected thick|kirchhoff)");
}

// Stores its arguments unchecked; shell() runs the space and quadrature checks before it gets
// here.
Shell::Shell(SubSpaceHandle fespace, SubMeshHandle support, std::optional<SubSpaceHandle> shear, ShellModel model)
    : Physics(kShellKind),
      fespace_(std::move(fespace)),
      support_(std::move(support)),
      shear_(std::move(shear)),
      model_(model) {}

void check_shell_space(const SubFiniteElementSpace& space, ShellModel model, std::string_view who) {
  const std::size_t ref_dim = space.ref_dim(), dim = space.space_dim();
  if (dim != 3 || ref_dim != 2)
    fail(std::string(who) + ": a shell is a surface in space — expected a 2-D element in a 3-D configuration, got a " +
         std::to_string(ref_dim) + "-D element in " + std::to_string(dim) + "-D");
  const ElementType type = space.element_type();
  if (type != ElementType::TRI3 && type != ElementType::QUA4)
    fail(std::string(who) + " (" + std::string(shell_theory_text(static_cast<std::uint8_t>(model))) +
         "): expected TRI3 or QUA4, got " + std::string(element_type_name(type)));
}

// REDUCED passes for one pairing alone, TRI3 with the thick theory; a Kirchhoff TRI3 and a QUA4 of
// either theory are refused.
void check_shell_quadrature(const SubFiniteElementSpace& space, ShellModel model, std::string_view who) {
  const ElementType type = space.element_type();
  if (space.quadrature() != Quadrature::REDUCED || (type == ElementType::TRI3 && model == ShellModel::Thick)) return;
  fail(std::string(who) + " (" + std::string(shell_theory_text(static_cast<std::uint8_t>(model))) + "): a " +
       std::string(element_type_name(type)) +
       " space with quadrature REDUCED (one point per cell) leaves each cell zero-energy modes beyond its rigid "
       "motions that no mesh of them holds, so its stiffness is singular — build the shell on a GAUSS space "
       "(FiniteElementSpace(mesh, quadrature=\"GAUSS\"))");
}

SubModelHandle shell(const SubSpaceHandle& fespace, ShellModel model) {
  SubMeshHandle submesh;
  {
    // The read access ends with this block; the submesh handle is kept because the shear space and
    // the support are both built from it.
    const auto s = fespace.read();
    submesh = s->submesh();
    check_shell_space(*s, model, "Shell");
    check_shell_quadrature(*s, model, "Shell");
  }
  std::optional<SubSpaceHandle> shear;
  // The presence of this space is what gives stiffness_layout its second entry. It shares the
  // submesh of fespace, so both spaces cover the same cells.
  if (model == ShellModel::Thick)
    shear = SubSpaceHandle::make(SubFiniteElementSpace::create(submesh, Interpolation::LAGRANGE1, Quadrature::REDUCED));
  SubMeshHandle support = submesh.read()->to_poi1();
  return SubModel::make<Shell>(fespace, std::move(support), std::move(shear), model);
}

std::optional<BlockSpec> Shell::stiffness_layout() const {
  // fespace_ has to stay first: the Kirchhoff matrix and internal_forces take their geometry from
  // cells[0].
  std::vector<SubSpaceHandle> spaces = {fespace_};
  if (shear_) spaces.push_back(*shear_);
  return BlockSpec::single(std::move(spaces), shell_dual_vars(), shell_primal_vars(), support_);
}

std::string Shell::describe() const {
  return describe_submodel("Shell(" + std::string(shell_theory_text(static_cast<std::uint8_t>(model_))) + ")",
                           primal_vars(), dual_vars(), support_node_count(support_));
}

ElementKernel Shell::element_kernel(BlockKind kind, const SubElementField& material,
                                    const SubElementField* state) const {
  return standard_element_kernel(*this, kind, material, state);
}

void Shell::element_matrix(const ElementArgs& args, std::span<double> out) const {
  if (kirchhoff())
    kirchhoff_shell_element_matrix(args, out);
  else
    thick_shell_element_matrix(args, out);
}

PointKernel Shell::point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                                const SubElementField& material) const {
  return standard_point_kernel(*this, deformation, previous_state, material);
}

SubElementField Shell::initial_state(const SubElementField&) const {
  return SubElementField::create(fespace_, stress_components());
}

// Linear elastic law at one point: the resultants follow from the deformation and the material
// alone. M_drill uses the bare drilling modulus, because the stabilisation depends on the cell's
// area or twist, which is not known here; internal_forces adds it.
void Shell::integrate_point(const PointArgs& p, std::span<double> out) const {
  const auto mat = [&](std::size_t i) { return p.material[p.kernel.material[i]]; };
  std::optional<double> ks;
  if (!kirchhoff() && p.kernel.optional_material.size() >= 2 && p.kernel.optional_material[1] != kAbsentComponent)
    ks = p.material[p.kernel.optional_material[1]];
  const ShellSection s = shell_section(mat(0), mat(1), mat(2), ks);
  double e[9];
  // For Kirchhoff, e[7] and e[8] stay unset, and the early return below comes before they would be
  // read.
  const std::size_t count = kirchhoff() ? 7 : 9;
  for (std::size_t i = 0; i < count; ++i) e[i] = p.deformation[p.kernel.deformation[i]];
  // With E = 12, ν = 0, h = 1, a strain eps_xx = 0.01 gives N_xx = 0.12, and eps_xy = 0.01 gives
  // N_xy = 0.06: the shear strain is the engineering one, u,y + v,x.
  for (std::size_t i = 0; i < 3; ++i) {
    out[i] = s.dm[3 * i] * e[0] + s.dm[3 * i + 1] * e[1] + s.dm[3 * i + 2] * e[2];
    out[3 + i] = s.db[3 * i] * e[3] + s.db[3 * i + 1] * e[4] + s.db[3 * i + 2] * e[5];
  }
  out[6] = s.drill * e[6];
  if (kirchhoff()) return;
  out[7] = s.shear * e[7];
  out[8] = s.shear * e[8];
}

// Sums w·Bᵀ·σ over the points in the facet's axes, then rotates the total once, since the frame is
// the same over the whole cell. The result is added to out, not assigned.
void Shell::internal_forces(const ForceArgs& args, std::span<double> out) const {
  PYM_ASSERT(args.state != nullptr && !args.cells.empty(), "Shell: internal forces without a state or a cell");
  const std::size_t count = stress_components().size();
  PYM_ASSERT(args.state_indices.size() >= count, "Shell: fewer state positions than resultants");
  const CellGeometry& cell = args.cells[0];
  const ShellFrame frame = shell_local_frame(cell);
  std::optional<DkFacet> facet;
  if (kirchhoff()) facet = dk_facet_prepare(cell, frame);
  const bool thick = !kirchhoff();
  // M_drill is the drilling strain times 0.001·G·h; the stiffness adds the thick cell's
  // stabilisation, or the warped Kirchhoff cell's, to it.
  const double twist2 = thick ? 0.0 : shell_twist_squared(frame);
  // A flat Kirchhoff cell or a Kirchhoff triangle has no twist, so it needs no material here and
  // may be called without one.
  const bool stabilised = thick || twist2 > 0.0;
  PYM_ASSERT(!stabilised || (args.material != nullptr && args.material_indices.size() >= 3),
             "Shell: stabilised internal forces without E, nu, h");
  const double area = thick ? shell_facet_area(frame) : 0.0;
  const std::size_t n = cell.nodes_per_cell(), m = 6 * n;
  double f[kShellMaxDofs] = {};
  ShellRows b;
  for (std::size_t p = 0; p < cell.n_gauss(); ++p) {
    // Refills rows 0 to 6 at each point, which is why b needs no initial value; shell_shear_rows
    // does the same for rows 7 and 8.
    const double w = shell_strain_rows(cell, frame, facet ? &*facet : nullptr, p, b);
    const auto row = args.state->point_slice(cell.cell(), p);
    double sigma[9];
    for (std::size_t j = 0; j < (thick ? 9u : 7u); ++j) sigma[j] = row[args.state_indices[j]];
    if (stabilised) {
      const auto mat = args.material->point_slice(cell.cell(), p);
      const auto& at = args.material_indices;
      // k_s is left out because the shear resultants in the state already contain it; this section
      // serves only the drilling term.
      const ShellSection s = shell_section(mat[at[0]], mat[at[1]], mat[at[2]], std::nullopt);
      const double extra = thick ? thick_drilling_stabilisation(s, area) : kirchhoff_warp_stabilisation(s, twist2);
      // The state holds drill·strain, so this factor turns it into (drill + extra)·strain. With
      // extra at its cap G·h and drill = 0.001·G·h, the factor is 1001. E and h above zero keep
      // the divisor positive.
      sigma[6] *= 1.0 + extra / s.drill;
    }
    for (std::size_t j = 0; j < 7; ++j)
      for (std::size_t c = 0; c < m; ++c) f[c] += w * sigma[j] * b[j * kShellMaxDofs + c];
    if (!thick) continue;
    // The assumed shear at the same point, as the stiffness integrates it.
    const double ws = shell_shear_rows(cell, frame, p, b);
    for (std::size_t j = 7; j < 9; ++j)
      for (std::size_t c = 0; c < m; ++c) f[c] += ws * sigma[j] * b[j * kShellMaxDofs + c];
  }
  shell_forces_to_global(f, frame, n, out);
}

}  // namespace pym
