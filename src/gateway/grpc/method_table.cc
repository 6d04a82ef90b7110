#include "gateway/grpc/method_table.h"

#include "util/error.h"

namespace kovra::gateway::grpc {

void MethodTable::add(Method method) {
  if (method.request_prototype == nullptr) {
    throw Error("method {} has no request type", method.path);
  }
  if (!method.invoke) throw Error("method {} has no operation", method.path);
  std::string path = method.path;
  const auto [where, added] = methods_.try_emplace(std::move(path), std::move(method));
  if (!added) throw Error("method {} is in the table already", where->first);
}

const Method* MethodTable::find(std::string_view path) const noexcept {
  const auto found = methods_.find(path);
  return found == methods_.end() ? nullptr : &found->second;
}

}  // namespace kovra::gateway::grpc
