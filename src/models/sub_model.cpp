#include "models/sub_model.hpp"

#include "base/error.hpp"

namespace pym {

SubModel::SubModel(std::unique_ptr<const Physics> record) : record_(std::move(record)) {
  PYM_ASSERT(record_ != nullptr, "SubModel: no physics record");
}

Model SubModel::union_of(const SubModelHandle& a, const SubModelHandle& b) {
  return Model::union_of_lists({&a, 1}, {&b, 1});
}

}  // namespace pym
