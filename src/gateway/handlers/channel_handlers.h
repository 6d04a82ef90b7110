#pragma once

// The channel operations: CreateChannel, GetChannel, ModifyChannel, ListChannels, DeleteChannel.
//
// A channel is a records::Channel at (ns, no parents, "Channel", name). Its messages and its
// subscriptions live under the parent pair ("Channel", name) in the same namespace, and
// DeleteChannel sweeps both after removing the record.
//
// Every operation's row (policy.h) checks the caller's scope over the request's `ns` (no agent, no
// session) before anything else; the namespace goes into the keys exactly as sent, neither checked
// nor required to exist. Store failures answer INTERNAL "<action>: <error>" in lower case. None
// publishes, logs or takes a lock: a create's existence test and write, and a modify's load and
// write, are separate store calls, so of two concurrent changes of one channel the later write
// wins.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/handlers/resource_frame.h"
#include "kovra/gateway/sessions_and_channels.pb.h"

namespace kovra::gateway::handlers {

// The longest name, in UTF-8 bytes, of a channel, a channel message or a subscription.
inline constexpr std::size_t kMaxResourceNameBytes = 253;
// The status word a channel gets when none is given.
inline constexpr std::string_view kOpenChannelStatus = "open";
// The cascade of DeleteChannel: keys listed per page, and store deletes in flight at once.
inline constexpr std::size_t kDescendantPageSize = 512;
inline constexpr std::size_t kMaxDeletesInFlight = 32;

// The one name rule of channels, channel messages, subscriptions and the agents subscriptions
// name. `kind` is the lower-case noun the messages begin with ("channel", "channel
// subscription", "agent"). INVALID_ARGUMENT, checked in this order:
//   "{kind} name is required"                   blank after trimming Unicode white space
//   "{kind} name cannot exceed 253 characters"  longer than 253 bytes
//   "{kind} name cannot contain leading or trailing whitespace"
//   "{kind} name can only contain ASCII alphanumeric characters, '-', '_', '.', and ':'"
std::optional<grpc::CallStatus> validate_resource_name(std::string_view kind,
                                                       std::string_view name);

// The channel at (ns, no parents, "Channel", name): INTERNAL "failed to load channel: {}" when
// the store fails or the value does not decode, NOT_FOUND "channel not found" when absent.
boost::asio::awaitable<grpc::Result<records::Channel>> load_channel(
    control::kv::KeyValueStore& store, std::string_view ns, std::string_view name);

// Stores the body under the request's `ns` (its own `ns` is overwritten) with a fresh
// `created_at` and `updated_at` and the status "open" when it has none. INVALID_ARGUMENT
// "channel is required" without a body; NOT_FOUND "Namespace not found" when the namespace is
// deleted; ALREADY_EXISTS "channel already exists".
boost::asio::awaitable<Answer<ChannelResponse>> handle_create_channel(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<CreateChannelRequest> request);

// The stored record; NOT_FOUND "channel not found".
boost::asio::awaitable<Answer<ChannelResponse>> handle_get_channel(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetChannelRequest> request);

// Replaces the whole stored record with the body (no merge), keeping the stored `created_at`;
// `ns` and `name` are the request's. NOT_FOUND comes before the missing-body check.
boost::asio::awaitable<Answer<ChannelResponse>> handle_modify_channel(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ModifyChannelRequest> request);

// Every channel of `ns` in byte order of the names; one undecodable value fails the call. Not
// paged.
boost::asio::awaitable<Answer<ListChannelsResponse>> handle_list_channels(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListChannelsRequest> request);

// Removes the record, then its messages, then its subscriptions. A missing channel is no error.
// What was deleted before a failure stays deleted. A caller confined to an agent may not remove
// a channel that another agent's subscription is tied to (check_channel_subscribers, before
// anything is deleted); a subscription written between that check and the sweep goes with the
// channel, as any does.
boost::asio::awaitable<Answer<DeleteChannelResponse>> handle_delete_channel(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<DeleteChannelRequest> request);

// delete_descendant_list of the channel's ChannelMessage children, then, when that succeeded, of
// its ChannelSubscription children. Throws the first error.
boost::asio::awaitable<void> delete_descendants(control::kv::KeyValueStorePtr store, std::string ns,
                                                std::string channel);

// Deletes every member of `list` (which must have a kind): pages of at most 512 keys, greatest
// names first, each page deleted with at most 32 deletes in flight, until a page comes back
// short. The first failing delete ends the sweep with its error; the deletes still in flight
// are aborted (and waited for) and the rest of the page is left. Throws what the store throws.
boost::asio::awaitable<void> delete_descendant_list(control::kv::KeyValueStorePtr store,
                                                    control::keys::ResourceList list);

// The values of a listing in byte order of their keys (a stable sort: the database's collation
// decides the order it returns), each decoded as M. Throws the codec's DecodeError of the first
// value that does not decode.
template <typename M>
std::vector<M> decode_in_key_order(std::vector<control::kv::Entry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.key < b.key; });
  std::vector<M> records;
  records.reserve(entries.size());
  for (const control::kv::Entry& entry : entries) records.push_back(codec::decode<M>(entry.value));
  return records;
}

}  // namespace kovra::gateway::handlers
