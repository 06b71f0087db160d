#include "models/bernoulli.hpp"

#include "base/error.hpp"
#include "models/beam.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Mechanical};

}  // namespace

std::vector<std::string> bernoulli_state_components(BeamConfiguration config) {
  switch (config) {
    case BeamConfiguration::Planar1D:
      return {"M"};
    case BeamConfiguration::Frame2D:
      return {"N", "M"};
    case BeamConfiguration::Frame3D:
      return {"N", "M_y", "M_z", "T"};
  }
  panic("bernoulli_state_components: unknown configuration");
}

PointKernelNames bernoulli_point_names(BeamConfiguration config) {
  switch (config) {
    case BeamConfiguration::Planar1D:
      return {{"kappa"}, {}, {"E", "I"}, {"A", "rho"}};
    case BeamConfiguration::Frame2D:
      return {{"eps", "kappa"}, {}, {"E", "A", "I"}, {"rho"}};
    case BeamConfiguration::Frame3D:
      return {{"eps", "kappa_y", "kappa_z", "torsion"}, {}, {"E", "A", "I_y", "I_z", "J", "G"}, {"rho"}};
  }
  panic("bernoulli_point_names: unknown configuration");
}

void add_bernoulli_bending(double ei, double half_length, std::span<const double> d2h, double weight,
                           std::span<double, 16> block) {
  PYM_ASSERT(d2h.size() >= 4, "add_bernoulli_bending: a row of second derivatives holds fewer than four values");
  const double h = half_length;
  double b[4];
  for (std::size_t k = 0; k < 4; ++k) {
    const double v = (k % 2 == 1) ? d2h[k] * h : d2h[k];
    b[k] = v / (h * h);
  }
  const double scale = ei * weight;
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) block[i * 4 + j] += scale * b[i] * b[j];
}

extern constinit const PhysicsKind kBernoulliKind{PhysicsKind::Table{
    .name = "Bernoulli",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Own, LayoutShape::Own, LayoutShape::OwnByBeam, LayoutShape::None},
    .optional_source = OptionalSource::ByBeam,
    .variables = beam_variables,
}};

}  // namespace pym
