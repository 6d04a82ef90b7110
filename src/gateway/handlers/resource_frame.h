#pragma once

// What every resource operation of the gateway (namespaces, agents, templates, MCP servers and
// bindings, knowledge, schedules) shares: the taking of the request message, the answers, and
// store calls whose failures become statuses.
//
// An operation runs once its row's policy (policy.h) let the call through, before any request
// field is looked at or the store is touched. Then, in this order: `take_message`; its own
// validation and store calls, each wrapped in `attempt` so that a store failure becomes an
// INTERNAL status of the operation's wording (`internal_status`) instead of an exception;
// `respond`.
//
// An operation that announces its change runs `announce_change` after its last store write.
//
// Only kovra::Error counts as a store failure. Anything else (the operation_aborted of a
// cancelled call above all) passes through, so a cancelled operation stops at its wait and
// writes nothing more.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "control/pubsub/publisher.h"
#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/grpc/status.h"
#include "gateway/handlers/policy.h"
#include "util/error.h"

namespace kovra::gateway::handlers {

// What a unary resource operation yields: its response, or the status that ends the call.
template <typename Response>
using Answer = grpc::Result<grpc::CallResponse<Response>>;

// --- Request and answer ---

// The request message; the metadata and extensions go with the rest of the call.
template <typename Message>
Message take_message(grpc::CallRequest<Message> request) {
  return std::move(request.message);
}

// A successful answer: `message` with empty response metadata.
template <typename Response>
Answer<Response> respond(Response message) {
  grpc::CallResponse<Response> response;
  response.message = std::move(message);
  return Answer<Response>(std::move(response));
}

// A status of `code` with a fixed text and no metadata.
grpc::CallStatus fixed_status(grpc::Code code, std::string_view message);

// INTERNAL "{action}: {message}", the message being the error's outermost one (its causes are
// not shown). The form of the agent, namespace, schedule and knowledge operations.
grpc::CallStatus internal_status(std::string_view action, const Error& error);

// INTERNAL with the error's outermost message alone. The form of the agent template, MCP
// server and MCP server binding operations.
grpc::CallStatus internal_status(const Error& error);

// --- Store calls ---

// The outcome of one store call: its value (std::monostate for a call without one) or the
// kovra::Error it failed with.
template <typename T>
class StoreResult {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  static StoreResult success(Value value) { return StoreResult(std::move(value)); }
  static StoreResult failure(Error error) { return StoreResult(std::move(error)); }

  bool ok() const noexcept { return outcome_.index() == 0; }
  Value& value() { return std::get<0>(outcome_); }
  const Value& value() const { return std::get<0>(outcome_); }
  const Error& error() const { return std::get<1>(outcome_); }

 private:
  explicit StoreResult(Value value) : outcome_(std::in_place_index<0>, std::move(value)) {}
  explicit StoreResult(Error error) : outcome_(std::in_place_index<1>, std::move(error)) {}

  std::variant<Value, Error> outcome_;
};

// Awaits `call` and catches the kovra::Error it throws; every other exception propagates.
template <typename T>
boost::asio::awaitable<StoreResult<T>> attempt(boost::asio::awaitable<T> call) {
  std::optional<Error> failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(call);
      co_return StoreResult<T>::success(std::monostate());
    } else {
      co_return StoreResult<T>::success(co_await std::move(call));
    }
  } catch (const Error& error) {
    failure.emplace(error);
  }
  co_return StoreResult<T>::failure(std::move(*failure));
}

// get_msg of M under `key`: the record, nothing when the key is absent, or the failure (a store
// error, or stored bytes that do not decode as M). One coroutine that decodes the record into
// the result it returns, rather than attempt(get_msg(...)): the record is not moved out of two
// more frames on its way to the operation.
template <typename M>
boost::asio::awaitable<StoreResult<std::optional<M>>> read_record(control::kv::KeyValueStore& store,
                                                                  control::keys::ResourceKey key) {
  using Outcome = StoreResult<std::optional<M>>;
  std::optional<Error> failure;
  try {
    const std::optional<std::string> value = co_await store.get(std::move(key));
    Outcome outcome = Outcome::success(std::nullopt);
    if (value) codec::decode(*value, outcome.value().emplace());
    co_return std::move(outcome);
  } catch (const Error& error) {
    failure.emplace(error);
  }
  co_return Outcome::failure(std::move(*failure));
}

// set_msg of `record` under `key` (a plain insert or replace). `record` is encoded at once.
template <typename M>
boost::asio::awaitable<StoreResult<void>> write_record(control::kv::KeyValueStore& store,
                                                       control::keys::ResourceKey key,
                                                       const M& record) {
  return attempt(control::kv::set_msg(store, std::move(key), record));
}

// `value` decoded as M, or the codec's error.
template <typename M>
StoreResult<M> decode_record(const std::string& value) {
  std::optional<Error> failure;
  try {
    return StoreResult<M>::success(codec::decode<M>(value));
  } catch (const Error& error) {
    failure.emplace(error);
  }
  return StoreResult<M>::failure(std::move(*failure));
}

// list_entries of the direct children of kind `kind` in `ns` (no parents): every key with its
// value, in the store's order (by name ascending), not paged.
boost::asio::awaitable<StoreResult<std::vector<control::kv::Entry>>> list_resource_entries(
    control::kv::KeyValueStore& store, std::string_view ns, std::string_view kind);

// The records of kind `kind` in `ns`, decoded as M from one list_resource_entries, in its order;
// the listing's failure, or the first value that does not decode (the codec's error), ends the
// call.
template <typename M>
boost::asio::awaitable<StoreResult<std::vector<M>>> list_records(control::kv::KeyValueStore& store,
                                                                 std::string ns, std::string kind) {
  auto listed = co_await list_resource_entries(store, ns, kind);
  if (!listed.ok()) co_return StoreResult<std::vector<M>>::failure(listed.error());
  std::vector<M> records;
  records.reserve(listed.value().size());
  for (const control::kv::Entry& entry : listed.value()) {
    StoreResult<M> record = decode_record<M>(entry.value);
    if (!record.ok()) co_return StoreResult<std::vector<M>>::failure(record.error());
    records.push_back(std::move(record.value()));
  }
  co_return StoreResult<std::vector<M>>::success(std::move(records));
}

// --- Lifecycle events ---

// Publishes the LifecycleEvent (resource_type, name, ns, action, now) on
// "kovra.resource.lifecycle" through `publisher`. The failure is the publisher's error, or
// "no message publisher is configured" without one. Run after the operation's last store write,
// which a failure leaves in place.
boost::asio::awaitable<StoreResult<void>> announce_change(
    control::pubsub::MessagePublisherPtr publisher, std::string resource_type, std::string ns,
    std::string name, std::int32_t action);

}  // namespace kovra::gateway::handlers
