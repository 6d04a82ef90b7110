#include "gateway/handlers/namespaces.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "control/kv/store.h"
#include "gateway/grpc/status.h"
#include "sessions/live_namespace.h"
#include "util/text.h"
#include "util/time.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using control::kv::KeyValueStore;
using grpc::CallStatus;
using grpc::Code;
using records::Namespace;

constexpr char kSeparator = ':';

constexpr std::string_view kEmptyName = "Namespace name cannot be empty";
constexpr std::string_view kReservedName =
    "Namespace names whose first segment is Sys are reserved";
constexpr std::string_view kNotFound = "Namespace not found";
constexpr std::string_view kAlreadyDeleted = "Namespace is already deleted";

constexpr std::string_view kReadFailed = "Failed to read namespace metadata";
constexpr std::string_view kUpdateFailed = "Failed to update namespace metadata";
constexpr std::string_view kWriteFailed = "Failed to write namespace metadata";
constexpr std::string_view kRootEdgeFailed = "Failed to write root edge reference";
constexpr std::string_view kEdgeFailed = "Failed to write edge reference";
constexpr std::string_view kListFailed = "Failed to list namespace references";

// A live record of `name` as a fresh creation writes it: no deletion, no labels yet.
Namespace new_record(std::string_view name) {
  Namespace record;
  record.set_name(std::string(name));
  if (std::optional<std::string> parent = namespace_parent(name)) record.set_parent(*parent);
  return record;
}

// INVALID_ARGUMENT for a name to be created that is longer than the bounds allow, in bytes or in
// segments; the bytes are checked first, so a long name is refused before it is scanned.
std::optional<CallStatus> check_name_bounds(const HandlerLimits& limits, std::string_view name) {
  if (name.size() > limits.max_namespace_bytes) {
    return fixed_status(
        Code::invalid_argument,
        fmt::format("Namespace name must be at most {} bytes", limits.max_namespace_bytes));
  }
  const auto separators =
      static_cast<std::size_t>(std::count(name.begin(), name.end(), kSeparator));
  if (separators >= limits.max_namespace_segments) {
    return fixed_status(
        Code::invalid_argument,
        fmt::format("Namespace name must have at most {} segments", limits.max_namespace_segments));
  }
  return std::nullopt;
}

// Creates every ancestor of `name` that has no record, from the root down, one at a time. An
// existing one, deleted or not, stays as it is; so does one whose read fails, since treating a
// failed read as absence could overwrite a live record or revive a deleted one. Nothing here is
// reported.
boost::asio::awaitable<void> create_missing_ancestors(KeyValueStore& store, std::string name) {
  for (std::optional<std::string_view> ancestor = next_namespace_ancestor(name, std::nullopt);
       ancestor; ancestor = next_namespace_ancestor(name, *ancestor)) {
    auto stored = co_await read_record<Namespace>(store, keys::namespace_metadata(*ancestor));
    if (!stored.ok() || stored.value().has_value()) continue;
    auto edge = co_await attempt(store.set(namespace_edge_key(*ancestor), std::string(*ancestor)));
    // Without its edge the record would be invisible to listings for good (a later recursive
    // creation skips ancestors that exist); left absent, the next one retries both.
    if (!edge.ok()) continue;
    co_await write_record(store, keys::namespace_metadata(*ancestor), new_record(*ancestor));
  }
}

}  // namespace

std::optional<std::string> namespace_parent(std::string_view name) {
  const std::size_t last = name.rfind(kSeparator);
  if (last == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(0, last));
}

std::string_view namespace_edge_name(std::string_view name) {
  const std::size_t last = name.rfind(kSeparator);
  return last == std::string_view::npos ? name : name.substr(last + 1);
}

std::optional<std::string_view> next_namespace_ancestor(std::string_view name,
                                                        std::optional<std::string_view> ancestor) {
  // An ancestor ends just before a ":"; the next one ends at the following ":".
  const std::size_t at = name.find(kSeparator, ancestor ? ancestor->size() + 1 : 0);
  if (at == std::string_view::npos) return std::nullopt;
  return name.substr(0, at);
}

bool is_reserved_namespace_name(std::string_view name) {
  return name.substr(0, name.find(kSeparator)) == keys::kSys;
}

keys::ResourceKey namespace_edge_key(std::string_view name) {
  const std::optional<std::string> parent = namespace_parent(name);
  std::optional<std::string_view> parent_ns;
  if (parent) parent_ns = *parent;
  return keys::namespace_ref(parent_ns, namespace_edge_name(name));
}

NamespaceResponse namespace_response(const Namespace& record) {
  NamespaceResponse response;
  response.set_name(record.name());
  if (!record.parent().empty()) response.set_parent(record.parent());
  response.set_is_deleted(record.is_deleted());
  response.set_deleted_at(record.deleted_at());
  *response.mutable_labels() = record.labels();
  return response;
}

boost::asio::awaitable<Answer<NamespaceResponse>> handle_create_namespace(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<CreateNamespaceRequest> request) {
  CreateNamespaceRequest message = take_message(std::move(request));
  const std::string& name = message.name();
  if (name.empty()) co_return fixed_status(Code::invalid_argument, kEmptyName);
  if (auto refused = check_name_bounds(gateway->limits, name)) co_return std::move(*refused);
  if (is_reserved_namespace_name(name))
    co_return fixed_status(Code::invalid_argument, kReservedName);
  KeyValueStore& store = *gateway->kv;

  auto stored = co_await read_record<Namespace>(store, keys::namespace_metadata(name));
  if (!stored.ok()) co_return internal_status(kReadFailed, stored.error());
  if (stored.value() && !stored.value()->is_deleted()) {
    // Live already: only the labels change; `recursive` and the edge are left alone.
    Namespace record = std::move(*stored.value());
    for (const auto& [key, value] : message.labels()) (*record.mutable_labels())[key] = value;
    auto updated = co_await write_record(store, keys::namespace_metadata(name), record);
    if (!updated.ok()) co_return internal_status(kUpdateFailed, updated.error());
    co_return respond(namespace_response(record));
  }

  // Absent or deleted: a new record replaces whatever was there, labels and deletion time too.
  Namespace record = new_record(name);
  *record.mutable_labels() = message.labels();
  const bool is_root = !namespace_parent(name).has_value();
  if (message.recursive() && !is_root) co_await create_missing_ancestors(store, name);

  auto edge = co_await attempt(store.set(namespace_edge_key(name), name));
  if (!edge.ok()) co_return internal_status(is_root ? kRootEdgeFailed : kEdgeFailed, edge.error());
  auto written = co_await write_record(store, keys::namespace_metadata(name), record);
  if (!written.ok()) co_return internal_status(kWriteFailed, written.error());
  co_return respond(namespace_response(record));
}

boost::asio::awaitable<Answer<NamespaceResponse>> handle_get_namespace(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetNamespaceRequest> request) {
  GetNamespaceRequest message = take_message(std::move(request));
  auto stored =
      co_await read_record<Namespace>(*gateway->kv, keys::namespace_metadata(message.name()));
  if (!stored.ok()) co_return internal_status(kReadFailed, stored.error());
  if (!stored.value()) co_return fixed_status(Code::not_found, kNotFound);
  co_return respond(namespace_response(*stored.value()));
}

boost::asio::awaitable<Answer<ListNamespacesResponse>> handle_list_namespaces(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListNamespacesRequest> request) {
  ListNamespacesRequest message = take_message(std::move(request));
  // The roots are the children of "Sys", so an explicit "Sys" lists them as well.
  const std::string parent = message.has_parent() && !message.parent().empty()
                                 ? message.parent()
                                 : std::string(keys::kSys);
  KeyValueStore& store = *gateway->kv;

  auto edges = co_await list_resource_entries(store, parent, keys::kNamespaceRef);
  if (!edges.ok()) co_return internal_status(kListFailed, edges.error());

  // The children are named by the edges' values, not by their keys.
  std::vector<std::string> children;
  for (control::kv::Entry& edge : edges.value()) {
    if (!util::is_valid_utf8(edge.value)) continue;
    children.push_back(std::move(edge.value));
  }

  ListNamespacesResponse response;
  for (const std::string& child : children) {
    auto stored = co_await read_record<Namespace>(store, keys::namespace_metadata(child));
    if (!stored.ok() || !stored.value() || stored.value()->is_deleted()) continue;
    *response.add_namespaces() = namespace_response(*stored.value());
  }
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<NamespaceResponse>> handle_delete_namespace(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<DeleteNamespaceRequest> request) {
  DeleteNamespaceRequest message = take_message(std::move(request));
  KeyValueStore& store = *gateway->kv;
  auto stored = co_await read_record<Namespace>(store, keys::namespace_metadata(message.name()));
  if (!stored.ok()) co_return internal_status(kReadFailed, stored.error());
  if (!stored.value()) co_return fixed_status(Code::not_found, kNotFound);
  Namespace record = std::move(*stored.value());
  if (record.is_deleted()) co_return fixed_status(Code::failed_precondition, kAlreadyDeleted);

  record.set_is_deleted(true);
  // Whole seconds, unlike the microseconds of the other records.
  record.set_deleted_at(util::now_micros() / 1'000'000);
  auto written = co_await write_record(store, keys::namespace_metadata(message.name()), record);
  if (!written.ok()) co_return internal_status(kWriteFailed, written.error());
  co_return respond(namespace_response(record));
}

grpc::CallStatus deleted_namespace_status() { return fixed_status(Code::not_found, kNotFound); }

grpc::CallStatus namespace_read_status(const Error& error) {
  return internal_status(kReadFailed, error);
}

boost::asio::awaitable<std::optional<CallStatus>> refuse_deleted_namespace(KeyValueStore& store,
                                                                           std::string ns) {
  std::optional<CallStatus> refusal;
  try {
    co_await sessions::require_live_namespace(store, std::move(ns));
  } catch (const sessions::NamespaceNotFoundError&) {
    refusal = deleted_namespace_status();
  } catch (const Error& error) {
    refusal = namespace_read_status(error);
  }
  co_return refusal;
}

}  // namespace kovra::gateway::handlers
