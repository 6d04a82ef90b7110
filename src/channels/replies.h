#pragma once

// The public replies of a session that a channel message started. The channel, the triggering
// message and the subscription come from the session's labels (sessions/session_labels.h), never
// from the caller, so a session answers only the channel that started it. Neither routine takes a
// lock or marks the session: every call posts (or announces) once more.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/control_plane.h"
#include "kovra/records/records.pb.h"
#include "util/time.h"

namespace kovra::channels {

// Posts `content` (trimmed) into the session's channel as the agent: author kind "agent",
// author and source agent `agent`, source session `session_id`, the message-source label
// "channel.publish" plus the session's channel-message and channel-subscription labels when
// it has them; stored and announced by persist_channel_message. Throws, checked in this order:
// "channel.publish content is required", "session not found", "session is not linked to a
// channel" (no channel label, or an empty one), "channel not found", "channel is closed",
// "channel replies are disabled for this subscription" (reply mode "none"); and the store's,
// decoder's errors. Nothing is written before every check passed.
boost::asio::awaitable<records::ChannelMessage> publish_channel_message_from_session(
    control::ControlPlane control_plane, std::string ns, std::string agent, std::string session_id,
    std::string content, util::Clock clock = util::now_micros);

// Announces the kind 3 event for the session's channel: the session, the agent, the
// subscription label's value (or empty), `reason` (trimmed) as the event's `error`, now as its
// time. Throws "session not found", "session is not linked to a channel", "channel replies are
// disabled for this subscription", or the store's, decoder's and publisher's errors. Reads no
// channel record: a deleted or closed channel still takes the announcement.
boost::asio::awaitable<void> skip_channel_reply_from_session(control::ControlPlane control_plane,
                                                             std::string ns, std::string agent,
                                                             std::string session_id,
                                                             std::string reason,
                                                             util::Clock clock = util::now_micros);

}  // namespace kovra::channels
