/*
 * Stores a channel message, then raises the channel's `updated_at`, then publishes the created
 * event, each step awaited before the next begins. The clock is read once, and that one time
 * serves as the message's default, the channel's new time and the event's time. An error of the
 * first write reaches the caller, while errors of the two later steps are logged by
 * warn_on_failure; called directly, those two routines throw.
 */
#include "channels/messages.h"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/pubsub/topics.h"
#include "schema/vocabulary.h"
#include "telemetry/log.h"
#include "util/error.h"
#include "util/outcome.h"
#include "util/task.h"
#include "util/uuid.h"

namespace kovra::channels {
namespace {

namespace keys = control::keys;
using telemetry::field;

constinit telemetry::LogTarget kLog{"kovra::gateway::rpc::channels"};

// Runs `step` and logs what it throws as the WARN `message` for the stored `stored`; an abort
// passes.
boost::asio::awaitable<void> warn_on_failure(boost::asio::awaitable<void> step, const char* message,
                                             const records::ChannelMessage& stored) {
  // A null pointer means the step finished. Otherwise the exception is rethrown just to read it as
  // a std::exception for the log.
  const std::exception_ptr failure = co_await util::outcome_of(std::move(step));
  if (!failure) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    KOVRA_WARN(kLog, message, field("error", error), field("ns", stored.ns()),
               field("channel", stored.channel()), field("message_id", stored.id()));
  }
}

}  // namespace

boost::asio::awaitable<records::ChannelMessage> persist_channel_message(
    control::ControlPlane control_plane, records::ChannelMessage message, util::Clock clock) {
  // The id is part of the key written below, so it has to be settled before the store write.
  if (message.id().empty()) message.set_id(util::new_uuid_v7());
  const std::int64_t now = clock();
  if (message.created_at() == 0) message.set_created_at(now);
  co_await control::kv::set_msg(
      *control_plane.kv, keys::channel_message(message.ns(), message.channel(), message.id()),
      message);

  co_await warn_on_failure(
      update_channel_timestamp(control_plane.kv, message.ns(), message.channel(), now),
      "failed to update channel timestamp after channel message persistence", message);

  events::ChannelEvent event;
  event.set_ns(message.ns());
  event.set_channel(message.channel());
  event.set_kind(schema::kMessageCreated);
  *event.mutable_message() = message;
  event.set_session_id(message.source_session_id());
  event.set_agent(message.source_agent());
  event.set_timestamp(now);
  co_await warn_on_failure(publish_channel_event(control_plane.publisher, std::move(event)),
                           "failed to publish channel event for created message", message);
  co_return message;
}

boost::asio::awaitable<void> update_channel_timestamp(control::kv::KeyValueStorePtr store,
                                                      std::string ns, std::string channel,
                                                      std::int64_t timestamp) {
  const keys::ResourceKey key = keys::channel(ns, channel);
  // With 100 stored and 200 wanted, a rival that writes 150 between read and swap makes the swap
  // fail; the next round reads 150 and writes 200. Had the rival written 250, the next round would
  // return at the comparison.
  for (int round = 0; round < kTimestampRounds; ++round) {
    std::optional<std::string> bytes = co_await store->get(key);
    if (!bytes) co_return;
    records::Channel record = codec::decode<records::Channel>(*bytes);
    if (record.updated_at() >= timestamp) co_return;
    record.set_updated_at(timestamp);
    // The bytes as read are the expected value, since encoding the decoded record again need not
    // reproduce them.
    if (co_await store->compare_and_swap(key, std::move(bytes), codec::encode_to_vec(record))) {
      co_return;
    }
  }
  throw Error("failed to update channel timestamp after concurrent modifications");
}

boost::asio::awaitable<void> publish_channel_event(control::pubsub::MessagePublisherPtr publisher,
                                                   events::ChannelEvent event) {
  control::pubsub::MessagePublisher& broker = control::pubsub::require_publisher(publisher);
  const std::string topic = control::topics::channel_events_topic(event.ns(), event.channel());
  co_await broker.publish(topic, codec::encode_to_vec(event));
}

}  // namespace kovra::channels
