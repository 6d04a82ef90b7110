#pragma once

// An in-memory ServerCall for testing the layers above the transport: the request head and
// body chunks are given up front, the response is recorded as it is sent.
//
//   testing::FakeServerCall call({.method = "POST", .path = "/kovra.gateway.GatewayService/X"});
//   call.add_body(frame);
//   call.end_body();
//   run_bounded(runtime, server.call(call));
//   EXPECT_EQ(call.response().trailers.first("grpc-status"), "0");

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "gateway/transport/server_call.h"

namespace kovra::testing {

class FakeServerCall final : public gateway::transport::ServerCall {
 public:
  struct Response {
    std::optional<gateway::transport::ResponseHead> head;
    bool head_ended_stream = false;  // a trailers-only answer
    std::vector<std::string> data;   // each send_data, in order
    std::optional<gateway::rpc::Metadata> trailers;
    bool finished = false;  // ended: by the head, by trailers or by finish()

    std::string body() const;  // the data concatenated
  };

  explicit FakeServerCall(gateway::transport::RequestHead head) : head_(std::move(head)) {}

  // The body: chunks handed out by read() in order, then the end (with `trailers`). A read
  // past the chunks given before end_body() or fail_body() waits for ever, like a silent peer.
  void add_body(std::string chunk) { chunks_.push_back(std::move(chunk)); }
  void end_body(gateway::rpc::Metadata trailers = {});
  // The body fails with `status` after the chunks given so far.
  void fail_body(gateway::rpc::CallStatus status);

  // How many read() calls were made, and whether the body was read to its end.
  int reads() const noexcept { return reads_; }
  bool body_consumed() const noexcept { return consumed_; }

  const Response& response() const noexcept { return response_; }

  const gateway::transport::RequestHead& request() const noexcept override { return head_; }
  boost::asio::awaitable<gateway::transport::BodyChunk> read() override;
  const gateway::rpc::Metadata& request_trailers() const noexcept override { return trailers_; }
  boost::asio::awaitable<void> send_head(gateway::transport::ResponseHead head,
                                         bool end_stream) override;
  boost::asio::awaitable<void> send_data(std::string bytes) override;
  boost::asio::awaitable<void> send_trailers(gateway::rpc::Metadata trailers) override;
  boost::asio::awaitable<void> finish() override;
  bool head_sent() const noexcept override { return response_.head.has_value(); }

 private:
  void expect_open(const char* step) const;

  gateway::transport::RequestHead head_;
  std::deque<std::string> chunks_;
  bool ended_ = false;
  std::optional<gateway::rpc::CallStatus> failure_;
  gateway::rpc::Metadata trailers_;
  int reads_ = 0;
  bool consumed_ = false;
  Response response_;
};

}  // namespace kovra::testing
