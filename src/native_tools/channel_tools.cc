/*
 * Runs a channel reply tool chosen by its exact name: it reads the argument from the JSON, awaits
 * the matching channels call and answers with JSON text. Another name gives nullopt and touches
 * nothing.
 */
#include "native_tools/channel_tools.h"

#include <utility>

#include "channels/replies.h"
#include "native_tools/tool_support.h"

namespace kovra::native_tools {

using nlohmann::json;

// The parameters are taken by value, so they live in the coroutine's frame across its suspensions.
boost::asio::awaitable<std::optional<std::string>> execute_channel_tool(
    control::ControlPlane control_plane, std::string ns, std::string agent, std::string session_id,
    std::string tool_name, json arguments, util::Clock clock) {
  if (tool_name == "channel_publish") {
    // Read before the channels call, so missing content is refused with nothing published.
    std::string content = req_str(arguments, "content");
    const records::ChannelMessage stored = co_await channels::publish_channel_message_from_session(
        std::move(control_plane), std::move(ns), std::move(agent), std::move(session_id),
        std::move(content), std::move(clock));
    co_return output_text(
        json{{"channel", stored.channel()}, {"messageId", stored.id()}, {"published", true}});
  }
  if (tool_name == "channel_skip_reply") {
    // A reason that is absent becomes an empty one, not an error.
    std::string reason = opt_str(arguments, "reason").value_or(std::string());
    co_await channels::skip_channel_reply_from_session(std::move(control_plane), std::move(ns),
                                                       std::move(agent), std::move(session_id),
                                                       std::move(reason), std::move(clock));
    co_return output_text(json{{"published", false}, {"skipped", true}});
  }
  co_return std::nullopt;
}

}  // namespace kovra::native_tools
