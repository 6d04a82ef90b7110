/*
 * Turns one stored channel message into agent sessions. route_channel_message drives the work:
 * matching_subscriptions picks and sorts the subscriptions, the bound cuts that list,
 * recent_channel_messages loads one shared history, and route_to_subscription then runs for one
 * match at a time. Each step throws on failure, and route_channel_message turns what it throws
 * into a log line or an item's error. A route creates its session before it sends the prompt, so a
 * failed send has to undo the creation through delete_routed_session.
 */
#include "channels/routing.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "channels/messages.h"
#include "channels/triggers.h"
#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "schema/vocabulary.h"
#include "sessions/send_path.h"
#include "sessions/session_creation.h"
#include "sessions/session_labels.h"
#include "telemetry/log.h"
#include "util/error.h"
#include "util/outcome.h"
#include "util/time.h"

namespace kovra::channels {
namespace {

namespace keys = control::keys;
using records::ChannelMessage;
using records::ChannelSubscription;
using telemetry::field;

constinit telemetry::LogTarget kLog{"kovra::gateway::rpc::channels"};

// Both comparisons are exact, so kind "Agent" with the right author still counts as foreign. This
// keeps an agent's own post from opening another session of that agent; a post by a different
// agent does trigger it.
bool is_own_message(const ChannelMessage& message, const ChannelSubscription& subscription) {
  return message.author_kind() == "agent" && message.author() == subscription.agent();
}

// Expects the word from normalize_trigger, not the stored one: a raw " ALL " would match no branch
// and give false.
bool is_triggered(std::string_view trigger, const ChannelMessage& message,
                  const ChannelSubscription& subscription, const std::set<std::string>& requested) {
  if (trigger == "all") return !is_own_message(message, subscription);
  if (trigger == "mention") {
    return !is_own_message(message, subscription) &&
           (contains_mention(message.content(), subscription.agent()) ||
            contains_mention(message.content(), subscription.name()));
  }
  // The only branch that looks at `requested`, so naming an "all" or "mention" subscription
  // changes nothing. It has no own-message check, which lets an agent name a subscription of its
  // own.
  if (trigger == "manual") return requested.contains(subscription.name());
  return false;  // "routed" and "disabled"
}

// Both listings use this prefix, so subscriptions and messages are found only when stored directly
// under the channel with the matching kind.
keys::ResourceList channel_children(const ChannelMessage& message, std::string_view kind) {
  return keys::direct_child_prefix(message.ns(), {{keys::kChannel, message.channel()}}, kind);
}

}  // namespace

// The parameters are taken by value because a coroutine keeps its own copies across suspensions;
// references to a caller's temporaries could dangle after the first co_await.
boost::asio::awaitable<std::vector<gateway::RoutedChannelSession>> route_channel_message(
    control::ControlPlane control_plane, ChannelMessage message,
    std::vector<std::string> subscription_names, std::size_t max_routed,
    std::int64_t timeout_seconds) {
  // outcome_of holds a thrown error as a value. Building the set drops names that the post lists
  // twice.
  util::Outcome<std::vector<ChannelSubscription>> matched =
      co_await util::outcome_of(matching_subscriptions(
          control_plane.kv, message,
          std::set<std::string>(subscription_names.begin(), subscription_names.end())));
  // The caller gets the same empty list as for a message without matches; only the log tells the
  // two apart.
  if (matched.failure()) {
    KOVRA_ERROR(kLog, "failed to match channel subscriptions", field("error", matched.failure()),
                field("ns", message.ns()), field("channel", message.channel()),
                field("message_id", message.id()));
    co_return std::vector<gateway::RoutedChannelSession>();
  }
  std::vector<ChannelSubscription> matches = std::move(matched).value();
  if (matches.empty()) co_return std::vector<gateway::RoutedChannelSession>();
  std::vector<ChannelSubscription> skipped;
  // With 5 matches and a bound of 2, elements 2 to 4 move to `skipped` and 0 to 1 stay. The move
  // has to come before resize, which destroys the tail.
  if (matches.size() > max_routed) {
    KOVRA_WARN(kLog, "channel message matched more subscriptions than a post routes",
               field("matched", matches.size()), field("routed", max_routed),
               field("ns", message.ns()), field("channel", message.channel()),
               field("message_id", message.id()));
    skipped.assign(std::make_move_iterator(matches.begin() + max_routed),
                   std::make_move_iterator(matches.end()));
    matches.resize(max_routed);
  }

  // Only matches that will be routed count, so a skipped subscription never enlarges the read.
  // Windows of 5 and 30 load 30 messages, and each prompt is later cut to its own window.
  std::size_t window = 0;
  for (const ChannelSubscription& match : matches) window = std::max(window, context_window(match));
  util::Outcome<std::vector<ChannelMessage>> recent =
      co_await util::outcome_of(recent_channel_messages(control_plane.kv, message, window));
  if (recent.failure()) {
    KOVRA_WARN(kLog, "failed to load recent channel context; proceeding with empty context",
               field("error", recent.failure()), field("ns", message.ns()),
               field("channel", message.channel()), field("message_id", message.id()));
  }
  // A failed read becomes an empty list here, so the routes below need no separate case for it.
  const std::vector<ChannelMessage> context = std::move(recent).value_or({});

  std::vector<gateway::RoutedChannelSession> items;
  items.reserve(matches.size() + skipped.size());
  for (ChannelSubscription& match : matches) {
    // The reference stays valid over the co_await below, since nothing is appended until the next
    // iteration.
    gateway::RoutedChannelSession& item = items.emplace_back();
    // Name and agent are copied before `match` is moved into the route, and so are present in
    // failed items too.
    item.set_subscription(match.name());
    item.set_agent(match.agent());
    util::Outcome<std::string> routed = co_await util::outcome_of(
        route_to_subscription(control_plane, message, context, std::move(match), timeout_seconds));
    // Exactly one of error and session id is set for each attempt.
    if (routed.failure()) {
      item.set_error(util::what_of(routed.failure()));
    } else {
      item.set_session_id(std::move(routed).value());
    }
  }
  // `skipped` is the tail of the sorted list, so appending it keeps the items in name order.
  for (const ChannelSubscription& match : skipped) {
    gateway::RoutedChannelSession& item = items.emplace_back();
    item.set_subscription(match.name());
    item.set_agent(match.agent());
    item.set_error(fmt::format(kNotRoutedPastTheBound, max_routed));
  }
  co_return items;
}

boost::asio::awaitable<std::vector<ChannelSubscription>> matching_subscriptions(
    control::kv::KeyValueStorePtr store, ChannelMessage message, std::set<std::string> requested) {
  const std::vector<control::kv::Entry> entries =
      co_await store->list_entries(channel_children(message, keys::kChannelSubscription));
  std::vector<ChannelSubscription> matches;
  for (const control::kv::Entry& entry : entries) {
    ChannelSubscription subscription;
    try {
      codec::decode(entry.value, subscription);
    } catch (const Error& error) {
      KOVRA_WARN(kLog, "failed to decode channel subscription; skipping", field("error", error),
                 field("ns", message.ns()), field("channel", message.channel()),
                 field("message_id", message.id()));
      continue;
    }
    // Checked before the trigger is normalised, so a disabled record with an unknown word is
    // dropped without a warning.
    if (!subscription.enabled()) continue;
    std::string trigger;
    // The normalised word stays local: the record keeps its stored spelling, which later goes into
    // the session label.
    try {
      trigger = normalize_trigger(subscription.trigger());
    } catch (const Error& error) {
      KOVRA_WARN(kLog, "failed to normalize channel subscription trigger; skipping",
                 field("error", error.message()), field("ns", message.ns()),
                 field("channel", message.channel()), field("subscription", subscription.name()));
      continue;
    }
    if (is_triggered(trigger, message, subscription, requested)) {
      matches.push_back(std::move(subscription));
    }
  }
  // The order decides who gets a session when the bound cuts the list. Bytes are compared, so
  // "a10" comes before "a2" and "B" before "a".
  std::stable_sort(matches.begin(), matches.end(),
                   [](const ChannelSubscription& a, const ChannelSubscription& b) {
                     return a.name() < b.name();
                   });
  co_return matches;
}

boost::asio::awaitable<std::vector<ChannelMessage>> recent_channel_messages(
    control::kv::KeyValueStorePtr store, ChannelMessage message, std::size_t count) {
  const std::vector<control::kv::Entry> entries = co_await store->list_entries_page(
      channel_children(message, keys::kChannelMessage), std::nullopt, count);
  std::vector<ChannelMessage> recent;
  recent.reserve(entries.size());
  for (const control::kv::Entry& entry : entries) {
    // Unlike a bad subscription, a bad message is not skipped: the throw leaves every route of the
    // post without context.
    recent.push_back(codec::decode<ChannelMessage>(entry.value));
  }
  // The page is chosen by the store's key order, not by time, so it is sorted here; the id settles
  // equal times.
  std::sort(recent.begin(), recent.end(), [](const ChannelMessage& a, const ChannelMessage& b) {
    if (a.created_at() != b.created_at()) return a.created_at() < b.created_at();
    return a.id() < b.id();
  });
  co_return recent;
}

boost::asio::awaitable<std::string> route_to_subscription(control::ControlPlane control_plane,
                                                          ChannelMessage message,
                                                          std::vector<ChannelMessage> context,
                                                          ChannelSubscription subscription,
                                                          std::int64_t timeout_seconds) {
  // Trigger and reply mode are labelled as stored, for example " All" rather than "all".
  sessions::Labels labels{
      {std::string(sessions::session_labels::kChannel), message.channel()},
      {std::string(sessions::session_labels::kChannelMessage), message.id()},
      {std::string(sessions::session_labels::kChannelSubscription), subscription.name()},
      {std::string(sessions::session_labels::kChannelTrigger), subscription.trigger()},
      {std::string(sessions::session_labels::kChannelReplyMode), subscription.reply_mode()},
  };
  // A throw here leaves directly, without the clean-up below, which needs the id this call
  // returns.
  const std::string session_id =
      (co_await sessions::create_session(control_plane.kv, control_plane.publisher, message.ns(),
                                         subscription.agent(), labels, util::now_micros()))
          .id();
  KOVRA_INFO(kLog, "Created session for scheduled dispatch", field("namespace", message.ns()),
             field("agent", subscription.agent()), field("session_id", session_id));
  // Added only after the session was created, so the message carries this label and the session
  // does not.
  labels.emplace(std::string(sessions::session_labels::kMessageSource), std::string(kRoutedSource));
  std::string prompt =
      format_channel_prompt(message, subscription, context, context_window(subscription));

  // The result is null on success. Holding the error as a value also allows the awaited clean-up,
  // because co_await is not permitted inside a catch handler.
  if (const std::exception_ptr send_failure = co_await util::outcome_of(sessions::send_message(
          control_plane.kv, control_plane.publisher, message.ns(), subscription.agent(), session_id,
          std::move(prompt), std::move(labels), util::now_micros(), timeout_seconds,
          control_plane.node_id))) {
    // Captured as well, so that a clean-up error cannot replace the send error rethrown below.
    if (const std::exception_ptr cleanup_failure = co_await util::outcome_of(delete_routed_session(
            control_plane.kv, message.ns(), subscription.agent(), session_id))) {
      KOVRA_WARN(kLog, "failed to clean up routed channel session after scheduling error",
                 field("error", cleanup_failure), field("ns", message.ns()),
                 field("agent", subscription.agent()), field("session_id", session_id));
    }
    std::rethrow_exception(send_failure);
  }

  events::ChannelEvent event;
  event.set_ns(message.ns());
  event.set_channel(message.channel());
  event.set_kind(schema::kMessageRouted);
  event.set_session_id(session_id);
  event.set_agent(subscription.agent());
  event.set_subscription(subscription.name());
  event.set_timestamp(util::now_micros());
  // The prompt has been sent by now, so a throw would report a running route as failed and lose
  // its session id.
  if (const std::exception_ptr publish_failure = co_await util::outcome_of(
          publish_channel_event(control_plane.publisher, std::move(event)))) {
    KOVRA_WARN(kLog, "failed to publish channel event for routed session",
               field("error", publish_failure), field("ns", message.ns()),
               field("channel", message.channel()), field("session_id", session_id),
               field("agent", subscription.agent()), field("subscription", subscription.name()));
  }
  co_return session_id;
}

// Children go first: if the sweep throws, the session record is still there above whatever
// remains.
boost::asio::awaitable<void> delete_routed_session(control::kv::KeyValueStorePtr store,
                                                   std::string ns, std::string agent,
                                                   std::string session_id) {
  co_await control::kv::delete_descendants(store, keys::session_parent(ns, agent, session_id));
  co_await store->remove(keys::session(ns, agent, session_id));
}

}  // namespace kovra::channels
