/*
 * Lets a session answer the channel that started it, either with a public message or with an event
 * saying that it gives no reply. Both paths load the session, take the channel from its labels and
 * refuse when the reply mode forbids replies; the posting path also requires an existing channel
 * that is not closed. A post then goes through persist_channel_message, which stores and announces
 * it, while a skip publishes its event directly and stores nothing.
 */
#include "channels/replies.h"

#include <optional>
#include <string_view>
#include <utility>

#include "channels/messages.h"
#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "kovra/events/events.pb.h"
#include "sessions/session_labels.h"
#include "schema/vocabulary.h"
#include "util/error.h"
#include "util/text.h"

namespace kovra::channels {
namespace {

namespace keys = control::keys;

// The value of `key` in `labels`, or nullptr.
const std::string* label(const records::Session& session, std::string_view key) {
  // The pointer refers into the session's own map, so it is valid only while that session lives
  // unchanged. A label with an empty value gives a non-null pointer, which is why linked_channel
  // tests for both cases.
  const auto found = session.labels().find(std::string(key));
  return found == session.labels().end() ? nullptr : &found->second;
}

boost::asio::awaitable<records::Session> load_session(control::kv::KeyValueStore& store,
                                                      std::string ns, std::string agent,
                                                      std::string session_id) {
  std::optional<records::Session> session =
      co_await control::kv::get_msg<records::Session>(store, keys::session(ns, agent, session_id));
  if (!session) throw Error("session not found");
  co_return std::move(*session);
}

// The channel the session is linked to.
std::string linked_channel(const records::Session& session) {
  const std::string* channel = label(session, sessions::session_labels::kChannel);
  if (channel == nullptr || channel->empty()) throw Error("session is not linked to a channel");
  return *channel;
}

// Replies are allowed unless the label is present with exactly the forbidding value: a session
// without the label passes, and so does one whose label is "None".
void require_replies_enabled(const records::Session& session) {
  const std::string* mode = label(session, sessions::session_labels::kChannelReplyMode);
  if (mode != nullptr && *mode == sessions::session_labels::kReplyModeNone) {
    throw Error("channel replies are disabled for this subscription");
  }
}

}  // namespace

boost::asio::awaitable<records::ChannelMessage> publish_channel_message_from_session(
    control::ControlPlane control_plane, std::string ns, std::string agent, std::string session_id,
    std::string content, util::Clock clock) {
  // A view into `content`, which lives in the coroutine's frame across the awaits below. `content`
  // must therefore stay unmodified and unmoved until the text is copied into the message.
  const std::string_view trimmed = util::trim(content);
  if (trimmed.empty()) throw Error("channel.publish content is required");
  const records::Session session = co_await load_session(*control_plane.kv, ns, agent, session_id);
  const std::string channel = linked_channel(session);
  const std::optional<records::Channel> record = co_await control::kv::get_msg<records::Channel>(
      *control_plane.kv, keys::channel(ns, channel));
  if (!record) throw Error("channel not found");
  // The comparison is exact, so a status of "Closed" does not count. It comes before the reply
  // mode, so a session that fails both checks hears about the channel.
  if (record->status() == "closed") throw Error("channel is closed");
  require_replies_enabled(session);

  records::ChannelMessage message;
  message.set_ns(ns);
  message.set_channel(channel);
  message.set_author_kind("agent");
  message.set_author(agent);
  message.set_content(std::string(trimmed));
  message.set_source_agent(agent);
  message.set_source_session_id(session_id);
  auto& labels = *message.mutable_labels();
  labels[std::string(sessions::session_labels::kMessageSource)] = std::string(kPublishedSource);
  for (const std::string_view key : {sessions::session_labels::kChannelMessage,
                                     sessions::session_labels::kChannelSubscription}) {
    // Copied under the same key the session uses. Presence decides, so an empty value is copied
    // too and a missing label adds no entry.
    if (const std::string* value = label(session, key)) labels[std::string(key)] = *value;
  }
  // The id and `created_at` are still unset here, so each call gets a new id and the clock's time.
  co_return co_await persist_channel_message(std::move(control_plane), std::move(message),
                                             std::move(clock));
}

boost::asio::awaitable<void> skip_channel_reply_from_session(control::ControlPlane control_plane,
                                                             std::string ns, std::string agent,
                                                             std::string session_id,
                                                             std::string reason,
                                                             util::Clock clock) {
  const records::Session session = co_await load_session(*control_plane.kv, ns, agent, session_id);
  const std::string channel = linked_channel(session);
  require_replies_enabled(session);

  events::ChannelEvent event;
  event.set_ns(ns);
  event.set_channel(channel);
  event.set_kind(schema::kReplySkipped);
  event.set_session_id(session_id);
  event.set_agent(agent);
  // Without the label the event's subscription stays the empty string.
  if (const std::string* subscription =
          label(session, sessions::session_labels::kChannelSubscription)) {
    event.set_subscription(*subscription);
  }
  event.set_error(std::string(util::trim(reason)));
  event.set_timestamp(clock());
  // The event is the whole effect of a skip, so a publisher error goes to the caller instead of
  // becoming a warning as it does after a stored message.
  co_await publish_channel_event(control_plane.publisher, std::move(event));
}

}  // namespace kovra::channels
