// The solid and structural sub-model builders: one module function per kind, each building one
// sub-model per sub-space of its space (model_per_subspace). A kind is one line of its table.
#include "models/bernoulli.hpp"
#include "models/elasticity.hpp"
#include "models/plasticity.hpp"
#include "models/plasticity/law.hpp"
#include "models/shell/shell.hpp"
#include "models/timoshenko.hpp"
#include "models/truss.hpp"
#include "models/builders.hpp"
#include "py/classes.hpp"
#include "py/model.hpp"
#include "py/binding/words.hpp"
#include "py/options.hpp"

namespace pym::py {
namespace {

// ---- plastic solids: (fespace, kinematics) and the law's table ----

template <const PlasticityLaw& Law>
PyObject* plasticity_fn(PyObject*, const Slots<2>& s) {
  // The local handle stays in scope until the return expression is done, and model_per_subspace
  // receives the object behind it. The slot indices follow the names given to describe: 0 is
  // "fespace" and 1 is "kinematics", so reordering the names there means renumbering the reads
  // here.
  const auto fes = s.as<Shared<FiniteElementSpace>>(0);
  // The word is parsed once, before model_per_subspace starts, so every sub-space of the call is
  // built with the same kinematics.
  const Kinematics kinematics = s.read(1, &parse_kinematics);
  // The lambda holds kinematics by reference, so it may run only while this call is active and
  // must not be stored in a sub-model. Law needs no capture: it is a template argument, which
  // gives each law its own plain function and lets function_def take a pointer to it without any
  // attached state.
  return new_instance(
      model_per_subspace(*fes, [&](const SubSpaceHandle& sp) { return plasticity_sub_model(sp, kinematics, Law); }));
}

// One line of the table expands to a constexpr signature and a namespace-scope registrar, whose
// constructor runs during static initialisation. The name is used three ways: for gurson it gives
// the Python name "gurson", the constant k_gurson and the object gurson_builder. It must therefore
// be a valid identifier and unique in this namespace. The two argument names must agree with the
// Slots<2> of plasticity_fn. The expansion ends without a semicolon, which the table line
// supplies.
#define PYM_PLASTICITY_BUILDER(name, law, doc)                                 \
  constexpr auto k_##name = describe(#name, nullptr, "fespace", "kinematics"); \
  const FunctionRegistrar name##_builder(function_def<&plasticity_fn<law>, k_##name>(doc), "model")

// The law is passed by reference as a template argument, so it has to be an object with static
// storage, not a temporary or a local. With no hardening component in this law, the yield stress
// stays at sigma_y whatever the plastic strain.
PYM_PLASTICITY_BUILDER(plasticity_perfect, kPerfectLaw,
                       "Perfect von Mises plasticity (\"E\", \"nu\", \"sigma_y\") over every sub-space of `fespace`; "
                       "`kinematics` \"plane_stress\", \"plane_strain\", \"axisymmetric\" or \"full_3d\".");
// With sigma_y = 250 and H = -1000, the yield stress is 150 at p = 0.1 and reaches zero at p =
// 0.25, where it stays. The bound on H comes from the radial return, which divides the excess
// stress by 3G + H: at H = -3G that divisor vanishes and the plastic increment is no longer
// defined.
PYM_PLASTICITY_BUILDER(plasticity_isotropic, kIsotropicLaw,
                       "Von Mises plasticity with linear isotropic hardening (\"E\", \"nu\", \"sigma_y\", \"H\") over "
                       "every sub-space of `fespace`. A softening H < 0 lowers the yield stress sigma_y + H*p down to "
                       "zero, where the point flows at zero strength; H must lie above -3G (G the shear modulus).");
// For k = 10, k_ult = 4 and H = -60, p = 0.05 gives xi = -3 / -6 = 0.5, so k has moved to 7 and
// friction and beta are halfway to their ultimate values. H must have the sign of k_ult - k: with
// the opposite sign the quotient is negative, xi is held at 0 and nothing hardens or softens. The
// division is also why a nonzero H cannot go with k_ult = k.
PYM_PLASTICITY_BUILDER(drucker_prager, kDruckerPragerLaw,
                       "Drucker-Prager plasticity (\"E\", \"nu\", \"friction\", \"k\", \"psi\"; optional hardening "
                       "\"beta\", \"delta\", \"H\", \"friction_ult\", \"beta_ult\", \"k_ult\") over every sub-space of "
                       "`fespace`. A return to the apex advances \"p\" by its volumetric plastic strain over 3*psi "
                       "(q/(3*mu*delta) without dilatancy), so hardening and softening move the apex too. "
                       "\"friction_ult\", \"beta_ult\" and \"k_ult\" act only through the progress xi = "
                       "H*p/(k_ult - k), kept in [0, 1], which moves friction, beta and k linearly to them: an H "
                       "other than 0 needs a k_ult different from k (refused otherwise), and with H = 0 the ultimate "
                       "values never act. \"k\" and \"k_ult\" may be 0 (a cohesionless sand, apex at zero stress); a "
                       "softening H must lie above -(9K*friction*psi + 3G*beta*delta).");
// Because the state "p" carries stress units here, its size cannot be compared with the "p" of the
// von Mises laws, and a threshold chosen for one does not carry over to the other. Compare the
// "eps_p" components instead, which are strains in both cases.
PYM_PLASTICITY_BUILDER(ottosen, kOttosenLaw,
                       "Ottosen four-parameter plasticity (\"E\", \"nu\", \"a\", \"b\", \"k_1\", \"k_2\", "
                       "\"sigma_c\") over every sub-space of `fespace`, returned by a cutting plane. Its state \"p\" "
                       "is the sum of the cutting plane's multipliers |\u0394\u03b3|, not an equivalent plastic "
                       "strain: the criterion is dimensionless and its normal in 1/stress, so \"p\" is in stress "
                       "units (the plastic strain \"eps_p_xx\" \u2026, the multipliers times the normal, is a "
                       "strain).");
// With K = 200, n = 3 and an end-of-step stress of 100, the rate is 0.5**3 = 0.125 per unit of
// time, so dt = 0.1 adds 0.0125 to "p". K therefore depends on the time unit: changing dt from
// hours to seconds without converting K changes the answer. The builder takes no time step, as dt
// enters only at integration.
PYM_PLASTICITY_BUILDER(creep_norton, kCreepNortonLaw,
                       "Norton creep (\"E\", \"nu\", \"K\", \"n\") over every sub-space of `fespace`: the creep "
                       "strain rate is (sigma_eq/K)**n, sigma_eq the von Mises stress, integrated over each step by "
                       "backward Euler (the rate at the end of the step). Its state \"p\" is the accumulated creep "
                       "strain, the plastic strain \"eps_p_xx\" \u2026 the creep strain. Rate-dependent: integrate "
                       "with `dt`; the rate is per unit of the time `dt` is given in.");
// The time-dependent laws use the same two-argument builder as the rate-independent ones. Nothing
// about time is fixed when the model is built, so one model can be integrated with steps of
// different length.
PYM_PLASTICITY_BUILDER(creep_blackburn, kCreepBlackburnLaw,
                       "Blackburn creep (\"E\", \"nu\", \"A_1\", \"alpha_1\", \"r_1\", \"B_s\", \"beta_s\") over every "
                       "sub-space of `fespace`; rate-dependent: integrate with `dt`.");
PYM_PLASTICITY_BUILDER(creep_lemaitre, kCreepLemaitreLaw,
                       "Lemaitre creep (\"E\", \"nu\", \"K\", \"N\", \"M\") over every sub-space of `fespace`; "
                       "rate-dependent: integrate with `dt`.");
// Component names are case-sensitive: "k" is the initial threshold and "K" a separate parameter.
// The isotropic part changes fastest at the start, with slope b*Q: b = 10 and Q = -50 give -500
// there, while R itself tends to -50. The bound adds a negative C_1 to that slope but gives no
// credit for a positive one, hence the min.
PYM_PLASTICITY_BUILDER(viscoplasticity_chaboche, kViscoplasticChabocheLaw,
                       "Chaboche viscoplasticity (\"E\", \"nu\", \"k\", \"K\", \"n\", \"C_1\", \"gamma_1\", \"b\", "
                       "\"Q\") over every sub-space of `fespace`; rate-dependent: integrate with `dt`. Each step is "
                       "backward Euler: the flow direction lies along s_trial - X_n/(1 + gamma_1*dp), which turns "
                       "with dp when the load turns. A softening b*Q < 0 lowers the threshold k + R down to zero; "
                       "b*Q + min(C_1, 0) must lie above -3G.");
// As an example of the damage growth, q_eff = 200 and E = 200000 give Y = 40000/400000 = 0.1, and
// with S = 1 and s = 1 an increment dp = 0.01 adds 0.001 to D. "S" and "s" are two components that
// differ only by case. Since D_c is at most 1, the factor 1 - D never turns negative.
PYM_PLASTICITY_BUILDER(viscoplasticity_lemaitre_chaboche, kViscoplasticLemaitreChabocheLaw,
                       "Chaboche viscoplasticity with Lemaitre damage (the nine of `viscoplasticity_chaboche`, then "
                       "\"S\", \"s\", \"D_c\") over every sub-space of `fespace`: the stress is (1 - D)*C:(eps - "
                       "eps_p), the flow reads the effective stress sigma/(1 - D), and D grows as (Y/S)**s*dp with "
                       "Y = q_eff**2/(2E), capped at D_c (at most 1; none below 0); rate-dependent: integrate with `dt`.");
// The exponential is the exact integral of df = (1 - f)*tr(d eps_p), so f stays below 1 however
// large the step: f_n = 0.1 and a volume increment of 0.02 give 1 - 0.9*exp(-0.02) = 0.1178. The
// factor sigma_y/2 follows from the slope 2/sigma_y of the criterion at yield when f = 0: for
// sigma_y = 250, a von Mises p of 0.01 corresponds to a "p" of 1.25 here.
PYM_PLASTICITY_BUILDER(gurson, kGursonLaw,
                       "Gurson porous plasticity (\"E\", \"nu\", \"sigma_y\", \"q_1\", \"q_2\", \"q_3\", \"f_0\", "
                       "\"f_c\", \"f_f\"; the porosity starts at \"f_0\", the voids coalesce from \"f_c\" on, which "
                       "must lie below \"f_f\") over every sub-space of `fespace`. The "
                       "porosity grows with the plastic volume, df = (1 - f)*tr(d eps_p), integrated over each step "
                       "as f = 1 - (1 - f_n)*exp(-tr(delta eps_p)) and kept in [0, f_f]: it never falls while the "
                       "plastic volume grows, and at f_f the strength is gone. Each step returns by backward Euler, "
                       "implicit in the flow direction and the porosity. A compression that closes the voids (the "
                       "porosity falls below the rounding of 1 - f) leaves the porosity at 0: the law is von Mises "
                       "from then on, its volume elastic. Its state \"p\" is the sum of the plastic "
                       "multipliers of the steps, delta eps_p = \u0394\u03bb*d\u03a6/d\u03c3 with the "
                       "dimensionless \u03a6 taken at the end of the step: in stress units, like Ottosen's, not an "
                       "equivalent plastic strain (sigma_y/2 times the von Mises laws' p when f = 0; where the "
                       "surface has shrunk to the origin the multiplier is unbounded and \"p\" takes a large "
                       "finite value). The plastic strain is \"eps_p_xx\" \u2026 and the porosity \"porosity\".");

#undef PYM_PLASTICITY_BUILDER

// Elasticity takes the material symmetry in place of a law.
constexpr auto kElasticity = describe("elasticity", nullptr, "fespace", "kinematics", opt("symmetry"));
// Elasticity stays outside the macro table because that table fixes two slots and a law as
// template argument, whereas the symmetry is a run-time value in a third, optional slot.
PyObject* elasticity_fn(PyObject*, const Slots<3>& s) {
  const auto fes = s.as<Shared<FiniteElementSpace>>(0);
  const Kinematics kinematics = s.read(1, &parse_kinematics);
  // The slot is tested first so that the parser runs only when the caller gave a symmetry. This
  // fallback has to agree with the default stated in the docstring below, since nothing ties the
  // two together.
  const MaterialSymmetry symmetry = s.has(2) ? s.read(2, &parse_symmetry) : MaterialSymmetry::Isotropic;
  // Both settings are captured by reference and shared by all the sub-spaces, so a mesh with
  // several symmetries needs one call for each, over its own space.
  return new_instance(
      model_per_subspace(*fes, [&](const SubSpaceHandle& sp) { return elasticity_sub_model(sp, kinematics, symmetry); }));
}
// In 2-D, V1 = (1, 1) gives axis 1 = (0.707, 0.707) and axis 2 = (-0.707, 0.707). In 3-D, V1 = (1,
// 0, 0) with V2 = (1, 1, 0) keeps only (0, 1, 0) of V2, and axis 3 is z. For plane stress with E_1
// = 100, E_2 = 50 and nu_12 = 0.2, the reciprocal ratio is 0.1 and the stiffness along axis 1 is
// 100/(1 - 0.02) = 102.04, in which no out-of-plane modulus appears.
const FunctionRegistrar elasticity_registrar(function_def<&elasticity_fn, kElasticity>(
    "Linear elasticity over every sub-space of `fespace` (displacements \"u_x\" …, forces \"f_x\" …); "
    "`kinematics` \"plane_stress\", \"plane_strain\", \"axisymmetric\" or \"full_3d\"; `symmetry` "
    "\"isotropic\" (default), \"orthotropic\" or \"anisotropic\".\n\n"
    "Material components (`material_components()` of a sub-model lists them): isotropic \"E\", \"nu\"; "
    "orthotropic \"E_1\", \"E_2\", \"E_3\", \"nu_12\", \"nu_13\", \"nu_23\", \"G_12\", \"G_13\", "
    "\"G_23\" in the material axes (nu_ij = \u2212\u03b5_j/\u03b5_i under a stress along axis i), then the "
    "axes; anisotropic the 21 stiffnesses \"C_11\", \"C_12\", … \"C_66\" of the upper triangle in Voigt "
    "order (xx, yy, zz, yz, xz, xy) in the material axes, then the axes. Optional: \"rho\", \"alpha\".\n\n"
    "The axes: in 2-D \"V1X\", \"V1Y\", the first material (fibre) axis 1 in the plane; it is normalised, "
    "so (1, 1) is the same axis as (0.707, 0.707), axis 2 is it turned by 90\u00b0 and axis 3 is z. In 3-D "
    "\"V1X\", \"V1Y\", \"V1Z\", \"V2X\", \"V2Y\", \"V2Z\": axis 1 along V1, axis 2 along the part of V2 "
    "perpendicular to V1 (so V2 need only be roughly perpendicular), axis 3 = 1 \u00d7 2. A null V1 (or a "
    "V2 parallel to it) is refused.\n\n"
    "An orthotropic \"plane_stress\" still requires all nine moduli, but its stiffness is the inverse of the "
    "in-plane compliance: only E_1, E_2, nu_12 and G_12 change the answer; E_3, nu_13, nu_23, G_13 and G_23 "
    "must only be admissible (E_3 > 0, a compliance that is not singular). \"plane_strain\" and "
    "\"axisymmetric\" use all nine."), "model");

// ---- structural elements: (fespace) ----

using StructuralMaker = SubModelHandle (*)(const SubSpaceHandle&);

// The maker is a template argument, so each structural element gets its own function with the
// plain signature that registration needs. A maker must match StructuralMaker exactly; one that
// takes a further argument, as the shell does, needs its own wrapper.
template <StructuralMaker Make>
PyObject* structural_fn(PyObject*, const Slots<1>& s) {
  const auto fes = s.as<Shared<FiniteElementSpace>>(0);
  // Make already takes a sub-space and returns a sub-model, so it is passed on directly, without a
  // lambda to bind extra settings.
  return new_instance(model_per_subspace(*fes, Make));
}

// This works like the plasticity table but with one slot. The maker is a separate parameter, so it
// can be written with its namespace while the bare name still serves for the Python name and for
// the pasted identifiers.
#define PYM_STRUCTURAL_BUILDER(name, make, doc)                 \
  constexpr auto k_##name = describe(#name, nullptr, "fespace"); \
  const FunctionRegistrar name##_builder(function_def<&structural_fn<make>, k_##name>(doc), "model")

// The section axes of a 3-D beam, said by both beam builders.
#define PYM_BEAM_AXES                                                                                               \
  "\n\nIn 3-D each cell has local axes e1 along it (first node to second), e2 = r \u00d7 e1 normalised and e3 = " \
  "e1 \u00d7 e2, where r is the global z axis, or the global y axis for a cell within 2.56\u00b0 of vertical "       \
  "(|e1\u00b7z| > 0.999). \"I_y\" is the second moment about e2 (bending that moves the cell along e3) and "     \
  "\"I_z\" the one about e3 (along e2); a cell along global x has e2 = y and e3 = z. No orientation vector is "    \
  "taken: a near-vertical column with I_y \u2260 I_z turns its section by 90\u00b0 across that 2.56\u00b0 tilt, " \
  "so give such members I_y = I_z or keep them clear of the threshold."

// The density and the area a beam's mass reads beside its section, said by both beam builders.
#define PYM_BEAM_MASS                                                                                         \
  " The mass reads \"rho\" too and, in 1-D, the section area \"A\", which the stiffness does not read: give " \
  "both to material_field for a mass."

// The shared passages are macros because adjacent string literals are joined at compile time,
// which named constants would not allow. For the consistent load, q = 12 on a cell of length 2
// gives 12 at each end and end moments of plus and minus 4; the LAGRANGE1 load gives the same 12
// and no moments, so the deflections then depend on the mesh.
PYM_STRUCTURAL_BUILDER(timoshenko, &pym::timoshenko,
                       "Shear-deformable (Timoshenko) beams over every sub-space of `fespace` (SEG2, "
                       "MODEL_EMBEDDED): pure bending in 1-D, plane frame in 2-D, space frame in 3-D.\n\nMaterial "
                       "(`material_components()`): \"E\", \"I\", \"G\", \"A_s\" in 1-D; \"E\", \"A\", \"I\", \"G\", "
                       "\"A_s\" in 2-D; \"E\", \"A\", \"I_y\", \"I_z\", \"J\", \"G\", \"A_sy\", \"A_sz\" in 3-D."
                       PYM_BEAM_MASS
                       "\n\nLoad it with `flux` over this same MODEL_EMBEDDED space, e.g. `flux(fespace, beam, "
                       "\"f_y\")` with \"phi_f_y\" in the materials: a distributed force or moment is then the "
                       "element's consistent load, through its own interpolation, and the nodal deflections and "
                       "rotations are exact under uniform and linear densities on any mesh (a uniform q gives q*L/2 "
                       "and plus and minus q*L**2/12 at the ends of each cell). A `flux` over a LAGRANGE1 space on the "
                       "same cells only spreads the load on its own row, without the end moments. The load reads the "
                       "section beside its density on its own space, here the beam's. To give a density that varies "
                       "along the cells, interpolate it on a LAGRANGE1 space of the same mesh (`interp_to_gauss`) and "
                       "add the result to `ElementField(fespace, [\"phi_f_y\"])`, which carries it onto this space."
                       PYM_BEAM_AXES);
// An example of the section turn: for an upright column e1 = z and r = y, so e2 is global x and
// "I_y" acts about x. Tilt it by 3° towards x and r becomes z, so e2 is global y and "I_y" acts
// about y. Unlike the Timoshenko beam, this one takes no shear area; "G" appears only in 3-D,
// beside the torsion constant "J".
PYM_STRUCTURAL_BUILDER(bernoulli, &pym::bernoulli,
                       "Euler-Bernoulli beams over every sub-space of `fespace` (SEG2, HERMITE3): pure bending in "
                       "1-D, plane frame in 2-D, space frame in 3-D.\n\nMaterial (`material_components()`): \"E\", "
                       "\"I\" in 1-D; \"E\", \"A\", \"I\" in 2-D; \"E\", \"A\", \"I_y\", \"I_z\", \"J\", \"G\" in 3-D."
                       PYM_BEAM_MASS PYM_BEAM_AXES);

#undef PYM_BEAM_MASS

#undef PYM_BEAM_AXES
// The axial force is the stress times the area: E = 200000, A = 10 and a strain of 0.001 give n =
// 2000.
PYM_STRUCTURAL_BUILDER(truss, &pym::truss,
                       "Bars over every SEG2 sub-space of `fespace` in 1-, 2- or 3-D (displacements \"u_x\" …, "
                       "forces \"f_x\" …, axial force state \"n\"; material \"E\", \"A\", optional \"rho\").");

#undef PYM_STRUCTURAL_BUILDER

// The shell takes its model word: "thick" or "kirchhoff".
ShellModel parse_shell_model_word(PyObject* o) { return parse_word(o, kShellModelWords); }

// "model" is not wrapped in opt, so the caller has to choose between the two shell theories; there
// is no default to fall back on. The signature is constexpr because function_def takes it as a
// template argument.
constexpr auto kShell = describe("shell", nullptr, "fespace", "model");
PyObject* shell_fn(PyObject*, const Slots<2>& s) {
  const auto fes = s.as<Shared<FiniteElementSpace>>(0);
  // The small wrapper supplies the word table to parse_word, leaving a parser of one argument, the
  // form that read is given for the other words as well.
  const ShellModel model = s.read(1, &parse_shell_model_word);
  // The lambda binds the chosen theory, so all the sub-spaces of one call share it; mixing thick
  // and Kirchhoff cells takes two calls.
  return new_instance(model_per_subspace(*fes, [&](const SubSpaceHandle& sp) { return pym::shell(sp, model); }));
}
// The drilling gain matters only on small cells. For ν = 0.3, 0.3·D/A equals 0.0714·(h²/A)·G·h:
// with h = 0.1 and A = 1 it is 0.0007·G·h, below the fixed 0.001, while with h = 1 and A = 1 it is
// 71 times that fixed part. For the principal values, remember to halve the shear strain: eps_xx =
// 0.003, eps_yy = 0.001 and eps_xy = 0.002 give c = 0.001 and principal strains of 0.00341 and
// 0.00059.
const FunctionRegistrar shell_registrar(function_def<&shell_fn, kShell>(
    "Shells of flat TRI3 or QUA4 facets in 3-D over every sub-space of `fespace` (six DOFs per node); "
    "`model` \"thick\" (Reissner–Mindlin) or \"kirchhoff\" (discrete Kirchhoff, DKT and DKQ). The state "
    "`integrate_behavior` gives is the resultants `N_xx`, `N_yy`, `N_xy`, `M_xx`, `M_yy`, `M_xy`, `M_drill` "
    "and, for \"thick\", `Q_xz`, `Q_yz`, from the strains of `shell_deformation`.\n\n"
    "The thick shell's transverse shear is assumed: its covariant components are tied at the midpoints of "
    "the cell's edges (MITC4 on QUA4, Bathe & Dvorkin; MITC3 on TRI3, Lee & Bathe) and it is integrated, "
    "like the rest, at the points of `fespace`, where `shell_deformation` reports it. A cell then has only "
    "the six rigid motions as zero-energy modes, and thin, curved, warped or distorted quadrangles do not "
    "lock. Its drilling modulus "
    "0.001·G·h gains 0.3·D/A, G·h at most (D = E·h³/(12(1 − ν²)), A the cell's area), which holds the "
    "rotation about the normal on cells smaller than the thickness; `M_drill` holds the first part, "
    "`internal_forces` adds the second. A thick TRI3 still stiffens on very thin plates: a simply "
    "supported square of 32 × 32 cells (two triangles each) gives 0.998 of the centre deflection at "
    "h/a = 0.01, 0.90 at 0.001, 0.27 at 0.0001; use QUA4 or \"kirchhoff\" there.\n\n"
    "One point per cell (a \"REDUCED\" space) leaves a cell more zero-energy modes than its six rigid "
    "motions: 9 on a thick TRI3, which a mesh holds (the simply supported plate at h/a = 0.01 gives 0.944, "
    "0.990 and 0.9998 of Navier's deflection on 8, 16 and 32 cells a side), but 11 on a \"kirchhoff\" "
    "TRI3, 15 and 17 on a thick and a \"kirchhoff\" QUA4, which none holds: those three are refused, "
    "naming the quadrature and the \"GAUSS\" space to use.\n\n"
    "A QUA4 whose nodes are not coplanar is taken in its mean plane (normal along the cross product of its "
    "diagonals, through the mean of its nodes; e1 along its first edge projected on it): each node is tied "
    "rigidly to its projection and the bending carries the cell's twist, so a rigid motion of a warped cell "
    "gives no force and twisted or doubly curved surfaces meshed with quadrangles converge. The twist "
    "carries the rotation about the normal into the bending, so a warped \"kirchhoff\" QUA4's drilling "
    "modulus gains 100·D·|∇∇z|², G·h at most (∇∇z the Hessian of its twist at its centre, 0 on a flat "
    "cell), which `internal_forces` adds to `M_drill` as for the thick shell; it keeps DKQ on skewed or "
    "distorted warped cells from coming out softer than the thick QUA4 on the same nodes: the "
    "MacNeal–Harder twisted beam (h = 0.32) on cells jittered by 0.3 of their size gives 0.9956 of the "
    "published in-plane deflection at 96 × 16 cells, with DKT 0.9948 and the thick QUA4 0.9983 on the same "
    "nodes. A QUA4 folded in that plane, its Jacobian determinant of both signs at the points of "
    "`fespace`, is refused as the solids refuse theirs (\"folded cell: …\").\n\n"
    "Limits. The membrane is the plain bilinear quadrangle and the constant-strain triangle, the same as "
    "plane-stress Q1 and P1 on the same mesh (the drilling rotation does not enrich it), so bending in the "
    "shell's plane needs fine meshes: MacNeal–Harder's straight cantilever under in-plane shear gives, on "
    "6 × 1 cells, 0.093 (rectangular), 0.027 (trapezoidal) and 0.034 (parallelogram) of the tip "
    "deflection with QUA4, 0.032, 0.015–0.019 and 0.011–0.022 with TRI3 (by the diagonal), and 0.62 and "
    "0.33 on 24 × 4 rectangles; the curved beam in plane 0.073 and 0.025 on 6 × 1. Thin shells on "
    "distorted triangles converge slowly: the twisted beam at h = 0.0032 on triangles jittered by 0.3 of a "
    "cell gives 0.32–0.44 (\"thick\") and 0.67–0.80 (\"kirchhoff\") at 24 × 4, 0.68–0.74 and 0.82–0.83 "
    "at 48 × 8, 0.97 and 0.97–0.98 at 96 × 16, where regular triangles give 0.96 and 0.98 at 24 × 4.\n\n"
    "Frames. Every strain and resultant is in its cell's own frame: e3 the normal, along "
    "(X1 − X0) × (X2 − X0) on a TRI3 and (X2 − X0) × (X3 − X1) on a QUA4 (so it turns over with the "
    "node order); e1 along the first edge, X0 to X1, projected on the facet; e2 = e3 × e1. Two cells of "
    "one flat plate numbered differently report u_x = 0.001·x as `eps_xx` = 0.001 in one and as `eps_yy` "
    "in the other. A component along a direction of the facet at the angle φ from e1 is "
    "a·cos²φ + b·sin²φ + 2c·sinφ·cosφ (a, b, c the xx, yy, xy components; c is half `eps_xy` or "
    "`kappa_xy`, engineering shears). Across cells, plot what does not depend on the in-plane axes: the "
    "traces (`N_xx` + `N_yy`, `M_xx` + `M_yy`, `eps_xx` + `eps_yy`, `kappa_xx` + `kappa_yy`), the principal "
    "values (a + b)/2 ± √(((a − b)/2)² + c²), the von Mises measure √(a² + b² − a·b + 3c²) of N or M, "
    "`M_drill` and √(`Q_xz`² + `Q_yz`²). A cell whose e3 is turned over has its bending tensors (M, κ) of the "
    "other sign, so their traces and principal values too: `orient` the mesh before comparing them."),
    "model");

}  // namespace
}  // namespace pym::py
