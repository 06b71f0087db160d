// The block-assembly driver of the model operations: the matrix of one block kind of a model,
// its blocks made from what every sub-model hands over, its pattern kept on the model per kind,
// its values scattered in parallel.
#pragma once
#include <memory>
#include <optional>

#include "containers/element_field.hpp"
#include "containers/matrix/matrix.hpp"
#include "models/model.hpp"
#include "ops/matrix/pattern.hpp"

namespace pym {

// The field inputs of a block kind: nothing (stiffness, mass), the stress (geometric), or the
// deformation with an optional previous state and time increment (tangent).
struct AssemblyInputs {
  const ElementField* stress = nullptr;
  const ElementField* deformation = nullptr;
  const ElementField* previous_state = nullptr;
  std::optional<double> dt;
};

// Sub-model by sub-model, in order: its material zone (the zone of `materials` on its Domain's
// space carrying its required components), its kernel inputs, its block plans made into computed
// or literal blocks tagged with its natures; then the model's pattern of `kind` (reused while the
// block shapes match) and the scatter. Fails with the zone lookups' messages, "<physics>: this law
// is rate-dependent and needs a time increment — pass `dt` to tangent", "<physics>: dt = <value>
// must be zero or positive" ("… must be finite"), "<physics>: a tangent needs a behaviour", or the
// errors of the blocks, the pattern and the scatter.
Matrix assemble_model_matrix(const Model& model, const ElementField& materials, BlockKind kind,
                             const AssemblyInputs& inputs = {});

// The pattern `model` keeps for `kind` when it was built from blocks of the same shapes as
// `matrix`'s, else a new one built from `matrix` (handing `beside` to build_pattern), stored in
// its place.
std::shared_ptr<const AssemblyPattern> model_pattern(const Model& model, BlockKind kind, const Matrix& matrix,
                                                      const std::function<void(std::uint64_t nnz)>& beside = {});

}  // namespace pym
