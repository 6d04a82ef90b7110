/*
 * Turns the callbacks of one agent turn into a stored reply and a stream of part events for
 * watchers. Text collects in two places: the reply text, which is stored, and a token buffer,
 * which is published in batches; reasoning has its own buffer, and each batch of it is both
 * recorded and published. Tool calls, tool results and usage first flush what must come before
 * them, so the recorded parts keep their order. Provisional copies of the reply are written in the
 * background while text streams, and the end of the turn waits for them before it stores the final
 * message. One mutex guards the shared buffers, parts and counters, and is released before
 * anything is awaited.
 */
#include "worker/sink.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "control/pubsub/topics.h"
#include "core/context_budget/context_budget.h"
#include "kovra/events/events.pb.h"
#include "schema/vocabulary.h"
#include "telemetry/log.h"
#include "util/async.h"
#include "util/env.h"
#include "util/outcome.h"
#include "util/task.h"
#include "util/utf8.h"
#include "worker/reply_store.h"

namespace kovra::worker {

namespace {

constinit telemetry::LogTarget kLog{"kovra::worker::sink"};

using telemetry::field;

// Compact JSON with the keys in ascending byte order (nlohmann's object is a sorted map); "{}"
// when it cannot be serialised (text that is not UTF-8).
std::string compact_json(const nlohmann::json& value) {
  // The dump throws on a string that is not valid UTF-8. Catching it here lets the caller still
  // record and publish its part, with "{}" as the whole payload.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

// ChatUsage's JSON form keeps its declared field order.
std::string usage_json(const llm::ChatUsage& usage) {
  return fmt::format(
      R"({{"input_tokens":{},"output_tokens":{},"reasoning_tokens":{},"total_tokens":{}}})",
      usage.input_tokens, usage.output_tokens, usage.reasoning_tokens, usage.total_tokens);
}

// Tells the turn that its session is gone (once is enough; later calls change nothing).
void note_session_gone(const std::optional<util::CancellationToken>& session_gone,
                       std::string_view session) {
  // The check keeps the log line to one, since both partial and final writes can report the same
  // deleted session.
  if (session_gone && !session_gone->is_cancelled()) {
    KOVRA_INFO(kLog, "Session was deleted during its turn; the turn stops and stores nothing more",
               field("session", session));
    session_gone->cancel();
  }
}

// One partial write; gives up at once when another write of the sink holds the lock.
boost::asio::awaitable<void> persist_partial_message(
    std::shared_ptr<ReplyStore> replies, records::SessionMessage message, std::string ns,
    std::string agent, std::string session, std::optional<util::CancellationToken> session_gone) {
  telemetry::Span span(kLog, "PubSubSessionSink.persist_partial_message",
                       {field("namespace", ns), field("agent", agent), field("session", session)});
  // The closure is a named local because the coroutine reaches its captures through it until it
  // ends; a temporary closure could be gone after the first suspension.
  auto write = [&]() -> boost::asio::awaitable<void> {
    const auto outcome = co_await replies->try_write(codec::encode_to_vec(message));
    if (outcome == ReplyStore::Outcome::kSessionGone) note_session_gone(session_gone, session);
  };
  // A failed partial write is only logged. The reply is written again later, in full, so the turn
  // goes on.
  if (const std::exception_ptr failure = co_await util::outcome_of(write())) {
    KOVRA_ERROR(kLog, fmt::format("Failed to persist partial message: {}", util::what_of(failure)));
  }
}

}  // namespace

// A missing, unreadable or zero value gives the default, so batching can't be switched off with 0.
// For example, "250" gives 250 ms and "0" gives the default.
std::chrono::milliseconds parse_token_publish_interval(std::optional<std::string_view> value) {
  if (!value) return kDefaultTokenBatchInterval;
  const auto parsed = util::env::parse_integer<std::uint64_t>(*value);
  if (!parsed || *parsed == 0) return kDefaultTokenBatchInterval;
  // Beyond the steady clock's reach batching is off in effect anyway. The interval is compared
  // with steady clock durations, so a longer one would overflow when converted to them.
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::duration::max())
                                     .count());
  // The upper bound is applied while the value is still unsigned, so the cast to the signed count
  // can't turn a huge setting into a negative interval.
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::min(*parsed, kMax)));
}

std::chrono::milliseconds token_publish_interval() {
  // The local owns the text that the view passed on points to, so it has to live until parsing is
  // done.
  const auto value = util::env::var(kTokenBatchVariable);
  return parse_token_publish_interval(value ? std::optional<std::string_view>(*value)
                                            : std::nullopt);
}

// Output within the limit comes back unchanged. Longer output is cut, and a note with the kept and
// the full size is added after it, so the result can be longer than the limit by the length of
// that note. With a limit of 0 only the note can remain.
std::string cut_tool_output(std::string_view output, std::size_t max_bytes) {
  if (output.size() <= max_bytes) return std::string(output);
  const std::string_view kept = util::utf8_prefix(output, max_bytes);
  return fmt::format("{}\n[tool output cut: {} bytes of {}]", kept, kept.size(), output.size());
}

// Members are initialised in the order the class declares them, not in the order listed here. The
// topic reads the session id member, the start time reads the clocks, and the fallback reply store
// reads the store, the key and the writes, so each of these must be declared before its reader.
// The parameters can't be used in their place, as they have been moved from. The three time marks
// begin at the start time, so the first partial write and the first batches wait for their full
// spacing too.
PubSubSessionSink::PubSubSessionSink(control::kv::KeyValueStorePtr kv,
                                     control::pubsub::MessagePublisherPtr publisher, std::string ns,
                                     std::string session_id, std::string agent,
                                     std::string message_id, control::keys::ResourceKey reply_key,
                                     SinkClocks clocks, SinkWrites writes, SinkSettings settings)
    : kv_(std::move(kv)),
      publisher_(std::move(publisher)),
      ns_(std::move(ns)),
      session_id_(std::move(session_id)),
      agent_(std::move(agent)),
      message_id_(std::move(message_id)),
      reply_key_(std::move(reply_key)),
      part_topic_(control::topics::session_part_topic_for_session(session_id_,
                                                                  settings.session_part_shards)),
      clocks_(std::move(clocks)),
      settings_(std::move(settings)),
      started_at_(clocks_.steady()),
      writes_(std::move(writes)),
      replies_(writes_.replies ? writes_.replies
                               : std::make_shared<ReplyStore>(kv_, reply_key_, std::nullopt)),
      last_partial_write_(started_at_),
      last_token_flush_(started_at_),
      last_reasoning_flush_(started_at_) {}

PubSubSessionSink::~PubSubSessionSink() {
  // Only a turn cut short leaves partial writes running (its end waits for them): each holds
  // what it uses, and is aborted and given up here, where nothing can wait for it.
  for (const util::Task& task : partial_writes_) {
    task.abort();
    task.detach();
  }
}

// The caller must hold the mutex, as for the other methods with this suffix. Counting up before
// formatting makes the first id "000001", which leaves "000000" free for the provisional text
// part. The zero padding makes ids sort as text in the order they were made, up to 999999.
std::string PubSubSessionSink::next_part_id_locked() {
  return fmt::format("{:06}", ++part_counter_);
}

records::SessionMessagePart PubSubSessionSink::make_part(std::string id, std::int32_t part_type,
                                                         std::string content) const {
  records::SessionMessagePart part;
  part.set_id(std::move(id));
  part.set_part_type(part_type);
  part.set_content(std::move(content));
  part.set_created_at(clocks_.utc());
  return part;
}

// The caller holds the mutex, so the id is taken and the part appended in one step, and the ids
// follow the order of the list.
void PubSubSessionSink::record_part_locked(std::int32_t part_type, std::string name,
                                           std::string content, std::string payload_json) {
  records::SessionMessagePart part =
      make_part(next_part_id_locked(), part_type, std::move(content));
  part.set_name(std::move(name));
  part.set_payload_json(std::move(payload_json));
  *parts_.Add() = std::move(part);
}

void PubSubSessionSink::record_part(std::int32_t part_type, std::string name, std::string content,
                                    std::string payload_json) {
  std::lock_guard lock(mutex_);
  record_part_locked(part_type, std::move(name), std::move(content), std::move(payload_json));
}

// Moves the streamed text that no part holds yet into a part of its own. The durable length marks
// how much of the reply text is already in recorded parts: with "One. Two." and a mark of 4, the
// new part is " Two." and the mark becomes 9. When nothing new has streamed, no empty part is
// made.
void PubSubSessionSink::record_accumulated_text_part() {
  std::lock_guard lock(mutex_);
  if (durable_text_len_ >= reply_text_.size()) return;
  std::string text = reply_text_.substr(durable_text_len_);
  durable_text_len_ = reply_text_.size();
  record_part_locked(schema::kTextPart, {}, std::move(text), {});
}

// Every write of the reply, partial or final, goes through here and carries the same message id,
// so they are all versions of one message. The creation time is taken anew at each call.
records::SessionMessage PubSubSessionSink::reply_message(
    google::protobuf::RepeatedPtrField<records::SessionMessagePart> parts) const {
  records::SessionMessage message;
  message.set_id(message_id_);
  message.set_role(schema::kRoleAssistant);
  message.set_created_at(clocks_.utc());
  *message.mutable_parts() = std::move(parts);
  return message;
}

boost::asio::awaitable<void> PubSubSessionSink::publish_event(std::int32_t kind,
                                                              std::int32_t part_type,
                                                              std::string content, std::string name,
                                                              std::string payload_json) {
  events::SessionMessagePartEvent event;
  event.set_session_id(session_id_);
  event.set_kind(kind);
  records::SessionMessagePart* part = event.mutable_part();
  *part = make_part({}, part_type, std::move(content));
  part->set_name(std::move(name));
  part->set_payload_json(std::move(payload_json));
  event.set_timestamp(clocks_.utc());
  event.set_agent(agent_);
  event.set_ns(ns_);
  event.set_message_id(message_id_);
  const std::string bytes = codec::encode_to_vec(event);

  telemetry::Span span(
      kLog, "PubSubSessionSink.publish_event",
      {field("namespace", ns_), field("agent", agent_), field("session", session_id_),
       field("kind", kind), field("part_type", part_type), field("payload_bytes", bytes.size())});
  // The cancellation state is read before the publish so that the handler can tell an aborted
  // turn, which must keep unwinding, from a publisher error, which is dropped.
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  try {
    co_await publisher_->publish(part_topic_, bytes);
  } catch (const std::exception& error) {
    // Watchers lose this part; the stored reply does not depend on it.
    if (util::is_aborted(error, cancellation)) throw;
  }
}

// Publishes the waiting text as one event. It records no part, because the same text is also in
// the reply text and is stored from there.
boost::asio::awaitable<void> PubSubSessionSink::flush_token_event_buffer() {
  std::string batch;
  {
    std::lock_guard lock(mutex_);
    if (token_buffer_.empty()) co_return;
    // The buffer is emptied and the flush time moved on under one lock, before the publish. Tokens
    // that arrive while the publish is under way then start a new batch, and no text goes out
    // twice.
    batch.swap(token_buffer_);
    last_token_flush_ = clocks_.steady();
    ++counters_.published_token_batches;
    counters_.published_token_chars += batch.size();
  }
  co_await publish_event(schema::kPartInProgress, schema::kTextPart, std::move(batch), {}, {});
}

// Unlike the token flush, this also records the batch as a part, since reasoning is kept nowhere
// else. A long stretch of reasoning is therefore stored as several parts, one for each flush.
boost::asio::awaitable<void> PubSubSessionSink::flush_reasoning_part_and_event() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (reasoning_buffer_.empty()) co_return;
    text.swap(reasoning_buffer_);
    last_reasoning_flush_ = clocks_.steady();
    record_part_locked(schema::kReasoningPart, {}, text, {});
  }
  co_await publish_event(schema::kPartInProgress, schema::kReasoningPart, std::move(text), {}, {});
}

boost::asio::awaitable<void> PubSubSessionSink::start_partial_write(
    records::SessionMessage message) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The group needs the executor, which is known only inside a running coroutine, so it is made at
  // the first partial write.
  if (!partial_write_group_) partial_write_group_ = std::make_unique<util::TaskGroup>(executor);
  // The task gets its own copies of the ids and a share of the reply store instead of a pointer to
  // the sink, because it may still be running when the sink is destroyed.
  util::Task task =
      partial_write_group_->spawn(persist_partial_message(replies_, std::move(message), ns_, agent_,
                                                          session_id_, writes_.session_gone),
                                  "PubSubSessionSink.persist_partial_message");
  std::lock_guard lock(mutex_);
  // Finished tasks are dropped at each new write, so a long turn doesn't pile them up.
  std::erase_if(partial_writes_, [](const util::Task& t) { return t.done(); });
  partial_writes_.push_back(std::move(task));
}

boost::asio::awaitable<void> PubSubSessionSink::wait_for_partial_flushes() {
  std::vector<util::Task> tasks;
  {
    std::lock_guard lock(mutex_);
    // The list is taken out under the lock and joined without it, as a join can suspend for as
    // long as a write takes.
    tasks.swap(partial_writes_);
  }
  for (const util::Task& task : tasks) {
    if (const std::exception_ptr outcome = co_await task.join()) {
      KOVRA_DEBUG(kLog, "Partial message persistence task did not complete",
                  field("error", outcome));
    }
  }
}

// Stores a finished reply and, unlike a partial write, tries again on failure. It doesn't throw
// when the write fails: the error is logged and the encoded bytes are kept, so that the caller can
// still fetch them through unsaved_reply. The message is encoded once, so each attempt writes the
// same bytes.
boost::asio::awaitable<void> PubSubSessionSink::persist(records::SessionMessage message,
                                                        std::string_view span_name,
                                                        std::string_view failure_text) {
  telemetry::Span span(
      kLog, span_name,
      {field("namespace", ns_), field("agent", agent_), field("session", session_id_)});
  const std::string bytes = codec::encode_to_vec(message);
  auto write = [&]() -> boost::asio::awaitable<void> {
    const ReplyStore::Outcome outcome = co_await util::retry(
        writes_.retry, writes_.give_up, [&] { return replies_->write(bytes); },
        [&](std::uint32_t attempt, const std::exception& error) {
          KOVRA_WARN(kLog, fmt::format("{}, trying again: {}", failure_text, error.what()),
                     field("session", session_id_), field("attempt", attempt));
        });
    // A deleted session counts as an outcome and not as a failure, so it cancels the turn's token
    // and leaves no unsaved reply behind.
    if (outcome == ReplyStore::Outcome::kSessionGone) {
      note_session_gone(writes_.session_gone, session_id_);
    }
  };
  const std::exception_ptr failure = co_await util::outcome_of(write());
  {
    std::lock_guard lock(mutex_);
    unsaved_reply_.reset();
    if (failure) unsaved_reply_ = bytes;
  }
  if (failure) KOVRA_ERROR(kLog, fmt::format("{}: {}", failure_text, util::what_of(failure)));
}

std::optional<std::string> PubSubSessionSink::unsaved_reply() const {
  std::lock_guard lock(mutex_);
  return unsaved_reply_;
}

// Adds the text to both the reply and the token buffer, then decides under the lock what is due
// and does it after the lock is released. Partial writes and token batches run on separate timers.
boost::asio::awaitable<void> PubSubSessionSink::on_token(std::string text) {
  std::optional<records::SessionMessage> partial;
  bool flush = false;
  {
    std::lock_guard lock(mutex_);
    ++counters_.input_token_chunks;
    counters_.input_token_chars += text.size();
    reply_text_ += text;
    token_buffer_ += text;
    const SteadyTime now = clocks_.steady();
    if (!text_since_) text_since_ = now;
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_partial_write_) >
        kPartialWriteSpacing) {
      // The mark moves when the write is decided on, not when it ends, so a slow store doesn't
      // bring the next one forward.
      last_partial_write_ = now;
      // The reply text is copied only here, for the provisional part.
      auto parts = parts_;
      // The provisional part goes into the copy only and the durable length stays put, so the next
      // partial message carries this text again, together with what has streamed since.
      if (durable_text_len_ < reply_text_.size()) {
        *parts.Add() =
            make_part("000000", schema::kTextPart, reply_text_.substr(durable_text_len_));
      }
      partial = reply_message(std::move(parts));
    }
    // Once settle has been called, it alone flushes on time, and this stays false.
    flush = !settled_by_caller_ && now - last_token_flush_ >= settings_.token_interval;
  }
  if (partial) co_await start_partial_write(std::move(*partial));
  if (flush) co_await flush_token_event_buffer();
}

// Flushes what is due and returns how long the caller may hold its next read, zero meaning not at
// all. The first call hands timed flushing over to the caller for good, so it has to keep calling
// while text streams. With an interval of 100 ms, text streaming since 800, a last flush at 1000
// and tokens waiting at 1030, the batch is due at 1100 and the result is 70 ms.
boost::asio::awaitable<std::chrono::milliseconds> PubSubSessionSink::settle() {
  bool flush_tokens = false;
  bool flush_reasoning = false;
  {
    std::lock_guard lock(mutex_);
    settled_by_caller_ = true;
    const SteadyTime now = clocks_.steady();
    flush_tokens = !token_buffer_.empty() && now - last_token_flush_ >= settings_.token_interval;
    flush_reasoning =
        !reasoning_buffer_.empty() && now - last_reasoning_flush_ >= settings_.token_interval;
  }
  if (flush_tokens) co_await flush_token_event_buffer();
  if (flush_reasoning) co_await flush_reasoning_part_and_event();
  // The lock is taken again because the flushes above ran without it, and the buffers and times
  // may have changed meanwhile.
  std::lock_guard lock(mutex_);
  // Reads are held only once text has streamed for a whole interval since the last tool call,
  // tool result or usage report: a reply that comes all at once, or ends within an interval, is
  // read as fast as it comes.
  if (!text_since_ || clocks_.steady() - *text_since_ < settings_.token_interval) {
    co_return std::chrono::milliseconds{};
  }
  // Held: text or reasoning that waits for its batch, or one that has just gone out (more of
  // it would wait for the next). Otherwise nothing streams, and what comes may go out at once.
  SteadyTime due = SteadyTime::max();
  if (flush_tokens || !token_buffer_.empty()) {
    due = std::min(due, last_token_flush_ + settings_.token_interval);
  }
  if (flush_reasoning || !reasoning_buffer_.empty()) {
    due = std::min(due, last_reasoning_flush_ + settings_.token_interval);
  }
  if (due == SteadyTime::max()) co_return std::chrono::milliseconds{};
  // Rounded up, so that a wait that long ends past it.
  co_return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(due - clocks_.steady()),
                       std::chrono::milliseconds::zero(), settings_.token_interval);
}

// Reasoning stays out of partial messages until it is flushed, because only then does it become a
// recorded part.
boost::asio::awaitable<void> PubSubSessionSink::on_reasoning(std::string text) {
  bool flush = false;
  {
    std::lock_guard lock(mutex_);
    ++counters_.reasoning_chunks;
    counters_.reasoning_chars += text.size();
    reasoning_buffer_ += text;
    if (!text_since_) text_since_ = clocks_.steady();
    flush =
        !settled_by_caller_ && clocks_.steady() - last_reasoning_flush_ >= settings_.token_interval;
  }
  if (flush) co_await flush_reasoning_part_and_event();
}

// The order of the steps sets the order of the stored parts: the text so far, then the reasoning
// still waiting, then the call. Recording the text here also closes that text part, so what
// streams after the call starts a new one.
boost::asio::awaitable<void> PubSubSessionSink::on_tool_call(std::string call_id,
                                                             std::string tool_name,
                                                             nlohmann::json arguments) {
  {
    std::lock_guard lock(mutex_);
    ++counters_.tool_calls;
    text_since_.reset();
  }
  co_await flush_token_event_buffer();
  record_accumulated_text_part();
  co_await flush_reasoning_part_and_event();
  const std::string payload =
      compact_json(nlohmann::json{{"input", std::move(arguments)}, {"tool_call_id", call_id}});
  record_part(schema::kToolCallPart, tool_name, "Tool call", payload);
  co_await publish_event(schema::kPartInProgress, schema::kToolCallPart, "Tool call",
                         std::move(tool_name), payload);
}

boost::asio::awaitable<void> PubSubSessionSink::on_tool_result(std::string call_id,
                                                               std::string tool_name,
                                                               std::string output) {
  {
    std::lock_guard lock(mutex_);
    ++counters_.tool_results;
    text_since_.reset();
  }
  co_await flush_reasoning_part_and_event();
  // The preview is made from the full output, before the cut below shortens it.
  std::string preview = core::context_budget::tool_result_preview(output, settings_.context_budget);
  std::size_t keep = settings_.max_tool_output_bytes;
  {
    std::lock_guard lock(mutex_);
    // Two limits apply, one for each output and one for the whole reply. With limits of 100 and
    // 250 and 200 bytes already counted, an output of 80 may keep 50, which brings the count to
    // 250, and the next output may keep nothing. No more than the remainder is ever added, so the
    // subtraction can't go below zero. The note about the cut isn't counted.
    keep = std::min(keep, settings_.max_reply_tool_output_bytes - tool_output_kept_);
    tool_output_kept_ += std::min(keep, output.size());
  }
  output = cut_tool_output(output, keep);
  record_part(schema::kToolResultPart, tool_name, preview,
              compact_json(nlohmann::json{
                  {"output", output}, {"output_preview", preview}, {"tool_call_id", call_id}}));
  // The event carries the cut output as its content and leaves the preview out, while the stored
  // part has the preview as its content and both in its payload.
  std::string payload =
      compact_json(nlohmann::json{{"output", output}, {"tool_call_id", std::move(call_id)}});
  co_await publish_event(schema::kPartInProgress, schema::kToolResultPart, std::move(output),
                         std::move(tool_name), std::move(payload));
}

// Waiting reasoning is flushed first so that it is stored ahead of the usage part. Waiting text is
// left in its buffer, as a usage report doesn't end a text part.
boost::asio::awaitable<void> PubSubSessionSink::on_usage(llm::ChatUsage usage) {
  {
    std::lock_guard lock(mutex_);
    ++counters_.usage_events;
    text_since_.reset();
  }
  co_await flush_reasoning_part_and_event();
  std::string payload = usage_json(usage);
  record_part(schema::kUsagePart, {}, {}, payload);
  co_await publish_event(schema::kPartInProgress, schema::kUsagePart, {}, {}, std::move(payload));
}

boost::asio::awaitable<void> PubSubSessionSink::on_done(std::string final_text) {
  co_await flush_token_event_buffer();
  co_await flush_reasoning_part_and_event();
  // Partial writes must be over before the final one starts, or an older, shorter version of the
  // reply could be written after it.
  co_await wait_for_partial_flushes();

  google::protobuf::RepeatedPtrField<records::SessionMessagePart> parts;
  {
    std::lock_guard lock(mutex_);
    parts = parts_;
    // If the final text begins with all that was streamed, only the part not yet recorded is
    // added: with "One. Two." and a durable length of 4, that is " Two.". If nothing was streamed,
    // or the final text differs, it is stored whole after the recorded parts.
    std::string_view remaining = final_text;
    if (!reply_text_.empty() && final_text.starts_with(reply_text_)) {
      remaining = durable_text_len_ < final_text.size()
                      ? std::string_view(final_text).substr(durable_text_len_)
                      : std::string_view();
    }
    // The final text part is stored but not recorded.
    if (!remaining.empty()) {
      *parts.Add() = make_part(next_part_id_locked(), schema::kTextPart, std::string(remaining));
    }
  }
  co_await persist(reply_message(std::move(parts)), "PubSubSessionSink.persist_final_message",
                   "Failed to persist final message");
  // The closing event goes out after the store attempt, even when that failed, and carries the
  // whole final text, so a watcher that missed batches still gets it.
  co_await publish_event(schema::kReplyDone, schema::kTextPart, std::move(final_text), {}, {});
}

boost::asio::awaitable<void> PubSubSessionSink::on_error(std::string message) {
  co_await flush_token_event_buffer();
  co_await flush_reasoning_part_and_event();
  co_await wait_for_partial_flushes();

  // Text streamed before the error is kept as a part of its own, ahead of the error part, so the
  // stored reply shows how far the turn got.
  record_accumulated_text_part();
  record_part(schema::kErrorPart, {}, message, {});
  google::protobuf::RepeatedPtrField<records::SessionMessagePart> parts;
  {
    std::lock_guard lock(mutex_);
    parts = parts_;
  }
  co_await persist(reply_message(std::move(parts)), "PubSubSessionSink.persist_error_message",
                   "Failed to persist error message");
  co_await publish_event(schema::kReplyError, schema::kErrorPart, std::move(message), {}, {});
}

// Can be called during the turn as well: it copies the counters under the lock and measures the
// duration up to the moment of the call.
SinkSummary PubSubSessionSink::summary() const {
  std::lock_guard lock(mutex_);
  SinkSummary summary = counters_;
  summary.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clocks_.steady() - started_at_)
          .count());
  return summary;
}

}  // namespace kovra::worker
