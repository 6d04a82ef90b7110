#pragma once

// An in-memory ServerCall for testing the layers above the HTTP layer: the request head and
// body chunks are given up front, the response is recorded as it is sent.
//
//   testing::FakeServerCall call({.method = "POST", .path = "/kovra.gateway.GatewayService/X"});
//   call.add_body(frame);
//   call.end_body();
//   run_bounded(runtime, server.call(call));
//   EXPECT_EQ(call.response().trailers.first("grpc-status"), "0");

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "gateway/http/server_call.h"

namespace kovra::testing {

class FakeServerCall final : public gateway::http::ServerCall {
 public:
  struct Response {
    std::optional<gateway::http::ResponseHead> head;
    bool head_ended_stream = false;  // a trailers-only answer
    std::vector<std::string> data;   // each send_data, in order
    std::optional<gateway::http::Fields> trailers;
    bool finished = false;  // ended: by the head, by trailers or by finish()

    std::string body() const;  // the data concatenated
  };

  explicit FakeServerCall(gateway::http::RequestHead head) : head_(std::move(head)) {}

  // The body: chunks handed out by read() in order, then the end (with `trailers`). A read
  // past the chunks given before end_body() or fail_body() waits for ever, like a silent peer.
  void add_body(std::string chunk) { chunks_.push_back({std::move(chunk), false, {}}); }
  // A chunk that comes with its share of a connection's buffer bound.
  void add_body(std::string chunk, gateway::http::BodyLease lease) {
    chunks_.push_back({std::move(chunk), false, std::move(lease)});
  }
  void end_body(gateway::http::Fields trailers = {});
  // The body fails with `status` after the chunks given so far.
  void fail_body(gateway::http::BodyError error);

  // How many read() calls were made, and whether the body was read to its end.
  int reads() const noexcept { return reads_; }
  bool body_consumed() const noexcept { return consumed_; }

  const Response& response() const noexcept { return response_; }
  // Whether the head has gone out; unlike response(), safe to poll from another thread while
  // the call runs, and what it recorded before is visible once this is true.
  bool head_out() const noexcept { return head_out_.load(std::memory_order_acquire); }

  const gateway::http::RequestHead& request() const noexcept override { return head_; }
  boost::asio::awaitable<gateway::http::BodyChunk> read() override;
  const gateway::http::Fields& request_trailers() const noexcept override { return trailers_; }
  void mark_authenticated() noexcept override { authenticated_ = true; }
  // Whether a layer said the call's credentials passed the check.
  bool authenticated() const noexcept { return authenticated_; }
  // The connection's answer bound the call reports; none by default.
  void set_answer_budget(gateway::http::AnswerBudget* budget) noexcept { answer_budget_ = budget; }
  gateway::http::AnswerBudget* answer_budget() noexcept override { return answer_budget_; }

 private:
  // Each records what ServerCall let through, in the order it checked.
  boost::asio::awaitable<void> write_head(gateway::http::ResponseHead head,
                                          bool end_stream) override;
  boost::asio::awaitable<void> write_data(std::string bytes) override;
  boost::asio::awaitable<void> write_trailers(gateway::http::Fields trailers) override;
  boost::asio::awaitable<void> write_finish() override;

  gateway::http::RequestHead head_;
  std::deque<gateway::http::BodyChunk> chunks_;
  bool ended_ = false;
  std::optional<gateway::http::BodyError> failure_;
  gateway::http::Fields trailers_;
  int reads_ = 0;
  bool consumed_ = false;
  Response response_;
  std::atomic<bool> head_out_ = false;
  bool authenticated_ = false;
  gateway::http::AnswerBudget* answer_budget_ = nullptr;
};

}  // namespace kovra::testing
