/*
 * Holds a physics record that must not be null, and ties computed blocks to the sub-model they
 * come from: block_source wraps the handle, recipe_sub_model unwraps it.
 */
#include "models/sub_model.hpp"

#include "base/error.hpp"

namespace pym {

SubModel::SubModel(std::unique_ptr<const Physics> record) : record_(std::move(record)) {
  PYM_ASSERT(record_ != nullptr, "SubModel: no physics record");
}

namespace {

// A sub-model as the source of the computed blocks it makes.
class SubModelSource final : public BlockSource {
 public:
  explicit SubModelSource(SubModelHandle sub) : sub_(std::move(sub)) {}
  const SubModelHandle& sub() const { return sub_; }

 private:
  SubModelHandle sub_;
};

}  // namespace

std::shared_ptr<const BlockSource> block_source(SubModelHandle sub) {
  return std::make_shared<const SubModelSource>(std::move(sub));
}

const SubModelHandle& recipe_sub_model(const ComputedRecipe& recipe) {
  // The function returns a reference, so the empty handle has to outlive the call.
  static const SubModelHandle none;
  if (!recipe.source) return none;
  // A source of another type stops at the assertion instead of passing for an empty one.
  const auto* source = dynamic_cast<const SubModelSource*>(recipe.source.get());
  PYM_ASSERT(source != nullptr, "ComputedRecipe: the block's source is not a sub-model");
  return source->sub();
}

}  // namespace pym
