/*
 * Builds the statuses and store calls that the resource operations share. The status helpers copy
 * their text into a CallStatus, while the listing and the announcement go through attempt, so that
 * a kovra::Error reaches the operation as a StoreResult.
 */
#include "gateway/handlers/resource_frame.h"

#include <string>

#include <fmt/format.h>

#include "control/pubsub/lifecycle.h"

namespace kovra::gateway::handlers {

grpc::CallStatus fixed_status(grpc::Code code, std::string_view message) {
  return grpc::CallStatus(code, std::string(message));
}

grpc::CallStatus internal_status(std::string_view action, const Error& error) {
  return grpc::CallStatus(grpc::Code::internal, fmt::format("{}: {}", action, error.message()));
}

grpc::CallStatus internal_status(const Error& error) {
  return grpc::CallStatus(grpc::Code::internal, error.message());
}

boost::asio::awaitable<StoreResult<std::vector<control::kv::Entry>>> list_resource_entries(
    control::kv::KeyValueStore& store, std::string_view ns, std::string_view kind) {
  // Not a coroutine: the prefix is built from ns and kind during the call itself, before the
  // result is awaited.
  return attempt(store.list_entries(control::keys::direct_child_prefix(ns, {}, kind)));
}

boost::asio::awaitable<StoreResult<void>> announce_change(
    control::pubsub::MessagePublisherPtr publisher, std::string resource_type, std::string ns,
    std::string name, std::int32_t action) {
  co_return co_await attempt(control::pubsub::publish_lifecycle(
      std::move(publisher), std::move(resource_type), std::move(ns), std::move(name), action));
}

}  // namespace kovra::gateway::handlers
