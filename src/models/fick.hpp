// Fick: the diffusion of one named species, the diffusion twin of HeatConduction. Concentration
// "c_<s>" balanced by the mass-flow row "j_<s>"; diffusivity D (its names carry the species, the
// material axes stay bare), storage coefficient "poro", flux D ∇c at a point.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "models/physics.hpp"
#include "models/scalar_transport.hpp"
#include "models/sub_model.hpp"

namespace pym {

std::vector<std::string> fick_primal_vars(std::string_view species);  // "c_<species>"
std::vector<std::string> fick_dual_vars(std::string_view species);    // "j_<species>"
std::vector<std::string> fick_flux_names(std::string_view species, std::size_t dim);      // "j_<s>_x" …
std::vector<std::string> fick_gradient_names(std::string_view species, std::size_t dim);  // "grad_c_<s>_x" …

class Fick final : public ScalarTransport {
 public:
  Fick(SubSpaceHandle fespace, SubMeshHandle support, std::size_t dim, MaterialSymmetry symmetry, std::string species);

  const std::string& species() const { return species_; }

  std::vector<std::string> primal_vars() const override { return fick_primal_vars(species_); }
  std::vector<std::string> dual_vars() const override { return fick_dual_vars(species_); }
  std::string describe() const override { return describe_with_symmetry(); }

  std::vector<std::string> material_components() const override;
  std::vector<std::string> optional_material_components() const override { return {"poro"}; }
  // ∫ poro N_a N_b, poro (zero or positive) read at every Gauss point; fails without "poro".
  void element_mass(const ElementArgs& args, std::span<double> out) const override;

  std::vector<std::string> stress_components() const override { return fick_flux_names(species_, dim()); }
  std::vector<std::string> strain_components() const override { return fick_gradient_names(species_, dim()); }

 protected:
  std::string_view law_name() const override { return "diffusion"; }

 private:
  std::string species_;
};

// Fick::new over `fespace` and its submesh's POI1 support. Fails with "Fick: a diffusing species must
// be named — …" for an empty species, refuses a MODEL_EMBEDDED space (its storage would read shape
// values it lacks), or passes the error of the POI1 support.
SubModelHandle fick(const SubSpaceHandle& fespace, MaterialSymmetry symmetry, std::string species);
// The checks of Fick::new before the support: the species, then the space.
void check_fick(const SubSpaceHandle& fespace, std::string_view species);

}  // namespace pym
