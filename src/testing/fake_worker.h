#pragma once

// A stand-in for the session worker (test executables only): it takes every message queued on
// "kovra.session.dispatch" and answers it with a scripted reply, published as part events on
// the session's part topic, as the worker's sink does. Nothing runs a model and no session lock
// is given back.
//
//   testing::FakeWorker worker(runtime, publisher, [](const events::SessionMessageEvent& sent) {
//     return testing::FakeReply{.events = {text_part("Hello"), done()}};
//   });
//
// Events are published in order, each filled with the queued message's session id, agent and
// namespace where it leaves them empty. A reply with a `stored` message writes it to the store
// (under the session, its id as the key name) before any event is published.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/kv/store.h"
#include "control/pubsub/publisher.h"
#include "kovra/events/events.pb.h"
#include "kovra/records/records.pb.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::testing {

struct FakeReply {
  std::vector<events::SessionMessagePartEvent> events;
  std::optional<records::SessionMessage> stored;
};

// A part event of kind 1 (a generated part), 2 (the reply is complete) or 3 (the turn failed).
events::SessionMessagePartEvent part_event(int part_type, std::string content,
                                           std::string name = "", std::string payload = "",
                                           std::string message_id = "reply-1");
events::SessionMessagePartEvent done_event(std::string message_id = "reply-1");
events::SessionMessagePartEvent error_event(std::string content,
                                            std::string message_id = "reply-1");

class FakeWorker {
 public:
  using Script = std::function<FakeReply(const events::SessionMessageEvent& queued)>;

  // Subscribes to the dispatch topic before it returns (bounded), then answers on a task of
  // its own. `store` may be null when no reply stores a message.
  FakeWorker(util::Runtime& runtime, control::pubsub::MessagePublisherPtr publisher, Script script,
             control::kv::KeyValueStorePtr store = nullptr);
  // Stops answering, and returns once the answering task has ended.
  ~FakeWorker();
  FakeWorker(const FakeWorker&) = delete;
  FakeWorker& operator=(const FakeWorker&) = delete;

  // The messages taken so far, in order.
  std::vector<events::SessionMessageEvent> received() const;
  // Waits (bounded) until `count` messages have been answered; false when they were not.
  bool wait_answered(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));

  struct State;

 private:
  util::Runtime& runtime_;
  std::shared_ptr<State> state_;
  util::TaskGroup tasks_;
};

}  // namespace kovra::testing
