/*
 * Serves create, get, modify, list and delete calls on channel records kept in a key-value store,
 * and removes what hangs under a deleted channel. A handler moves the message out of the request,
 * refuses bad input before it reaches the store, and turns a store error into an internal status
 * that names the failed action. Where a call carries a channel name, validate_resource_name must
 * pass before a key is built from it. Deletion goes from the subscriber check to the record, then
 * through delete_descendants into pages of keys, which run_deletes works off in a sliding window
 * of concurrent tasks. Nothing is kept between calls, so the store is the only shared state.
 */
#include "gateway/handlers/channel_handlers.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "gateway/grpc/status.h"
#include "gateway/handlers/namespaces.h"
#include "gateway/handlers/policy.h"
#include "gateway/handlers/subscription_handlers.h"
#include "util/async.h"
#include "util/outcome.h"
#include "util/task.h"
#include "util/text.h"
#include "util/time.h"

namespace kovra::gateway::handlers {
namespace {

namespace asio = boost::asio;
namespace keys = control::keys;
using control::kv::KeyValueStore;
using control::kv::KeyValueStorePtr;
using grpc::CallStatus;
using grpc::Code;
using records::Channel;

constexpr std::string_view kChannelWord = "channel";
constexpr std::string_view kChannelRequired = "channel is required";
constexpr std::string_view kChannelExists = "channel already exists";
constexpr std::string_view kChannelNotFound = "channel not found";

// These go in front of the store's or codec's error text, as in "failed to check channel: disk".
// Create reports its read as a check, while get and modify report theirs as a load.
constexpr std::string_view kCheckFailed = "failed to check channel";
constexpr std::string_view kSaveFailed = "failed to save channel";
constexpr std::string_view kLoadFailed = "failed to load channel";
constexpr std::string_view kListFailed = "failed to list channels";
constexpr std::string_view kDecodeFailed = "failed to decode channel";
constexpr std::string_view kDeleteFailed = "failed to delete channel";
constexpr std::string_view kDescendantsFailed = "failed to delete channel descendants";

// Plain ranges keep the test independent of the locale. The bytes of a multi-byte UTF-8 letter lie
// outside all of them, so such a letter fails at its first byte.
bool is_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':';
}

// One store delete of the sweep; reports its outcome (null: deleted) to `finished`. An abort
// is not reported: the sweep that aborts its deletes no longer waits for their outcomes.
asio::awaitable<void> delete_one(KeyValueStorePtr store, keys::ResourceKey key,
                                 std::shared_ptr<util::BoundedQueue<std::exception_ptr>> finished) {
  // outcome_of turns a throw into a value, so a failed delete reaches run_deletes through the
  // queue like a successful one.
  co_await finished->push(co_await util::outcome_of(store->remove(std::move(key))));
}

// Starts the deletes of `page` on `deletes`, at most kMaxDeletesInFlight at once, in page order,
// each further one as soon as one finishes; throws the first delete's failure.
asio::awaitable<void> run_deletes(KeyValueStorePtr store, std::vector<keys::ResourceKey> page,
                                  util::TaskGroup& deletes) {
  // Room for every outcome, so that no delete ever waits to report.
  auto finished = std::make_shared<util::BoundedQueue<std::exception_ptr>>(page.size());
  // Both the count of deletes started and the index of the next key to start.
  std::size_t started = 0;
  const auto start_next = [&] {
    // The key is moved out but its slot stays, so page.size() remains the total that both loops
    // count against.
    deletes.spawn(delete_one(store, std::move(page[started]), finished), "channel sweep delete");
    ++started;
  };
  while (started < page.size() && started < kMaxDeletesInFlight) start_next();
  // One pop per key. With 100 keys, 32 start at once, the first 68 pops start one more each, and
  // the last 32 pops only wait.
  for (std::size_t done = 0; done < page.size(); ++done) {
    std::optional<std::exception_ptr> outcome = co_await finished->pop();
    // Outcomes arrive in order of finishing, not page order. Throwing before start_next means no
    // further delete starts once a failure is seen.
    if (outcome && *outcome) std::rethrow_exception(*outcome);
    if (started < page.size()) start_next();
  }
}

// Deletes `page` as run_deletes does; the deletes still running when one fails are aborted.
// Returns, also when it is aborted, only once every delete it started has ended.
asio::awaitable<void> delete_page(KeyValueStorePtr store, std::vector<keys::ResourceKey> page) {
  // The group lives in this frame because run_deletes borrows it by reference and must not outlive
  // it.
  util::TaskGroup deletes(co_await asio::this_coro::executor);
  co_await deletes.join_after(run_deletes(std::move(store), std::move(page), deletes));
}

keys::ResourceList descendant_list(std::string_view ns, std::string_view channel,
                                   std::string_view kind) {
  // The parent pair limits the listing to this one channel, so a sweep never touches a neighbour's
  // children.
  return keys::direct_child_prefix(ns, {{keys::kChannel, channel}}, kind);
}

}  // namespace

std::optional<CallStatus> validate_resource_name(std::string_view kind, std::string_view name) {
  // Used only for comparison; the name is never trimmed on the caller's behalf.
  const std::string_view trimmed = util::trim(name);
  // Comes first so that a name of blanks is reported as missing rather than as having stray
  // whitespace.
  if (trimmed.empty()) {
    return CallStatus(Code::invalid_argument, fmt::format("{} name is required", kind));
  }
  // size() counts bytes: 127 two-byte letters make 254 and are refused here, before their
  // characters are looked at.
  if (name.size() > kMaxResourceNameBytes) {
    return CallStatus(Code::invalid_argument, fmt::format("{} name cannot exceed {} characters",
                                                          kind, kMaxResourceNameBytes));
  }
  // Whitespace would fail the character check as well; testing it here gives the more exact
  // message.
  if (trimmed.size() != name.size()) {
    return CallStatus(Code::invalid_argument,
                      fmt::format("{} name cannot contain leading or trailing whitespace", kind));
  }
  if (!std::all_of(name.begin(), name.end(), is_name_character)) {
    return CallStatus(
        Code::invalid_argument,
        fmt::format(
            "{} name can only contain ASCII alphanumeric characters, '-', '_', '.', and ':'",
            kind));
  }
  return std::nullopt;
}

asio::awaitable<grpc::Result<Channel>> load_channel(KeyValueStore& store, std::string_view ns,
                                                    std::string_view name) {
  // The result has two layers: ok() says whether the read worked, and the optional inside says
  // whether a record was there. They must be tested in that order.
  auto stored = co_await read_record<Channel>(store, keys::channel(ns, name));
  if (!stored.ok()) co_return internal_status(kLoadFailed, stored.error());
  if (!stored.value()) co_return fixed_status(Code::not_found, kChannelNotFound);
  co_return std::move(*stored.value());
}

asio::awaitable<Answer<ChannelResponse>> handle_create_channel(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<CreateChannelRequest> request) {
  CreateChannelRequest message = take_message(std::move(request));
  // An absent body stops here. A body that is present but empty goes on and fails the name check
  // instead.
  if (!message.has_channel()) co_return fixed_status(Code::invalid_argument, kChannelRequired);
  Channel record = std::move(*message.mutable_channel());
  // The record is stored in the namespace the caller's scope was checked over, whatever the body
  // says.
  record.set_ns(message.ns());
  if (auto invalid = validate_resource_name(kChannelWord, record.name())) {
    co_return std::move(*invalid);
  }
  if (record.status().empty()) record.set_status(std::string(kOpenChannelStatus));
  // One clock reading for both fields, so a new record has equal times.
  const std::int64_t now = util::now_micros();
  record.set_created_at(now);
  record.set_updated_at(now);

  KeyValueStore& store = *gateway->kv;
  const keys::ResourceKey key = keys::channel(record.ns(), record.name());
  // A value that cannot be decoded ends the call as an error here, so create does not overwrite
  // it.
  auto stored = co_await read_record<Channel>(store, key);
  if (!stored.ok()) co_return internal_status(kCheckFailed, stored.error());
  if (stored.value()) co_return fixed_status(Code::already_exists, kChannelExists);
  // Runs after the existence test, so a channel that already exists in a deleted namespace answers
  // already_exists.
  if (auto refused = co_await refuse_deleted_namespace(store, record.ns())) {
    co_return std::move(*refused);
  }
  auto written = co_await write_record(store, key, record);
  if (!written.ok()) co_return internal_status(kSaveFailed, written.error());
  ChannelResponse response;
  *response.mutable_channel() = std::move(record);
  co_return respond(std::move(response));
}

asio::awaitable<Answer<ChannelResponse>> handle_get_channel(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetChannelRequest> request) {
  GetChannelRequest message = take_message(std::move(request));
  if (auto invalid = validate_resource_name(kChannelWord, message.name())) {
    co_return std::move(*invalid);
  }
  grpc::Result<Channel> stored = co_await load_channel(*gateway->kv, message.ns(), message.name());
  if (!stored.ok()) co_return std::move(stored).status();
  ChannelResponse response;
  *response.mutable_channel() = std::move(stored).value();
  co_return respond(std::move(response));
}

asio::awaitable<Answer<ChannelResponse>> handle_modify_channel(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ModifyChannelRequest> request) {
  ModifyChannelRequest message = take_message(std::move(request));
  if (auto invalid = validate_resource_name(kChannelWord, message.name())) {
    co_return std::move(*invalid);
  }
  KeyValueStore& store = *gateway->kv;
  const keys::ResourceKey key = keys::channel(message.ns(), message.name());
  // This load proves the channel exists and also supplies the created_at kept below.
  grpc::Result<Channel> stored = co_await load_channel(store, message.ns(), message.name());
  if (!stored.ok()) co_return std::move(stored).status();
  if (!message.has_channel()) co_return fixed_status(Code::invalid_argument, kChannelRequired);

  Channel record = std::move(*message.mutable_channel());
  // The key comes from the request, so the record must carry the same ns and name. A body naming
  // another channel neither renames nor moves this one.
  record.set_ns(message.ns());
  record.set_name(message.name());
  record.set_created_at(stored.value().created_at());
  record.set_updated_at(util::now_micros());
  // The stored status is not carried over: a closed channel modified without a status becomes
  // open.
  if (record.status().empty()) record.set_status(std::string(kOpenChannelStatus));
  auto written = co_await write_record(store, key, record);
  if (!written.ok()) co_return internal_status(kSaveFailed, written.error());
  ChannelResponse response;
  *response.mutable_channel() = std::move(record);
  co_return respond(std::move(response));
}

asio::awaitable<Answer<ListChannelsResponse>> handle_list_channels(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListChannelsRequest> request) {
  ListChannelsRequest message = take_message(std::move(request));
  // With no parents given, only the channels themselves match, not the messages and subscriptions
  // below them.
  auto entries = co_await attempt(
      gateway->kv->list_entries(keys::direct_child_prefix(message.ns(), {}, keys::kChannel)));
  if (!entries.ok()) co_return internal_status(kListFailed, entries.error());
  ListChannelsResponse response;
  try {
    // The whole listing is decoded before the first channel is added, so a bad value yields an
    // error and no partial list.
    for (Channel& channel : decode_in_key_order<Channel>(std::move(entries.value()))) {
      *response.add_channels() = std::move(channel);
    }
  } catch (const Error& error) {
    co_return internal_status(kDecodeFailed, error);
  }
  co_return respond(std::move(response));
}

asio::awaitable<Answer<DeleteChannelResponse>> handle_delete_channel(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<DeleteChannelRequest> request) {
  // Must be read before take_message moves the request away.
  const CallerPtr caller = caller_of(request);
  DeleteChannelRequest message = take_message(std::move(request));
  if (auto invalid = validate_resource_name(kChannelWord, message.name())) {
    co_return std::move(*invalid);
  }
  if (auto refused =
          co_await check_channel_subscribers(*gateway, caller, message.ns(), message.name())) {
    co_return std::move(*refused);
  }
  // The record goes first, so get and list stop showing the channel even if the sweep fails. Since
  // a missing record is no error, repeating the call resumes the sweep.
  auto removed = co_await attempt(gateway->kv->remove(keys::channel(message.ns(), message.name())));
  if (!removed.ok()) co_return internal_status(kDeleteFailed, removed.error());
  auto swept = co_await attempt(delete_descendants(gateway->kv, message.ns(), message.name()));
  if (!swept.ok()) co_return internal_status(kDescendantsFailed, swept.error());
  DeleteChannelResponse response;
  response.set_success(true);
  co_return respond(std::move(response));
}

asio::awaitable<void> delete_descendants(KeyValueStorePtr store, std::string ns,
                                         std::string channel) {
  // ns and channel are held by value in this frame, so they are still there for the second list
  // after the first sweep has suspended.
  co_await delete_descendant_list(store, descendant_list(ns, channel, keys::kChannelMessage));
  co_await delete_descendant_list(store, descendant_list(ns, channel, keys::kChannelSubscription));
}

asio::awaitable<void> delete_descendant_list(KeyValueStorePtr store, keys::ResourceList list) {
  for (;;) {
    std::vector<keys::ResourceKey> page =
        co_await store->list_keys_page(list, std::nullopt, kDescendantPageSize);
    // Reached when there was nothing to delete, or when the count is an exact multiple of the page
    // size: 512 keys give one full page, then this empty one.
    if (page.empty()) co_return;
    // Must be worked out before the page is moved into delete_page.
    const bool last = page.size() < kDescendantPageSize;
    co_await delete_page(store, std::move(page));
    // Without a cursor again: the deleted keys are gone, so the next page holds the greatest of
    // the names left.
    if (last) co_return;
  }
}

}  // namespace kovra::gateway::handlers
