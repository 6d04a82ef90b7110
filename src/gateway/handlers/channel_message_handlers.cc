/*
 * Turns channel message requests into store reads, store writes and a filtered event subscription.
 * Each handler checks its input first and answers with a status at the first failure it meets. The
 * post loads the channel, builds the record, stores it and then routes the stored copy, so routing
 * works on what was written. The list reads the store from newest to oldest and turns the page
 * round at the end. The stream handler returns once it has subscribed; from then on the
 * ChannelEventStream it hands out owns the subscription and does the decoding and filtering.
 */
#include "gateway/handlers/channel_message_handlers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "channels/messages.h"
#include "channels/routing.h"
#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/pubsub/topics.h"
#include "gateway/filters/auth.h"
#include "gateway/handlers/channel_handlers.h"
#include "util/error.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using grpc::CallStatus;
using grpc::Code;
using records::ChannelMessage;

// The noun that goes into the refusal texts, as in "channel name is required".
constexpr std::string_view kChannelWord = "channel";

// The check every operation begins with, after its row's policy.
std::optional<CallStatus> check_channel_name(std::string_view channel) {
  // An empty optional means the name passes; otherwise the value is the status to answer with.
  return validate_resource_name(kChannelWord, channel);
}

// The events of one channel from its topic's subscription, in arrival order.
class ChannelEventStream final : public grpc::ItemStream<events::ChannelEvent> {
 public:
  ChannelEventStream(control::pubsub::MessageStreamPtr payloads, std::string ns,
                     std::string channel)
      : payloads_(std::move(payloads)), ns_(std::move(ns)), channel_(std::move(channel)) {}

  boost::asio::awaitable<std::optional<grpc::Result<events::ChannelEvent>>> next() override {
    // Foreign events are skipped by looping, because an empty optional would tell the reader that
    // the stream has ended.
    for (;;) {
      std::optional<std::string> payload = co_await payloads_->next();
      if (!payload) co_return std::nullopt;
      events::ChannelEvent event;
      try {
        codec::decode(*payload, event);
      } catch (const Error& error) {
        co_return grpc::Result<events::ChannelEvent>(
            internal_status("failed to decode channel event", error));
      }
      // Another namespace and channel whose topic text is the same.
      if (event.ns() != ns_ || event.channel() != channel_) continue;
      co_return grpc::Result<events::ChannelEvent>(std::move(event));
    }
  }

 private:
  control::pubsub::MessageStreamPtr payloads_;
  std::string ns_;
  std::string channel_;
};

}  // namespace

// Both parameters are taken by value, so the coroutine frame owns them across each co_await,
// whatever the caller does meanwhile.
boost::asio::awaitable<Answer<PostChannelMessageResponse>> handle_post_channel_message(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<PostChannelMessageRequest> request) {
  PostChannelMessageRequest message = take_message(std::move(request));
  if (auto invalid = validate_resource_name(kChannelWord, message.channel())) {
    co_return std::move(*invalid);
  }
  // A view into `message`: that content must stay unchanged until it is copied into the record
  // below.
  const std::string_view content = util::trim(message.content());
  if (content.empty()) co_return fixed_status(Code::invalid_argument, "content is required");
  grpc::Result<records::Channel> channel =
      co_await load_channel(*gateway->kv, message.ns(), message.channel());
  if (!channel.ok()) co_return std::move(channel).status();
  if (channel.value().status() == "closed") {
    co_return fixed_status(Code::failed_precondition, "channel is closed");
  }

  ChannelMessage record;
  // The listing pages by key name, so an id that did not grow with time would put messages out of
  // order there.
  record.set_id(util::new_uuid_v7());
  record.set_ns(message.ns());
  record.set_channel(message.channel());
  // Only an empty kind gets the default; " agent " is stored with its spaces.
  record.set_author_kind(message.author_kind().empty() ? std::string("user")
                                                       : message.author_kind());
  record.set_author(message.author());
  record.set_content(std::string(content));
  record.set_created_at(util::now_micros());
  *record.mutable_labels() = message.labels();

  const control::ControlPlane control_plane{gateway->kv, gateway->publisher, nullptr,
                                            gateway->node_id};
  // A failed write ends the call here, so a message that was not stored is not routed.
  auto stored = co_await attempt(channels::persist_channel_message(control_plane, record));
  if (!stored.ok()) co_return internal_status("failed to persist channel message", stored.error());

  std::vector<std::string> names(message.subscription_names().begin(),
                                 message.subscription_names().end());
  std::vector<RoutedChannelSession> routed = co_await channels::route_channel_message(
      control_plane, stored.value(), std::move(names), gateway->limits.max_routed_sessions,
      gateway->limits.session_processing_timeout_seconds);

  // The stored record is moved out only now, since the routing above still needed it.
  PostChannelMessageResponse response;
  *response.mutable_message() = std::move(stored.value());
  for (RoutedChannelSession& item : routed) *response.add_routed_sessions() = std::move(item);
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<ChannelMessageResponse>> handle_get_channel_message(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetChannelMessageRequest> request) {
  if (auto refused = check_channel_name(request.message.channel())) {
    co_return std::move(*refused);
  }
  GetChannelMessageRequest message = take_message(std::move(request));
  auto stored = co_await read_record<ChannelMessage>(
      *gateway->kv, keys::channel_message(message.ns(), message.channel(), message.message_id()));
  // There are two layers to test, outer first: the result fails when the read does, and the
  // optional inside it is empty when the key holds nothing.
  if (!stored.ok()) co_return internal_status("failed to load channel message", stored.error());
  if (!stored.value()) co_return fixed_status(Code::not_found, "channel message not found");
  ChannelMessageResponse response;
  *response.mutable_message() = std::move(*stored.value());
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<ListChannelMessagesResponse>> handle_list_channel_messages(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListChannelMessagesRequest> request) {
  if (auto refused = check_channel_name(request.message.channel())) {
    co_return std::move(*refused);
  }
  ListChannelMessagesRequest message = take_message(std::move(request));
  if (message.page_size() < 0) {
    co_return fixed_status(Code::invalid_argument, "page_size must be non-negative");
  }
  // Examples: page_size 5 with limit 7 gives 5, 0 with 7 gives 7, 0 with -3 gives 50, and 500 is
  // cut to 200.
  std::int32_t page = message.page_size() != 0 ? message.page_size()
                      : message.limit() > 0    ? message.limit()
                                               : kDefaultChannelMessagePage;
  page = std::min(page, kMaxChannelMessagePage);
  std::optional<std::string> cursor;
  if (message.has_before_message_id() && !message.before_message_id().empty()) {
    cursor = message.before_message_id();
  }

  // The one extra message shows whether older ones remain. With a page of 3 and m-1 to m-4 stored,
  // four are read and m-1 is the extra.
  const std::size_t target = static_cast<std::size_t>(page) + 1;
  const keys::ResourceList listing = keys::direct_child_prefix(
      message.ns(), {{keys::kChannel, message.channel()}}, keys::kChannelMessage);
  std::vector<ChannelMessage> collected;
  while (collected.size() < target) {
    auto entries = co_await attempt(
        gateway->kv->list_entries_page(listing, cursor, target - collected.size()));
    if (!entries.ok())
      co_return internal_status("failed to list channel messages", entries.error());
    // An empty store page marks the end; a short one does not, and the loop then asks for the
    // rest.
    if (entries.value().empty()) break;
    // Entries arrive newest first, so the next read goes on below the last name. Without this step
    // the same entries would be read again.
    cursor = entries.value().back().key.name;
    for (const control::kv::Entry& entry : entries.value()) {
      ChannelMessage decoded;
      try {
        codec::decode(entry.value, decoded);
      } catch (const Error& error) {
        co_return internal_status("failed to decode channel message", error);
      }
      collected.push_back(std::move(decoded));
    }
  }

  ListChannelMessagesResponse response;
  const bool has_more = collected.size() > static_cast<std::size_t>(page);
  // This must come before the reverse: the extra, oldest message is still at the back, and
  // afterwards the cut would hit the newest.
  if (has_more) collected.resize(static_cast<std::size_t>(page));
  std::reverse(collected.begin(), collected.end());
  // The front is now the oldest message of the page. Its id is read before the loop below moves
  // the messages out.
  if (has_more && !collected.empty()) response.set_next_before_message_id(collected.front().id());
  response.set_has_more(has_more);
  for (ChannelMessage& entry : collected) *response.add_messages() = std::move(entry);
  co_return respond(std::move(response));
}

boost::asio::awaitable<StreamAnswer<events::ChannelEvent>> handle_stream_channel_events(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<StreamChannelEventsRequest> request) {
  if (auto refused = check_channel_name(request.message.channel())) {
    co_return std::move(*refused);
  }
  StreamChannelEventsRequest message = take_message(std::move(request));
  const std::string topic = control::topics::channel_events_topic(message.ns(), message.channel());
  std::optional<Error> failure;
  try {
    // Subscribing completes before the answer is returned, so events published after that answer
    // reach the stream.
    control::pubsub::MessageStreamPtr payloads =
        co_await control::pubsub::require_publisher(gateway->publisher).subscribe(topic);
    grpc::CallResponse<grpc::ItemStreamPtr<events::ChannelEvent>> response;
    response.message =
        std::make_unique<ChannelEventStream>(std::move(payloads), message.ns(), message.channel());
    co_return StreamAnswer<events::ChannelEvent>(std::move(response));
  } catch (const Error& error) {
    failure.emplace(error);
  }
  // The try block returns on success, so this line is reached through the catch and `failure` is
  // set.
  co_return internal_status("failed to subscribe", *failure);
}

}  // namespace kovra::gateway::handlers
