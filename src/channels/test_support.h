#pragma once

// What the tests of channel replies share (test executables only): a session that a channel
// message started and the channel it answers, put straight into the in-memory store.

#include <map>
#include <string>
#include <utility>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "kovra/records/records.pb.h"
#include "sessions/session_labels.h"
#include "testing/fake_store.h"

namespace kovra::channels::testing {

using Labels = std::map<std::string, std::string>;

// The labels routing gives a session of the subscription "watch" started by message "m-1" of
// the channel "alerts".
inline Labels routed_labels() {
  return {{std::string(sessions::session_labels::kChannel), "alerts"},
          {std::string(sessions::session_labels::kChannelMessage), "m-1"},
          {std::string(sessions::session_labels::kChannelSubscription), "watch"},
          {std::string(sessions::session_labels::kChannelTrigger), "mention"},
          {std::string(sessions::session_labels::kChannelReplyMode), "tool"}};
}

// The channel "alerts" of "ops" with `status`.
inline void put_channel(kovra::testing::FakeStore& store, std::string status) {
  records::Channel channel;
  channel.set_name("alerts");
  channel.set_ns("ops");
  channel.set_status(std::move(status));
  store.put(control::keys::channel("ops", "alerts"), codec::encode_to_vec(channel));
}

// The session "s-1" of the agent "scout" in "ops" with `labels`.
inline void put_session(kovra::testing::FakeStore& store, const Labels& labels) {
  records::Session session;
  session.set_id("s-1");
  session.set_agent("scout");
  session.set_ns("ops");
  for (const auto& [key, value] : labels) (*session.mutable_labels())[key] = value;
  store.put(control::keys::session("ops", "scout", "s-1"), codec::encode_to_vec(session));
}

}  // namespace kovra::channels::testing
