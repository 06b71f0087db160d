// Bernoulli: the Euler-Bernoulli beam's state and point names and its bending block.
#pragma once
#include <array>
#include <span>
#include <string>
#include <vector>

#include "models/beam/record.hpp"
#include "models/kernel.hpp"
#include "models/physics.hpp"
#include "models/sub_model.hpp"

namespace pym {

std::vector<std::string> bernoulli_state_components(BeamConfiguration config);
PointKernelNames bernoulli_point_names(BeamConfiguration config);

// Adds EI × w × BᵀB into the 4 × 4 block over (w₁, θ₁, w₂, θ₂): B the first four second
// derivatives of the cubic Hermite functions at the point, the second and fourth times h, all
// divided by h²; h the cell's half length, w the point's integration weight.
void add_bernoulli_bending(double ei, double half_length, std::span<const double> d2h, double weight,
                           std::span<double, 16> block);
// The bending block of a HERMITE3 cell: add_bernoulli_bending over every Gauss point.
std::array<double, 16> bernoulli_curvature_matrix(const CellGeometry& cell, double ei);

// The Euler-Bernoulli beam over a HERMITE3 SEG2 space: bending integrated at the space's Gauss
// points from the Hermite second derivatives, no shear.
class Bernoulli final : public BeamRecord {
 public:
  explicit Bernoulli(Setup setup);

  // Every state component is a section force (no ratio).
  std::size_t section_force_count() const override { return stress_components().size(); }

  std::vector<std::string> material_components() const override;
  void element_matrix(const ElementArgs& args, std::span<double> out) const override;
  void element_mass(const ElementArgs& args, std::span<double> out) const override;
  void element_geometric(const ElementArgs& args, std::span<double> out) const override;

  std::vector<std::string> stress_components() const override;
  std::vector<std::string> strain_components() const override;
  void integrate_point(const PointArgs& args, std::span<double> out) const override;
};

// Bernoulli::new over a HERMITE3 SEG2 space, as a sub-model.
SubModelHandle bernoulli(const SubSpaceHandle& fespace);

}  // namespace pym
