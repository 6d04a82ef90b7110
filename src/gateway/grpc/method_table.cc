/*
 * Stores method entries by path and supplies the runtime checks that the typed invoke helpers make
 * before they cast or call a type-erased entry.
 */
#include "gateway/grpc/method_table.h"

#include "util/error.h"

namespace kovra::gateway::grpc {

void MethodTable::add(Method method) {
  if (method.request_prototype == nullptr) {
    throw Error("method {} has no request type", method.path);
  }
  if (!method.invoke) throw Error("method {} has no operation", method.path);
  // Copied, not moved, so the stored entry keeps its own `path` beside the key.
  std::string path = method.path;
  const auto [where, added] = methods_.try_emplace(std::move(path), std::move(method));
  if (!added) throw Error("method {} is in the table already", where->first);
}

const Method* MethodTable::find(std::string_view path) const noexcept {
  // The pointer handed out stays valid when later adds rehash the map.
  const auto found = methods_.find(path);
  return found == methods_.end() ? nullptr : &found->second;
}

namespace detail {

void check_entry(const Method& method, MethodKind kind, const Message& request_prototype) {
  if (method.kind != kind)
    throw Error("method {} is not of the kind it is invoked as", method.path);
  // Comparing addresses suffices, as a generated message type has one default instance.
  if (method.request_prototype != &request_prototype) {
    throw Error("method {} takes another request type than {}", method.path,
                request_prototype.GetTypeName());
  }
}

// Guards the callers' `static_cast` to the concrete message type.
void check_type(const Message& message, const Message& prototype) {
  if (message.GetDescriptor() != prototype.GetDescriptor()) {
    throw Error("a message of type {} where {} was expected", message.GetTypeName(),
                prototype.GetTypeName());
  }
}

}  // namespace detail

}  // namespace kovra::gateway::grpc
