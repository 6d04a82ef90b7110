#include "gateway/handlers/policy.h"

#include <utility>

namespace kovra::gateway::handlers {

grpc::Result<CallerPtr> resolve_caller(const Gateway& gateway, const grpc::Metadata& metadata,
                                       grpc::Extensions& extensions) {
  if (CallerPtr attached = extensions.get<filters::Caller>()) return attached;
  if (!gateway.auth) return CallerPtr();
  grpc::Result<std::optional<filters::Claims>> accepted =
      filters::caller_claims(metadata, *gateway.auth);
  if (!accepted.ok()) return std::move(accepted).status();
  auto caller =
      std::make_shared<const filters::Caller>(filters::Caller{std::move(accepted.value())});
  extensions.insert(caller);
  return CallerPtr(std::move(caller));
}

std::optional<grpc::CallStatus> check_scope(const filters::Caller* caller, std::string_view ns,
                                            std::optional<std::string_view> agent,
                                            std::optional<std::string_view> session) {
  if (caller == nullptr) return std::nullopt;
  return filters::check_caller_scope(*caller, ns, agent, session);
}

std::optional<std::string_view> confined_agent(const filters::Caller* caller) noexcept {
  if (caller == nullptr) return std::nullopt;
  return filters::confined_agent(*caller);
}

bool holds_sys(const filters::Caller* caller) noexcept {
  return caller == nullptr || !caller->claims || caller->claims->ns == control::keys::kSys;
}

}  // namespace kovra::gateway::handlers
