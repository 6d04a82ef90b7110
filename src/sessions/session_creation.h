#pragma once

// How a session comes to be, for every path that opens one (CreateSession, channel routing):
// its agent and namespace are checked, its record written, its creation announced. The paths
// differ only in how they answer a failure, told apart by the errors below.

#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control/kv/store.h"
#include "control/pubsub/publisher.h"
#include "kovra/records/records.pb.h"
#include "util/error.h"
#include "util/time.h"

namespace kovra::sessions {

using Labels = std::map<std::string, std::string>;

// The agent of a session to be created has no record.
class AgentNotFoundError : public Error {
 public:
  explicit AgentNotFoundError(std::string_view agent) : Error("agent '{}' not found", agent) {}
};

// A step of create_session failed: `step()` says which, the messages are the failure's own.
class SessionCreationError : public Error {
 public:
  enum class Step {
    read_agent,      // the agent's record could not be read
    read_namespace,  // the namespace's record could not be read
    write,           // the session's record could not be written: nothing was stored
    announce,        // the announcement failed: the session stays stored
  };

  SessionCreationError(Step step, Error failure) : Error(std::move(failure)), step_(step) {}

  Step step() const noexcept { return step_; }

 private:
  Step step_;
};

// A new session of `agent` in `ns`: a new version 7 id, status "IDLE", created and last active
// at `now`, no labels.
records::Session new_session(std::string ns, std::string agent, util::Micros now);

// Creates a session of `agent` in `ns` with `labels` (new_session at `now`) and announces it on
// "kovra.resource.lifecycle" (control/pubsub/lifecycle.h); gives its record. In order: refuses an
// agent without a record (AgentNotFoundError) and a deleted namespace (NamespaceNotFoundError,
// live_namespace.h), writing nothing either way; writes the record; announces it. A kovra::Error
// of a step, the store's, the decoder's or the publisher's (a missing publisher's too), becomes
// SessionCreationError; anything else, an abort above all, passes unchanged.
boost::asio::awaitable<records::Session> create_session(
    control::kv::KeyValueStorePtr store, control::pubsub::MessagePublisherPtr publisher,
    std::string ns, std::string agent, Labels labels, util::Micros now);

}  // namespace kovra::sessions
