// The damage builders mazars, damage_tc and damage_sic_sic: one Damage sub-model per sub-space.
#include "models/damage.hpp"
#include "models/damage/law.hpp"
#include "models/builders.hpp"
#include "py/classes.hpp"
#include "py/model.hpp"
#include "py/options.hpp"

namespace pym::py {
namespace {

// The law is a template argument bound by reference, so each law yields its own function with the
// plain signature that function_def needs at compile time. A further law needs only a DamageLaw
// object with static storage, a description and a registrar; the argument reading and the loop
// over sub-spaces are shared.
template <const DamageLaw& Law>
PyObject* damage_fn(PyObject*, const Slots<2>& s) {
  const auto fes = s.as<Shared<FiniteElementSpace>>(0);
  // The text is parsed once, before any sub-model is built, so every sub-space gets the same
  // kinematics and a bad value stops the call early.
  const Kinematics kinematics = s.read(1, &parse_kinematics);
  return new_instance(
      model_per_subspace(*fes, [&](const SubSpaceHandle& sp) { return damage_sub_model(sp, kinematics, Law); }));
}

// The names follow the slot numbers read in damage_fn: "fespace" is slot 0, "kinematics" slot 1.
// Neither is wrapped in opt, so damage_fn reads both without a default.
constexpr auto kMazarsFn = describe("mazars", nullptr, "fespace", "kinematics");
constexpr auto kDamageTcFn = describe("damage_tc", nullptr, "fespace", "kinematics");
constexpr auto kSicSicFn = describe("damage_sic_sic", nullptr, "fespace", "kinematics");

const FunctionRegistrar mazars_registrar(function_def<&damage_fn<kMazarsLaw>, kMazarsFn>(
    "Mazars damage over every sub-space of `fespace`: one scalar damage from the positive principal strains, "
    "weighted between a tension and a compression branch by the present strain state. Material \"E\", \"nu\", "
    "\"eps_d0\", \"A_t\", \"B_t\", \"A_c\", \"B_c\"; state: the stresses, \"damage\", \"kappa\". The assembled "
    "stiffness is the undamaged elastic one; there is no tangent."), "model");
// How the compressive threshold comes out: uniaxial compression f_c gives sigma_oct = -f_c/3 and
// tau_oct = sqrt(2)*f_c/3. Then 0.171/3 = 0.057, the bracket is (0.4714 - 0.057)*f_c = 0.4144*f_c,
// and r_minus is about 0.847*sqrt(f_c).
const FunctionRegistrar damage_tc_registrar(function_def<&damage_fn<kDamageTcLaw>, kDamageTcFn>(
    "Tension-compression damage over every sub-space of `fespace`: d+ softens the tensile part of the effective "
    "stress, d- its compressive part. Material \"E\", \"nu\", \"f_t\", \"f_c\", \"A_t\", \"A_c\"; state: the "
    "stresses, \"damage\", \"r_plus\", \"r_minus\", \"d_plus\", \"d_minus\". Each initial threshold is the "
    "norm of its part at the strength: r_plus starts at tau+ of a uniaxial tensile stress f_t (f_t/sqrt(E)), "
    "r_minus at tau- = sqrt(sqrt(3)*|0.171*sigma_oct + tau_oct|) of a uniaxial compressive stress f_c "
    "(sqrt(sqrt(3)*(sqrt(2)/3 - 0.057)*f_c)), so damage starts at f_t in uniaxial tension and at f_c in uniaxial "
    "compression. \"E\" must be positive, \"nu\" in (-1, 0.5), \"f_t\" and \"f_c\" zero or positive. The "
    "assembled stiffness is the undamaged elastic one; there is no tangent."), "model");
const FunctionRegistrar sic_sic_registrar(function_def<&damage_fn<kSicSicLaw>, kSicSicFn>(
    "Orthotropic damage over every sub-space of `fespace`: one damage per material axis, from the largest "
    "tensile normal strain along it, saturating at \"d_max_i\". Material \"E\", \"nu\", then \"eps_0_i\", "
    "\"eps_c_i\", \"d_max_i\" for i = 1, 2, 3, then the axes \"V1X\", \"V1Y\" (2-D) or \"V1X\" ... \"V2Z\" "
    "(3-D); state: the stresses, \"damage\", \"kappa_1\" ... \"kappa_3\", \"d_1\" ... \"d_3\". The assembled "
    "stiffness is the undamaged isotropic one; there is no tangent."), "model");

}  // namespace
}  // namespace pym::py
