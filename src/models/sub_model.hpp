// SubModel: one physics instance, shared by handle between the models that hold it.
//
// A sub-model is a PhysicsKind and the physics record of that kind; the kind never changes and
// the record never changes after construction. Models and queries read it under the handle's
// read lock; two sub-models are the same only when their handles are (identity).
#pragma once
#include <memory>
#include <utility>

#include "base/handle.hpp"
#include "containers/matrix/sub_matrix.hpp"
#include "models/physics.hpp"

namespace pym {

class Model;
class SubModel;
using SubModelHandle = Handle<SubModel>;

class SubModel {
 public:
  static constexpr const char* kTypeName = "SubModel";
  static constexpr LockRank kLockRank = LockRank::SubModel;

  // Takes the record over; its kind is the sub-model's.
  explicit SubModel(std::unique_ptr<const Physics> record);
  SubModel(SubModel&&) noexcept = default;
  SubModel& operator=(SubModel&&) noexcept = default;
  SubModel(const SubModel&) = delete;
  SubModel& operator=(const SubModel&) = delete;

  const PhysicsKind& kind() const { return record_->kind(); }
  const Physics& record() const { return *record_; }

  // A new handle over a record.
  template <class P, class... A>
  static SubModelHandle make(A&&... args) {
    return SubModelHandle::make(std::make_unique<const P>(std::forward<A>(args)...));
  }

  // The initial state of the behaviour (under the material zone's read lock); fails with
  // "<physics>: no behaviour — initial_state is undefined".
  SubElementField initial_state(const SubElementFieldHandle& material) const;
  // The behaviour's new state; fails with "<physics>: no behaviour — integrate_behavior is undefined".
  SubElementField integrate_behavior(const SubElementFieldHandle& deformation,
                                     const SubElementFieldHandle& previous_state,
                                     const SubElementFieldHandle& material, double dt) const;

  // a | b: the model [a, b], or [a] when b is a.
  static Model union_of(const SubModelHandle& a, const SubModelHandle& b);

 private:
  std::unique_ptr<const Physics> record_;
};

// The source of the computed blocks evaluated from `sub`.
std::shared_ptr<const BlockSource> block_source(SubModelHandle sub);
// The sub-model a computed block is evaluated from (an empty handle for a recipe without one).
const SubModelHandle& recipe_sub_model(const ComputedRecipe& recipe);

}  // namespace pym

