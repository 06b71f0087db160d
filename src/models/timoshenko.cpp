// Timoshenko: the shear-deformable beam in its three configurations.
#include "models/beam.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Mechanical};

}  // namespace

extern constinit const PhysicsKind kTimoshenkoKind{PhysicsKind::Table{
    .name = "Timoshenko",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Beam, LayoutShape::Beam, LayoutShape::ByBeam, LayoutShape::None},
    .computed_blocks = true,
    .optional_source = OptionalSource::ByBeam,
    .variables = beam_variables,
}};

}  // namespace pym
