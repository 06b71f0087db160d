#include "models/sub_model.hpp"

#include "base/error.hpp"

namespace pym {

SubModel::SubModel(std::unique_ptr<const Physics> record) : record_(std::move(record)) {
  PYM_ASSERT(record_ != nullptr, "SubModel: no physics record");
}

Model SubModel::union_of(const SubModelHandle& a, const SubModelHandle& b) {
  Model m;
  m.push(a);
  if (!b.same(a)) m.push(b);
  return m;
}

}  // namespace pym
