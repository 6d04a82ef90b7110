#pragma once

// The one way a channel message is stored and announced, shared by PostChannelMessage and the
// agents' channel reply tools, and the announcement of a channel's events.
//
// A message lives at (ns, [("Channel", channel)], "ChannelMessage", id); ids are version 7
// UUIDs, so name order is time order. Every event of a channel goes, as one encoded
// events::ChannelEvent, to the topic channel_events_topic(ns, channel).
//
// Failures after the message is stored (the channel's time stamp, the event) are logged as
// warnings and do not fail the store. No lock is taken: the channel's `updated_at` moves by
// compare-and-swap on the exact stored bytes, so concurrent writers (also in other node
// processes) never lower it.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control/control_plane.h"
#include "control/kv/store.h"
#include "control/pubsub/publisher.h"
#include "kovra/events/events.pb.h"
#include "kovra/records/records.pb.h"
#include "util/time.h"

namespace kovra::channels {

// The values of the message-source label (sessions/session_labels.h): a routed prompt, and an
// agent's public reply.
inline constexpr std::string_view kRoutedSource = "channel";
inline constexpr std::string_view kPublishedSource = "channel.publish";

// Rounds of read and compare-and-swap of update_channel_timestamp.
inline constexpr int kTimestampRounds = 8;

// Stores `message` and announces it. An empty `id` gets a new version 7 id and a `created_at`
// of 0 the time read once from `clock` (microseconds); what is set stays. Then the channel's
// `updated_at` is raised to that time (a failure is the WARN "failed to update channel
// timestamp after channel message persistence") and the kind 1 event goes out carrying the
// message, its source session and agent, and that time (a failure is the WARN "failed to
// publish channel event for created message"). Returns the message as stored; throws only
// the store's error of the write, when nothing else has happened.
boost::asio::awaitable<records::ChannelMessage> persist_channel_message(
    control::ControlPlane control_plane, records::ChannelMessage message,
    util::Clock clock = util::now_micros);

// Raises the `updated_at` of the channel (ns, channel) to `timestamp` unless it is already at
// least that: no record is success without a write; the record's bytes are read, decoded,
// changed and swapped against exactly those bytes, again after a lost race, at most
// kTimestampRounds times ("failed to update channel timestamp after concurrent
// modifications"). Throws the store's and the decoder's errors.
boost::asio::awaitable<void> update_channel_timestamp(control::kv::KeyValueStorePtr store,
                                                      std::string ns, std::string channel,
                                                      std::int64_t timestamp);

// Publishes the encoding of `event` on channel_events_topic(event.ns, event.channel). Throws
// the publisher's error.
boost::asio::awaitable<void> publish_channel_event(control::pubsub::MessagePublisherPtr publisher,
                                                   events::ChannelEvent event);

}  // namespace kovra::channels
