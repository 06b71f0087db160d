// Bernoulli: the Euler-Bernoulli beam's state and point names and its bending block.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "models/kernel.hpp"
#include "models/physics.hpp"

namespace pym {

std::vector<std::string> bernoulli_state_components(BeamConfiguration config);
PointKernelNames bernoulli_point_names(BeamConfiguration config);

// Adds EI × w × BᵀB into the 4 × 4 block over (w₁, θ₁, w₂, θ₂): B the first four second
// derivatives of the cubic Hermite functions at the point, the second and fourth times h, all
// divided by h²; h the cell's half length, w the point's integration weight.
void add_bernoulli_bending(double ei, double half_length, std::span<const double> d2h, double weight,
                           std::span<double, 16> block);

}  // namespace pym
