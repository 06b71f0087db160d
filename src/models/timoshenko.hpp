// Timoshenko: the exact two-node shear-deformable beam, driven by Φ = 12EI/(G·A_s·L²), in the
// planar_1d, frame_2d and frame_3d configurations.
#pragma once
#include <string>
#include <vector>

#include "models/beam/record.hpp"
#include "models/sub_model.hpp"

namespace pym {

class Timoshenko final : public BeamRecord {
 public:
  explicit Timoshenko(Setup setup);

  std::vector<std::string> material_components() const override;
  void element_matrix(const ElementArgs& args, std::span<double> out) const override;
  void element_mass(const ElementArgs& args, std::span<double> out) const override;
  void element_geometric(const ElementArgs& args, std::span<double> out) const override;

  std::vector<std::string> stress_components() const override;
  std::vector<std::string> strain_components() const override;
  void integrate_point(const PointArgs& args, std::span<double> out) const override;
};

// Timoshenko::new over a MODEL_EMBEDDED SEG2 space, as a sub-model.
SubModelHandle timoshenko(const SubSpaceHandle& fespace);

}  // namespace pym
