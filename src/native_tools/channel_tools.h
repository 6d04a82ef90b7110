#pragma once

// The channel reply tools of a session that a channel message started: channel_publish posts
// the agent's public reply into that channel, channel_skip_reply announces that it gives none
// (channels/replies.h). They need no capability; which channel they answer comes from the
// session's labels only. Their definitions: register_channel_tools (definitions.h).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "control/control_plane.h"
#include "util/time.h"

namespace kovra::native_tools {

// Runs `tool_name` when it is one of the two channel tools, else nullopt. channel_publish needs
// the string "content" ("'content' is required") and answers {"channel", "messageId",
// "published": true}; channel_skip_reply takes an optional "reason" and answers {"published":
// false, "skipped": true}; both as output_text writes them. Throws the refusals of
// channels/replies.h.
boost::asio::awaitable<std::optional<std::string>> execute_channel_tool(
    control::ControlPlane control_plane, std::string ns, std::string agent, std::string session_id,
    std::string tool_name, nlohmann::json arguments, util::Clock clock = util::now_micros);

}  // namespace kovra::native_tools
