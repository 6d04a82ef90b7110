#pragma once

// A scripted model service for tests: each stream_chat_completion call takes the next scripted
// reply and records its request. A reply streams its items in order; an item may fail the
// stream or stall it until the wait is cancelled, and a reply may fail or stall the call itself.
// The events before a failure or a stall count as arrived (try_next gives them).

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "llm/provider.h"
#include "util/cancellation.h"

namespace kovra::testing {

class FakeLlmProvider final : public llm::LlmProvider {
 public:
  // A stream item that ends the stream with kovra::Error(message).
  struct Fail {
    std::string message;
  };
  // A stream item that never arrives: next() waits until the wait is cancelled.
  struct Stall {};
  // `event`, read by a next() that cancels `stop` just before its last wait ends: the stop's
  // handlers then run while the read is done but has not yet handed its event back.
  struct ArriveWithStop {
    llm::ChatStreamEvent event;
    util::CancellationToken stop;
  };
  using Item = std::variant<llm::ChatStreamEvent, Fail, Stall, ArriveWithStop>;

  FakeLlmProvider();
  ~FakeLlmProvider() override;

  struct Reply {
    std::vector<Item> items{};
    // stream_chat_completion throws kovra::Error(call_error) instead of giving a stream.
    std::optional<std::string> call_error{};
    // stream_chat_completion waits until it is cancelled.
    bool stall_call = false;
  };

  // A reply of text tokens.
  static Reply text(std::vector<std::string> tokens);
  // A reply that asks for one tool per (id, name, arguments), each as one delta, indexes 0, 1...
  struct Call {
    std::string id;
    std::string name;
    std::string arguments;
  };
  static Reply calls(std::vector<Call> calls);

  // Appends a reply to the script.
  void push_reply(Reply reply);

  // The requests of the stream_chat_completion calls so far, in call order.
  std::vector<llm::ChatRequest> requests() const;
  std::size_t call_count() const;

  // Cancelled once a call or a stream has started to stall (and stays so), for a test to wait
  // on before it stops the turn.
  const util::CancellationToken& stalled() const noexcept { return stalled_; }

  // Streams given out that are still alive.
  std::size_t open_streams() const;
  // The holds of the streams' next_after calls so far, in call order.
  std::vector<std::chrono::milliseconds> holds() const;

  // Takes the next reply; a call with none left throws kovra::Error.
  boost::asio::awaitable<std::unique_ptr<llm::ChatStream>> stream_chat_completion(
      llm::ChatRequest request) override;

  // Not scripted: they throw kovra::Error.
  boost::asio::awaitable<std::vector<float>> generate_embedding(std::string text) override;
  boost::asio::awaitable<llm::ChatResponse> chat_completion(llm::ChatRequest request) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  util::CancellationToken stalled_;
};

}  // namespace kovra::testing
