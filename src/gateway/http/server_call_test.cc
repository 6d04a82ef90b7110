/*
 * Checks the response order rules of ServerCall against a fake transport. A table lists step
 * sequences, and play runs them on a call until one is refused. For a refused sequence, a second
 * call replays the steps before the last one, and the two recorded responses are compared to show
 * that the refused step left no trace.
 */
#include "gateway/http/server_call.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/async.h"
#include "testing/fake_server_call.h"
#include "util/runtime.h"

namespace kovra::gateway::http {
namespace {

namespace asio = boost::asio;
using testing::FakeServerCall;

// whole_head is send_head with end_stream set, so it ends the response by itself; head leaves the
// response open for data.
enum class Step { head, whole_head, data, trailers, finish, response };

// Plays `steps` on `call` and stops at the first one refused; its text, or empty when every
// step went through.
asio::awaitable<std::string> play(ServerCall& call, std::vector<Step> steps) {
  for (const Step step : steps) {
    // The send functions throw at the call itself, before there is an awaitable to wait on, so the
    // call has to sit inside the try along with its co_await.
    try {
      switch (step) {
        case Step::head:
          co_await call.send_head(ResponseHead{200, {}}, false);
          break;
        case Step::whole_head:
          co_await call.send_head(ResponseHead{200, {}}, true);
          break;
        case Step::data:
          co_await call.send_data("bytes");
          break;
        case Step::trailers:
          co_await call.send_trailers(Fields{{"grpc-status", "0"}});
          break;
        case Step::finish:
          co_await call.finish();
          break;
        case Step::response:
          co_await call.send_response(ResponseHead{200, {}}, "bytes", Fields{{"grpc-status", "0"}});
          break;
      }
    } catch (const Error& error) {
      co_return error.message();
    }
  }
  co_return "";
}

// The response order holds for every transport and layer alike: a step out of order is refused
// with the rule's text, and nothing of it reaches the transport.
TEST(ServerCallTest, ResponseStepsGoInOrderOrAreRefused) {
  // Sequences must hold at least one step, since the loop below cuts off the last one, and in a
  // refused sequence only the last step may fail.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string refusal;  // of the last step; empty: all went through
    ResponsePhase phase;  // after the steps
  };
  const Case cases[] = {
      {"streamed", {Step::head, Step::data, Step::data, Step::trailers}, "", ResponsePhase::ended},
      {"finished", {Step::head, Step::data, Step::finish}, "", ResponsePhase::ended},
      {"head only so far", {Step::head}, "", ResponsePhase::head},
      {"trailers only", {Step::whole_head}, "", ResponsePhase::ended},
      {"whole answer", {Step::response}, "", ResponsePhase::ended},
      {"head twice",
       {Step::head, Step::head},
       "The response head was already sent",
       ResponsePhase::head},
      {"head after the end",
       {Step::whole_head, Step::head},
       "The response head was already sent",
       ResponsePhase::ended},
      {"whole answer after a head",
       {Step::head, Step::data, Step::response},
       "The response head was already sent",
       ResponsePhase::body},
      {"data first", {Step::data}, "send_data before the response head", ResponsePhase::unsent},
      {"trailers first",
       {Step::trailers},
       "send_trailers before the response head",
       ResponsePhase::unsent},
      {"finish first", {Step::finish}, "finish before the response head", ResponsePhase::unsent},
      {"data after a whole head",
       {Step::whole_head, Step::data},
       "send_data after the end of the response",
       ResponsePhase::ended},
      {"data after the trailers",
       {Step::head, Step::trailers, Step::data},
       "send_data after the end of the response",
       ResponsePhase::ended},
      {"finish after the trailers",
       {Step::head, Step::trailers, Step::finish},
       "finish after the end of the response",
       ResponsePhase::ended},
      {"trailers after a whole answer",
       {Step::response, Step::trailers},
       "send_trailers after the end of the response",
       ResponsePhase::ended},
  };
  util::Runtime runtime({.threads = 1, .blocking_threads = 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerCall call(RequestHead{});
    // What the transport took before the last step.
    std::vector<Step> before(c.steps.begin(), c.steps.end() - 1);
    // Takes the accepted steps alone. For head, data, response it records a head and one piece of
    // data, so a refused response that still wrote its bytes would show up as extra data on the
    // other call.
    FakeServerCall reference(RequestHead{});
    // Proves that the refusal below comes from the last step: play stops at the first refusal, so
    // an earlier one would give a text here. With a single step there is nothing to replay and the
    // result is empty as well.
    ASSERT_EQ(testing::run_bounded(runtime, play(reference, before)), "");

    EXPECT_EQ(testing::run_bounded(runtime, play(call, c.steps)), c.refusal);
    EXPECT_EQ(call.response_phase(), c.phase);
    // A refused first step must leave the phase at unsent, so that a layer asking head_sent can
    // still send an answer of its own.
    EXPECT_EQ(call.head_sent(), c.phase != ResponsePhase::unsent);
    const FakeServerCall::Response& sent = call.response();
    // Sequences that went through are checked by text and phase alone, because the reference lacks
    // their last step and would differ.
    if (!c.refusal.empty()) {
      const FakeServerCall::Response& expected = reference.response();
      EXPECT_EQ(sent.head.has_value(), expected.head.has_value());
      EXPECT_EQ(sent.data, expected.data);
      EXPECT_EQ(sent.trailers.has_value(), expected.trailers.has_value());
      EXPECT_EQ(sent.finished, expected.finished);
    }
  }
}

}  // namespace
}  // namespace kovra::gateway::http
