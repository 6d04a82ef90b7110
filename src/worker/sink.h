#pragma once

// The worker's ExecutionSink: what one agent turn produces goes out as part events on the
// session's part topic and into the assistant reply message in the store.
//
// One sink serves one turn. The turn stores the empty reply slot first, creates the sink with
// the slot's id and key, hands it to the agent loop and reads `summary` at the end. The sink
//   - publishes every generated piece as a SessionMessagePartEvent on the session's part topic
//     (text tokens in batches of at most one per token interval), with no part id;
//   - records the durable parts (text, reasoning, tool call, tool result, usage, error) with part
//     ids "000001", "000002", ... in recording order;
//   - writes the reply: partial versions while text streams (at most one per 1001 ms, from a
//     token, in a task of its own, skipped while another write of the sink runs; the text not
//     yet recorded goes in as a provisional part "000000"), then the final version in on_done
//     or the error version in on_error, which wait for the partial writes and the write lock.
//     Each write swaps the version stored last (ReplyStore): a reply that DeleteSession removed
//     with its session is never written back, and the turn's stop token is cancelled instead.
//     The final and error writes are tried again by SinkWrites::retry while the store fails;
//     what it still refuses is left in unsaved_reply for the turn.
//
// No operation fails towards the loop: publish errors are dropped, store errors logged (an abort
// of the calling task still ends it). The loop calls the operations from one task, one at a time;
// `summary` may be called from any thread. Dropping the sink aborts the partial writes that
// still run; on_done and on_error have waited for them already.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "control/pubsub/publisher.h"
#include "control/pubsub/topics.h"
#include "core/context_budget/context_budget.h"
#include "core/execution_sink.h"
#include "kovra/records/records.pb.h"
#include "util/cancellation.h"
#include "util/retry.h"
#include "util/time.h"

namespace kovra::util {
class AsyncMutex;
class Task;
class TaskGroup;
}  // namespace kovra::util

namespace kovra::worker {

class ReplyStore;

inline constexpr const char* kTokenBatchVariable = "KOVRA_TOKEN_BATCH_MS";
inline constexpr std::chrono::milliseconds kDefaultTokenBatchInterval{250};
// A partial write starts only when more whole milliseconds than this have passed since the last
// one (or since the sink was made).
inline constexpr std::chrono::milliseconds kPartialWriteSpacing{1000};

// The batching interval: KOVRA_TOKEN_BATCH_MS as unsigned 64-bit milliseconds (one optional "+",
// digits only, no trimming); unset, unparsable or 0 gives 250 ms; a value past the steady
// clock's range saturates at it. Read by the node's start-up.
std::chrono::milliseconds token_publish_interval();
// The same rule over a value (nullopt: unset).
std::chrono::milliseconds parse_token_publish_interval(std::optional<std::string_view> value);

// The most bytes of one tool output that the reply stores and its part event carries:
// KOVRA_TOOL_OUTPUT_MAX_BYTES, read at start-up. The model gets the whole output all the same.
inline constexpr const char* kToolOutputMaxBytesVariable = "KOVRA_TOOL_OUTPUT_MAX_BYTES";
inline constexpr std::size_t kDefaultToolOutputMaxBytes = std::size_t{256} << 10;
// The most bytes of tool output one reply stores and its part events carry, over all its tool
// results together: KOVRA_REPLY_TOOL_OUTPUT_MAX_BYTES, read at start-up. Half of what a gRPC
// client takes in one answer by default, so that a reply's tool results leave room for the rest
// of the session.
inline constexpr const char* kReplyToolOutputMaxBytesVariable = "KOVRA_REPLY_TOOL_OUTPUT_MAX_BYTES";
inline constexpr std::size_t kDefaultReplyToolOutputMaxBytes = std::size_t{2} << 20;

// `output` as the reply stores it: unchanged when it has at most `max_bytes` bytes, else its
// longest prefix of at most `max_bytes` bytes that ends on a UTF-8 character boundary, followed
// by "\n[tool output cut: {kept} bytes of {size}]" (so the text may pass the bound by that
// note).
std::string cut_tool_output(std::string_view output, std::size_t max_bytes);

// What a turn's sink saw and sent; "chars" count UTF-8 bytes.
struct SinkSummary {
  std::uint64_t duration_ms = 0;  // since the sink was made
  std::uint64_t input_token_chunks = 0;
  std::uint64_t input_token_chars = 0;
  std::uint64_t published_token_batches = 0;
  std::uint64_t published_token_chars = 0;
  std::uint64_t reasoning_chunks = 0;
  std::uint64_t reasoning_chars = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t tool_results = 0;
  std::uint64_t usage_events = 0;

  friend bool operator==(const SinkSummary&, const SinkSummary&) = default;
};

// The clocks of a sink: the steady clock for intervals, the UTC clock (microseconds since the
// Unix epoch) for record times. Tests step both.
struct SinkClocks {
  std::function<std::chrono::steady_clock::time_point()> steady = std::chrono::steady_clock::now;
  util::Clock utc = util::now_micros;
};

// How a sink's reply writes meet a store that is away for a while and a session that is deleted
// under the turn.
struct SinkWrites {
  // The tries of the final and the error write (a partial write is tried once: a later version
  // replaces it anyway). One try unless set.
  util::RetryPolicy retry{.attempts = 1, .total = {}};
  // Once cancelled, a failed write is not tried again (the node stops).
  util::CancellationToken give_up{};
  // Cancelled when a write finds the session deleted, so that the turn ends (its stop token).
  std::optional<util::CancellationToken> session_gone{};
  // The turn's reply versions (ReplyStore over the reply key, with its session's key and the
  // stored reply slot); null: a store of the sink's own over `reply_key`, nothing stored yet.
  std::shared_ptr<ReplyStore> replies{};
};

// How a sink batches and what it keeps of the tool outputs, fixed at node start-up.
struct SinkSettings {
  // Text tokens are published at most once per interval (token_publish_interval).
  std::chrono::milliseconds token_interval = kDefaultTokenBatchInterval;
  // The part topic is the session's among this many (ControlPlane::session_part_shards).
  std::uint32_t session_part_shards = control::topics::kDefaultSessionPartShards;
  // A tool output is stored and published as cut_tool_output(output, n), where n is the smaller
  // of max_tool_output_bytes and what max_reply_tool_output_bytes leaves after the bytes kept of
  // the reply's earlier tool outputs.
  std::size_t max_tool_output_bytes = kDefaultToolOutputMaxBytes;
  std::size_t max_reply_tool_output_bytes = kDefaultReplyToolOutputMaxBytes;
  // The budget of the tool result previews that the reply stores (the turns after read them).
  core::context_budget::ContextBudget context_budget{};
};

class PubSubSessionSink final : public core::ExecutionSink {
 public:
  // Computes the part topic of `session_id` (among the settings' session_part_shards). Cannot
  // fail.
  PubSubSessionSink(control::kv::KeyValueStorePtr kv,
                    control::pubsub::MessagePublisherPtr publisher, std::string ns,
                    std::string session_id, std::string agent, std::string message_id,
                    control::keys::ResourceKey reply_key, SinkClocks clocks = {},
                    SinkWrites writes = {}, SinkSettings settings = {});
  ~PubSubSessionSink() override;
  PubSubSessionSink(const PubSubSessionSink&) = delete;
  PubSubSessionSink& operator=(const PubSubSessionSink&) = delete;

  boost::asio::awaitable<void> on_token(std::string text) override;
  boost::asio::awaitable<void> on_reasoning(std::string text) override;
  boost::asio::awaitable<void> on_tool_call(std::string call_id, std::string tool_name,
                                            nlohmann::json arguments) override;
  boost::asio::awaitable<void> on_tool_result(std::string call_id, std::string tool_name,
                                              std::string output) override;
  boost::asio::awaitable<void> on_usage(llm::ChatUsage usage) override;
  boost::asio::awaitable<void> on_done(std::string final_text) override;
  boost::asio::awaitable<void> on_error(std::string message) override;
  // Publishes the text and reasoning batches that are due; from the first call on, on_token
  // and on_reasoning leave that to it, so that a batch holds all that came in one read.
  boost::asio::awaitable<std::chrono::milliseconds> settle() override;

  SinkSummary summary() const;

  // The last final or error version of the reply when the store took it in none of its tries
  // (nullopt once a later one is stored, or when the session is gone): for the turn to store it
  // later.
  std::optional<std::string> unsaved_reply() const;

  const std::string& part_topic() const noexcept { return part_topic_; }
  std::chrono::milliseconds token_interval() const noexcept { return settings_.token_interval; }

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Appends a part with the next id; requires mutex_.
  void record_part_locked(std::int32_t part_type, std::string name, std::string content,
                          std::string payload_json);
  void record_part(std::int32_t part_type, std::string name, std::string content,
                   std::string payload_json);
  std::string next_part_id_locked();
  // Records the text that arrived since the last recorded text part, if any.
  void record_accumulated_text_part();
  records::SessionMessagePart make_part(std::string id, std::int32_t part_type,
                                        std::string content) const;
  records::SessionMessage reply_message(
      google::protobuf::RepeatedPtrField<records::SessionMessagePart> parts) const;

  boost::asio::awaitable<void> publish_event(std::int32_t kind, std::int32_t part_type,
                                             std::string content, std::string name,
                                             std::string payload_json);
  boost::asio::awaitable<void> flush_token_event_buffer();
  boost::asio::awaitable<void> flush_reasoning_part_and_event();
  boost::asio::awaitable<void> wait_for_partial_flushes();
  // Starts a partial write of `message` in a task of the sink's group.
  boost::asio::awaitable<void> start_partial_write(records::SessionMessage message);
  // The final or error write: waits for the other writes, retries a failure by writes_.retry
  // (each failed try logged as a warning) and logs the last one as "{failure}: {error}".
  boost::asio::awaitable<void> persist(records::SessionMessage message, std::string_view span_name,
                                       std::string_view failure);

  const control::kv::KeyValueStorePtr kv_;
  const control::pubsub::MessagePublisherPtr publisher_;
  const std::string ns_;
  const std::string session_id_;
  const std::string agent_;
  const std::string message_id_;
  const control::keys::ResourceKey reply_key_;
  const std::string part_topic_;
  const SinkClocks clocks_;
  const SinkSettings settings_;
  const SteadyTime started_at_;
  const SinkWrites writes_;
  // The reply writes of this sink, serialised: partial writes try, final writes wait.
  const std::shared_ptr<ReplyStore> replies_;

  // Held only for in-memory copies and appends, never across a co_await.
  mutable std::mutex mutex_;
  std::string reply_text_;            // every token of the turn, in order; never cleared
  std::size_t tool_output_kept_ = 0;  // bytes of tool output the reply keeps so far
  std::string token_buffer_;          // tokens since the last published batch
  std::string reasoning_buffer_;      // reasoning since the last reasoning flush
  google::protobuf::RepeatedPtrField<records::SessionMessagePart> parts_;
  std::size_t durable_text_len_ = 0;  // bytes of reply_text_ covered by recorded text parts
  std::uint64_t part_counter_ = 0;
  SteadyTime last_partial_write_;
  SteadyTime last_token_flush_;
  SteadyTime last_reasoning_flush_;
  bool settled_by_caller_ = false;  // the batches are published by settle(), not as text comes
  // When text or reasoning began to come since the last tool call, tool result or usage report.
  std::optional<SteadyTime> text_since_;
  SinkSummary counters_;  // duration_ms unused
  std::optional<std::string> unsaved_reply_;
  // Partial writes in spawning order (finished ones pruned at each new one), owned by the group,
  // which is made on the first partial write's executor.
  std::vector<util::Task> partial_writes_;
  std::unique_ptr<util::TaskGroup> partial_write_group_;
};

}  // namespace kovra::worker
