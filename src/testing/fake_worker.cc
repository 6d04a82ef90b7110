/*
 * Answers queued session messages with scripted replies on a background task. The constructor
 * subscribes and spawns the task, which decodes and logs a message, runs the script, stores the
 * reply's message if it has one, publishes the events and then counts the message as answered.
 * Task and owner share one State: its mutex guards the log and the count, while the publisher,
 * store and script are set before the task starts and then left alone.
 */
#include "testing/fake_worker.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/pubsub/topics.h"
#include "schema/vocabulary.h"
#include "testing/async.h"

namespace kovra::testing {

namespace asio = boost::asio;

struct FakeWorker::State {
  control::pubsub::MessagePublisherPtr publisher;
  control::kv::KeyValueStorePtr store;
  Script script;
  mutable std::mutex mutex;
  std::condition_variable answered_changed;
  std::vector<events::SessionMessageEvent> received;
  std::size_t answered = 0;
};

namespace {

events::SessionMessagePartEvent event_of(int kind, std::string message_id) {
  events::SessionMessagePartEvent event;
  event.set_kind(kind);
  event.set_message_id(std::move(message_id));
  return event;
}

// State and stream are taken by value, so the coroutine keeps both alive across its suspensions.
asio::awaitable<void> answer(std::shared_ptr<FakeWorker::State> state,
                             control::pubsub::MessageStreamPtr queued) {
  while (std::optional<std::string> payload = co_await queued->next()) {
    const auto message = codec::decode<events::SessionMessageEvent>(*payload);
    {
      // The lock covers only the push. The script may therefore call received() without a
      // deadlock, and no mutex is held across a co_await, after which another thread might have to
      // unlock it.
      std::lock_guard lock(state->mutex);
      state->received.push_back(message);
    }
    FakeReply reply = state->script(message);
    // The store is dereferenced only here, which is why it may be null when no reply sets
    // `stored`.
    if (reply.stored) {
      co_await control::kv::set_msg(
          *state->store,
          control::keys::session_message(message.ns(), message.agent(), message.session_id(),
                                         reply.stored->id()),
          *reply.stored);
    }
    const std::string topic = control::topics::session_part_topic_for_session(
        message.session_id(), control::topics::kDefaultSessionPartShards);
    // A field the script has set is kept, so an event can name another session, but the topic
    // still follows the queued message.
    for (events::SessionMessagePartEvent& event : reply.events) {
      if (event.session_id().empty()) event.set_session_id(message.session_id());
      if (event.agent().empty()) event.set_agent(message.agent());
      if (event.ns().empty()) event.set_ns(message.ns());
      co_await state->publisher->publish(topic, codec::encode_to_vec(event));
    }
    {
      // Counted after the last publish, so once wait_answered(1) gives true the whole first reply
      // is out.
      std::lock_guard lock(state->mutex);
      ++state->answered;
    }
    state->answered_changed.notify_all();
  }
}

}  // namespace

events::SessionMessagePartEvent part_event(int part_type, std::string content, std::string name,
                                           std::string payload, std::string message_id) {
  events::SessionMessagePartEvent event = event_of(schema::kPartInProgress, std::move(message_id));
  records::SessionMessagePart* part = event.mutable_part();
  part->set_part_type(part_type);
  part->set_content(std::move(content));
  part->set_name(std::move(name));
  part->set_payload_json(std::move(payload));
  return event;
}

events::SessionMessagePartEvent done_event(std::string message_id) {
  return event_of(schema::kReplyDone, std::move(message_id));
}

events::SessionMessagePartEvent error_event(std::string content, std::string message_id) {
  events::SessionMessagePartEvent event = event_of(schema::kReplyError, std::move(message_id));
  event.mutable_part()->set_part_type(schema::kErrorPart);
  event.mutable_part()->set_content(std::move(content));
  return event;
}

FakeWorker::FakeWorker(util::Runtime& runtime, control::pubsub::MessagePublisherPtr publisher,
                       Script script, control::kv::KeyValueStorePtr store)
    : runtime_(runtime), state_(std::make_shared<State>()), tasks_(runtime.loop_executor(0)) {
  state_->publisher = std::move(publisher);
  state_->store = std::move(store);
  state_->script = std::move(script);
  // Subscribing inside the task instead would let a test publish before the subscription exists.
  control::pubsub::MessageStreamPtr queued =
      run_bounded(runtime, state_->publisher->subscribe(control::topics::kSessionDispatchTopic));
  tasks_.spawn(answer(state_, std::move(queued)), "fake-worker");
}

// The task waits on the dispatch stream, which it holds; left parked there when the runtime
// shuts down, neither would ever be destroyed.
FakeWorker::~FakeWorker() {
  // Without the abort, the join would wait on a task parked in next().
  tasks_.abort_all();
  run_bounded(runtime_, tasks_.join());
}

std::vector<events::SessionMessageEvent> FakeWorker::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

bool FakeWorker::wait_answered(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // `count` is a total since construction, not since this call: after two answers,
  // wait_answered(2) returns at once. The condition is tested under the mutex before sleeping, so
  // an earlier answer is not missed.
  return state_->answered_changed.wait_for(lock, limit, [&] { return state_->answered >= count; });
}

}  // namespace kovra::testing
