#pragma once

// The channel message operations: PostChannelMessage, GetChannelMessage, ListChannelMessages
// and the event stream StreamChannelEvents.
//
// A message lives at (ns, [("Channel", channel)], "ChannelMessage", id) with a version 7 id, so
// name order is time order. Every operation's row guards it with the caller's scope over the
// request's `ns` and `channel` (the channel_access rule of policy.h); the operation then checks
// the channel name rule; the namespace is used as sent. Only the post reads the channel record; the
// reads of a channel that does not exist find nothing. Failures answer with lower-case texts
// ("failed to ...: {}").

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/handlers/resource_frame.h"
#include "gateway/handlers/sessions.h"
#include "kovra/events/events.pb.h"
#include "kovra/gateway/sessions_and_channels.pb.h"

namespace kovra::gateway::handlers {

// Default and largest page of ListChannelMessages.
inline constexpr std::int32_t kDefaultChannelMessagePage = 50;
inline constexpr std::int32_t kMaxChannelMessagePage = 200;

// Stores the message (content trimmed, author kind "user" when empty, the request's labels),
// raises the channel's `updated_at`, announces it and routes it (channels/routing.h); answers the
// stored message and one item per routing attempt. A token confined to an agent posts only as
// that agent (the author check of its row's channel_access rule). INVALID_ARGUMENT "content is
// required"; INTERNAL "failed to load channel: {}"; NOT_FOUND "channel not found";
// FAILED_PRECONDITION "channel is closed" (exactly that status word); INTERNAL "failed to
// persist channel message: {}". Nothing is written before the checks pass; after the write
// every failure is a warning or an item's error.
boost::asio::awaitable<Answer<PostChannelMessageResponse>> handle_post_channel_message(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<PostChannelMessageRequest> request);

// The stored message; INTERNAL "failed to load channel message: {}" (also for a value that does
// not decode), NOT_FOUND "channel message not found".
boost::asio::awaitable<Answer<ChannelMessageResponse>> handle_get_channel_message(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetChannelMessageRequest> request);

// The newest n messages below `before_message_id` (absent or empty: from the newest), oldest
// first, with `has_more` and, then, the id of the page's oldest message as the next cursor. n
// is `page_size`, else `limit` when above 0, else 50; at most 200. INVALID_ARGUMENT "page_size
// must be non-negative"; INTERNAL "failed to list channel messages: {}" and "failed to decode
// channel message: {}".
boost::asio::awaitable<Answer<ListChannelMessagesResponse>> handle_list_channel_messages(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListChannelMessagesRequest> request);

// Subscribes to the channel's event topic (INTERNAL "failed to subscribe: {}") and answers every
// event published after that, in order. The topic text joins namespace and channel with dots,
// so it can be shared by another namespace and channel pair ("a.b" + "c" and "a" + "b.c"):
// events whose own `ns` or `channel` differ from the request are left out. A payload that does
// not decode ends the stream with INTERNAL "failed to decode channel event: {}". Dropping the
// stream ends the subscription.
boost::asio::awaitable<StreamAnswer<events::ChannelEvent>> handle_stream_channel_events(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<StreamChannelEventsRequest> request);

}  // namespace kovra::gateway::handlers
