/*
 * Runs gRPC calls through dispatch() and checks the head, frames and trailers that come out, along
 * with what the operation was given. Most tests script a FakeServerCall with body chunks and an
 * end or a failure, pass it to the fixture's serve(), then read the recorded response. The
 * operations are small coroutines whose behaviour is set through a shared Handler, StreamHandler
 * or Script, which the test fills in before the call and inspects after it. Two tests spawn the
 * call as a task instead, so that they can abort it while the operation waits. One runs a real
 * HTTP/2 listener and client to see how large answers share a connection's bound.
 */
#include "gateway/grpc/dispatch.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/codec.h"
#include "gateway/grpc/framing.h"
#include "gateway/http/answer_budget.h"
#include "gateway/http/listener.h"
#include "kovra/events/events.pb.h"
#include "kovra/gateway/resources.pb.h"
#include "kovra/gateway/sessions_and_channels.pb.h"
#include "testing/async.h"
#include "testing/fake_server_call.h"
#include "testing/grpc_message_frames.h"
#include "testing/h2_client.h"
#include "testing/resident_memory.h"
#include "util/cancellation.h"
#include "util/runtime.h"
#include "util/task.h"
#include "util/text.h"

namespace kovra::gateway::grpc {
namespace {

namespace asio = boost::asio;
using kovra::events::SessionMessagePartEvent;
using kovra::gateway::CreateNamespaceRequest;
using kovra::gateway::DeleteSessionRequest;
using kovra::gateway::DeleteSessionResponse;
using kovra::gateway::NamespaceResponse;
using kovra::gateway::StreamSessionPartsRequest;
using testing::FakeServerCall;
using testing::Latch;

// The time limit given to run_bounded and wait_or_die. Some operations here wait for ever by
// design, so the waits around them need a limit of their own.
constexpr auto kBound = std::chrono::seconds(10);

using kovra::testing::grpc_frame;
using kovra::testing::grpc_prefix;

// The body a client would send for one message: its encoding behind the five-byte gRPC prefix.
// Faulty bodies are built from grpc_prefix or grpc_frame directly, since this helper can only
// produce well-formed ones.
std::string frame_of(const Message& message) { return grpc_frame(codec::encode_to_vec(message)); }

CreateNamespaceRequest namespace_request(std::string name) {
  CreateNamespaceRequest request;
  request.set_name(std::move(name));
  return request;
}

// The message bytes of each frame of a response body.
std::vector<std::string> frames_in(std::string_view body) {
  std::vector<std::string> frames;
  while (body.size() >= 5) {
    // The step through unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise widen to a value with its high bits set and spoil the length.
    const auto byte = [&](int i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(body[i]));
    };
    EXPECT_EQ(byte(0), 0u) << "compressed flag";
    const std::uint32_t length = (byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4);
    frames.emplace_back(body.substr(5, length));
    // The length comes from the body itself, so it is capped at what is left after the prefix;
    // remove_prefix past the end of a string_view is undefined behaviour.
    body.remove_prefix(5 + std::min<std::size_t>(length, body.size() - 5));
  }
  EXPECT_TRUE(body.empty()) << "a partial frame at the end of the body";
  return frames;
}

// Fields one per line, "name: value", so that a mismatch shows plainly.
std::string lines(const Metadata& fields) {
  std::string text;
  for (const auto& [name, value] : fields) text += name + ": " + value + "\n";
  return text;
}

// The status as a gRPC client reads it from a block of fields: "13 text", the message
// percent-decoded.
std::string client_status(const Metadata& fields) {
  return std::string(fields.first("grpc-status").value_or("<no grpc-status>")) + " " +
         util::percent_decode(fields.first("grpc-message").value_or(""));
}

// What a trailers-only answer carried, or a note of what else was sent.
std::string trailers_only(const FakeServerCall& call) {
  const FakeServerCall::Response& response = call.response();
  if (!response.head) return "<no head>";
  if (response.head->status != 200) return "<HTTP " + std::to_string(response.head->status) + ">";
  if (!response.head_ended_stream) return "<head did not end the stream>";
  return lines(response.head->headers);
}

// The operations' side: what they were called with and what they answer.
struct Handler {
  int calls = 0;
  std::optional<CallRequest<CreateNamespaceRequest>> seen;
  std::optional<CallStatus> refusal;
  Metadata response_metadata;
  NamespaceResponse response;
  std::shared_ptr<Latch> park;  // when set, the operation opens it and waits for ever
};

// Suspends until the coroutine is cancelled or destroyed. Asio caps now plus the maximum duration
// at the clock's largest time point, so the sum does not wrap round to a moment already past.
asio::awaitable<void> wait_for_ever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::duration::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// Both parameters are taken by value because the coroutine outlives the expression that calls it:
// its frame then owns a reference to the handler and the request itself for as long as it runs.
// CallHoldsTheHandlerOnlyWhileItRuns counts on that one extra reference.
asio::awaitable<Result<CallResponse<NamespaceResponse>>> create_namespace(
    std::shared_ptr<Handler> handler, CallRequest<CreateNamespaceRequest> request) {
  ++handler->calls;
  handler->seen = std::move(request);
  // Parking comes before the refusal check, so a parked operation gives no answer at all, even
  // with a refusal set. The latch is opened first, which tells the test that the operation is
  // running and about to wait.
  if (handler->park) {
    handler->park->open();
    co_await wait_for_ever();
  }
  if (handler->refusal) co_return *handler->refusal;
  // The metadata and message are copied, not moved, out of the handler, so that the same scripted
  // answer can serve several calls.
  CallResponse<NamespaceResponse> response;
  response.metadata = handler->response_metadata;
  response.message = handler->response;
  co_return std::move(response);
}

asio::awaitable<Result<CallResponse<DeleteSessionResponse>>> delete_session(
    std::shared_ptr<Handler> handler, CallRequest<DeleteSessionRequest>) {
  ++handler->calls;
  CallResponse<DeleteSessionResponse> response;
  response.message.set_success(true);
  co_return std::move(response);
}

// A stream that hands out scripted items (nullopt: the end) and, once they run out, opens
// `waiting` and waits for ever like a quiet subscription.
struct Script {
  std::deque<std::optional<Result<SessionMessagePartEvent>>> items;
  // Set only by tests that want head_sent_at_first_pull filled in; with null the first pull
  // records nothing.
  const FakeServerCall* call = nullptr;
  int pulls = 0;
  bool head_sent_at_first_pull = false;
  bool destroyed = false;
  std::shared_ptr<Latch> waiting = std::make_shared<Latch>();
};

class ScriptedStream final : public ItemStream<SessionMessagePartEvent> {
 public:
  explicit ScriptedStream(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // Writes through the shared script, which outlives this object, so a test can see that dispatch
  // let go of the stream.
  ~ScriptedStream() override { script_->destroyed = true; }

  // Counts the pull before anything else, so a pull that ends up waiting is counted too. With the
  // items s1, s2 and nullopt, the third pull returns the end and pulls stands at 3; an item still
  // queued behind them shows that dispatch did not ask again.
  asio::awaitable<std::optional<Result<SessionMessagePartEvent>>> next() override {
    if (++script_->pulls == 1 && script_->call) {
      script_->head_sent_at_first_pull = script_->call->head_sent();
    }
    // An exhausted script means a quiet stream, not a finished one. The wait does not complete by
    // itself, so front() below is reached only with an item in the deque.
    if (script_->items.empty()) {
      script_->waiting->open();
      co_await wait_for_ever();
    }
    std::optional<Result<SessionMessagePartEvent>> item = std::move(script_->items.front());
    script_->items.pop_front();
    co_return item;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Plays the part of Handler for the streaming method. A refusal is returned before any stream is
// built, so the script then stays untouched.
struct StreamHandler {
  std::optional<CallStatus> refusal;
  std::shared_ptr<Script> script = std::make_shared<Script>();
};

// Returns as soon as the stream object exists; the items are pulled later, through next(), by
// whoever holds the stream.
asio::awaitable<Result<CallResponse<ItemStreamPtr<SessionMessagePartEvent>>>> stream_parts(
    std::shared_ptr<StreamHandler> handler, CallRequest<StreamSessionPartsRequest>) {
  if (handler->refusal) co_return *handler->refusal;
  CallResponse<ItemStreamPtr<SessionMessagePartEvent>> response;
  response.message = std::make_unique<ScriptedStream>(handler->script);
  co_return std::move(response);
}

// Builds an event whose size is easy to work out: for an id of 1 to 127 bytes, a key, a length
// byte and the id, plus two bytes for the kind. An id of 1 byte encodes to 5 bytes and one of 50
// to 54, figures the framing-limit test relies on.
SessionMessagePartEvent part(std::string session_id) {
  SessionMessagePartEvent event;
  event.set_session_id(std::move(session_id));
  event.set_kind(1);
  return event;
}

// Decodes the frames in the order they were sent, so the result shows the order of the items as
// well as which of them got out.
std::vector<std::string> session_ids(const FakeServerCall& call) {
  std::vector<std::string> ids;
  for (const std::string& bytes : frames_in(call.response().body())) {
    ids.push_back(codec::decode<SessionMessagePartEvent>(bytes).session_id());
  }
  return ids;
}

http::RequestHead request_head(std::string method_name, Metadata headers = {}) {
  http::RequestHead head;
  head.method = "POST";
  head.path = std::string(kServicePrefix) + method_name;
  head.headers = std::move(headers);
  return head;
}

// Holds the runtime, the scripted handlers and the three methods under test. The member order
// counts: the methods capture the handlers in their initializers, so the handlers must be declared
// first, and the runtime, declared before all of them, is destroyed last.
class DispatchTest : public ::testing::Test {
 protected:
  // Runs one dispatch to its end on the runtime and returns only then, so the test can read the
  // call and the handler straight afterwards.
  void serve(FakeServerCall& call, const Method& method, DispatchSettings settings = {},
             Extensions extensions = {}) {
    testing::run_bounded(runtime_, dispatch(method, call, std::move(extensions), settings), kBound);
  }

  // A CreateNamespace call with `body` (given as one chunk) and the end of the body.
  FakeServerCall& create_call(std::string body, Metadata headers = {}) {
    calls_.push_back(
        std::make_unique<FakeServerCall>(request_head("CreateNamespace", std::move(headers))));
    calls_.back()->add_body(std::move(body));
    calls_.back()->end_body();
    return *calls_.back();
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 2}};
  std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
  std::shared_ptr<StreamHandler> stream_handler_ = std::make_shared<StreamHandler>();
  // The lambda captures its own copy of the shared pointer. The test and the operation therefore
  // see the same Handler, and that copy is part of the baseline use counts taken later.
  const Method create_ = unary_method<CreateNamespaceRequest, NamespaceResponse>(
      "CreateNamespace", [handler = handler_](CallRequest<CreateNamespaceRequest> request) {
        return create_namespace(handler, std::move(request));
      });
  const Method delete_ = unary_method<DeleteSessionRequest, DeleteSessionResponse>(
      "DeleteSession", [handler = handler_](CallRequest<DeleteSessionRequest> request) {
        return delete_session(handler, std::move(request));
      });
  const Method stream_ = streaming_method<StreamSessionPartsRequest, SessionMessagePartEvent>(
      "StreamSessionParts",
      [handler = stream_handler_](CallRequest<StreamSessionPartsRequest> request) {
        return stream_parts(handler, std::move(request));
      });
  std::vector<std::unique_ptr<FakeServerCall>> calls_;
};

// Only the first grpc-encoding field decides, and its value is compared exactly: identity followed
// by gzip is accepted, while Identity with a capital is refused. A value that is not UTF-8 is
// quoted as its byte values, so FF 61 appears as [255, 97], percent-encoded. That literal is
// written in two pieces because the letter a would otherwise be read as another digit of the hex
// escape.
TEST_F(DispatchTest, OnlyAnUncompressedBodyIsRead) {
  struct Case {
    const char* name;
    std::vector<std::string> encodings;  // the "grpc-encoding" fields sent
    std::string refusal;                 // the grpc-message sent, empty when accepted
  };
  const Case cases[] = {
      {"absent", {}, ""},
      {"identity", {"identity"}, ""},
      {"identity first, gzip second", {"identity", "gzip"}, ""},
      {"gzip",
       {"gzip"},
       "Content%20is%20compressed%20with%20%60gzip%60%20which%20isn't%20supported"},
      {"Identity",
       {"Identity"},
       "Content%20is%20compressed%20with%20%60Identity%60%20which%20isn't%20supported"},
      {"empty", {""}, "Content%20is%20compressed%20with%20%60%60%20which%20isn't%20supported"},
      {"not UTF-8",
       {"\xFF"
        "a"},
       "Content%20is%20compressed%20with%20%60[255,%2097]%60%20which%20isn't%20supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler is shared by all the cases, so the count starts again at zero for each.
    handler_->calls = 0;
    Metadata headers;
    for (const std::string& encoding : c.encodings) headers.add("grpc-encoding", encoding);
    FakeServerCall& call = create_call(frame_of(namespace_request("ns")), headers);
    serve(call, create_);
    if (c.refusal.empty()) {
      EXPECT_EQ(handler_->calls, 1);
      EXPECT_EQ(client_status(*call.response().trailers), "0 ");
    } else {
      EXPECT_EQ(handler_->calls, 0);
      // The refusal comes from the head alone: the body is there to be read, but not one read is
      // made.
      EXPECT_EQ(call.reads(), 0);
      EXPECT_EQ(trailers_only(call),
                "content-type: application/grpc\n"
                "grpc-accept-encoding: identity\n"
                "grpc-status: 12\n"
                "grpc-message: " +
                    c.refusal + "\n");
    }
  }
}

// Each case must end in status 13 with the operation uncalled. An empty body is told apart from a
// cut one: no bytes means no message, while three bytes are an unfinished prefix. The cases that
// begin with a good message show that the rest of the body is read and decoded before the
// operation runs. In the name that is not UTF-8, C3 opens a two-byte character and 28 cannot
// continue it.
TEST_F(DispatchTest, FaultyBodiesAreAnsweredWithoutCallingTheOperation) {
  // The name field with two bytes that are not UTF-8: key 0x0A, length 2, C3 28.
  const std::string not_utf8 = grpc_frame(std::string("\x0A\x02\xC3\x28", 4));
  const std::string good = frame_of(namespace_request("first"));
  struct Case {
    const char* name;
    std::string body;
    std::string status;  // as a client reads it
  };
  const Case cases[] = {
      {"empty body", "", "13 Missing request message."},
      {"3 bytes", std::string(3, '\0'), "13 Unexpected EOF decoding stream."},
      {"prefix announcing 10 then 4", grpc_prefix(10) + "abcd",
       "13 Unexpected EOF decoding stream."},
      {"flag 1", grpc_prefix(0, 1),
       "13 protocol error: received message with compressed-flag but no grpc-encoding was "
       "specified"},
      {"flag 2", grpc_prefix(0, 2),
       "13 protocol error: received message with invalid compression flag: 2 (valid flags are 0 "
       "and 1), while sending request"},
      {"name not UTF-8", not_utf8,
       "13 failed to decode Protobuf message: CreateNamespaceRequest.name: invalid string value: "
       "data is not UTF-8 encoded"},
      {"second message does not decode", good + not_utf8,
       "13 failed to decode Protobuf message: CreateNamespaceRequest.name: invalid string value: "
       "data is not UTF-8 encoded"},
      {"second frame compressed", good + grpc_prefix(0, 1),
       "13 protocol error: received message with compressed-flag but no grpc-encoding was "
       "specified"},
      {"second frame cut short", good + grpc_prefix(3) + "a", "13 Unexpected EOF decoding stream."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerCall& call = create_call(c.body);
    serve(call, create_);
    // The count is not reset between cases, so zero here covers the cases before this one as well.
    EXPECT_EQ(handler_->calls, 0);
    // Stops the test if the answer was not trailers-only, since the next lines read the status
    // from the head without checking that there is one.
    ASSERT_TRUE(call.response().head_ended_stream) << trailers_only(call);
    EXPECT_EQ(client_status(call.response().head->headers), c.status);
    EXPECT_EQ(call.response().head->headers.first("content-type"), "application/grpc");
  }
  // The exact bytes of one such answer.
  FakeServerCall& empty = create_call("");
  serve(empty, create_);
  EXPECT_EQ(trailers_only(empty),
            "content-type: application/grpc\n"
            "grpc-status: 13\n"
            "grpc-message: Missing%20request%20message.\n");
}

TEST_F(DispatchTest, BodyFailureIsTheAnswerUnlessItIsACancellation) {
  FakeServerCall failed(request_head("CreateNamespace"));
  failed.add_body(frame_of(namespace_request("ns")));
  // A whole message has already arrived, yet the call still fails: dispatch reads on to the end of
  // the body before it calls the operation, and there it meets this error.
  failed.fail_body(http::BodyError(http::BodyError::Reason::malformed, "h2 protocol error"));
  serve(failed, create_);
  EXPECT_EQ(handler_->calls, 0);
  EXPECT_EQ(trailers_only(failed),
            "content-type: application/grpc\n"
            "grpc-status: 13\n"
            "grpc-message: h2%20protocol%20error\n");

  // A reset after the whole message counts as the end of the body.
  FakeServerCall cancelled(request_head("CreateNamespace"));
  cancelled.add_body(frame_of(namespace_request("ns")));
  cancelled.fail_body(http::BodyError(http::BodyError::Reason::reset, "stream reset"));
  serve(cancelled, create_);
  // The same bytes as before, with a reset in place of the malformed error: the operation runs on
  // the complete message and its answer is sent.
  EXPECT_EQ(handler_->calls, 1);
  EXPECT_EQ(handler_->seen->message.name(), "ns");
  EXPECT_EQ(client_status(*cancelled.response().trailers), "0 ");
}

TEST_F(DispatchTest, LengthAboveTheLimitIsRefusedBeforeItsBytesArrive) {
  // No end of body: the fake's read() would wait for ever for the message bytes.
  FakeServerCall call(request_head("CreateNamespace"));
  // One byte more than the default limit of 4194304. The length in the prefix is enough to refuse
  // the message, with status 11.
  call.add_body(grpc_prefix(4194305));
  serve(call, create_);
  EXPECT_EQ(handler_->calls, 0);
  // One read brought the prefix; a second would have blocked, as the body has neither more chunks
  // nor an end.
  EXPECT_EQ(call.reads(), 1);
  EXPECT_EQ(trailers_only(call),
            "content-type: application/grpc\n"
            "grpc-status: 11\n"
            "grpc-message: Error,%20decoded%20message%20length%20too%20large:%20found%204194305%20"
            "bytes,%20the%20limit%20is:%204194304%20bytes\n");

  FakeServerCall limited(request_head("CreateNamespace"));
  limited.add_body(grpc_prefix(11));
  // The limit comes from the settings of the call: 11 announced against 10 allowed is refused in
  // the same way, and the text quotes both numbers.
  serve(limited, create_, DispatchSettings{.max_decoding_size = 10});
  EXPECT_EQ(client_status(limited.response().head->headers),
            "11 Error, decoded message length too large: found 11 bytes, the limit is: 10 bytes");
}

// The limit is inclusive: this message has exactly 4194304 bytes and passes, while the test before
// this one is refused for announcing one byte more.
TEST_F(DispatchTest, MessageOfExactlyTheLimitReachesTheOperation) {
  // Key, a 4-byte length varint and 4194299 bytes of name: 4194304 in all.
  const std::string encoded = codec::encode_to_vec(namespace_request(std::string(4194299, 'n')));
  ASSERT_EQ(encoded.size(), 4194304u);
  FakeServerCall& call = create_call(grpc_frame(encoded));
  serve(call, create_);
  ASSERT_EQ(handler_->calls, 1);
  EXPECT_EQ(handler_->seen->message.name().size(), 4194299u);
}

// A frame of length zero is a complete message with no fields set, unlike a body with no bytes at
// all, which is answered with status 13.
TEST_F(DispatchTest, EmptyMessageGivesTheDefaultRequest) {
  FakeServerCall& call = create_call(grpc_prefix(0));
  serve(call, create_);
  ASSERT_EQ(handler_->calls, 1);
  EXPECT_EQ(handler_->seen->message.name(), "");
  EXPECT_FALSE(handler_->seen->message.recursive());
  EXPECT_TRUE(handler_->seen->message.labels().empty());
}

// The extra message is dropped without an error as long as it decodes;
// FaultyBodiesAreAnsweredWithoutCallingTheOperation shows the failure when it does not. The body
// is still read to its end.
TEST_F(DispatchTest, FirstOfTwoMessagesReachesTheOperation) {
  FakeServerCall& call =
      create_call(frame_of(namespace_request("first")) + frame_of(namespace_request("second")));
  serve(call, create_);
  ASSERT_EQ(handler_->calls, 1);
  EXPECT_EQ(handler_->seen->message.name(), "first");
  EXPECT_TRUE(call.body_consumed());
}

// A trailer replaces all the header values of the same name and takes its place at the end: x-a
// held 1 and 2, and the operation sees only the value trailer, after x-b. Transport fields such as
// te and content-type are passed on unfiltered.
TEST_F(DispatchTest, OperationSeesEveryHeaderWithTheTrailersMergedIn) {
  FakeServerCall call(request_head("CreateNamespace", {{"te", "trailers"},
                                                       {"user-agent", "grpc-c++/1.51"},
                                                       {"content-type", "application/grpc"},
                                                       {"authorization", "Bearer t"},
                                                       {"x-a", "1"},
                                                       {"x-b", "header"},
                                                       {"x-a", "2"}}));
  call.add_body(frame_of(namespace_request("ns")));
  call.end_body({{"x-a", "trailer"}, {"x-c", "c"}});
  struct Caller {
    std::string name;
  };
  auto caller = std::make_shared<const Caller>(Caller{"caller"});
  Extensions extensions;
  extensions.insert(caller);
  serve(call, create_, {}, std::move(extensions));
  ASSERT_EQ(handler_->calls, 1);
  EXPECT_EQ(lines(handler_->seen->metadata),
            "te: trailers\n"
            "user-agent: grpc-c++/1.51\n"
            "content-type: application/grpc\n"
            "authorization: Bearer t\n"
            "x-b: header\n"
            "x-a: trailer\n"
            "x-c: c\n");
  // Compares pointers, not names, so the operation must receive the very object that was inserted
  // and not an equal copy.
  EXPECT_EQ(handler_->seen->extensions.get<Caller>(), caller);
}

// The client offers gzip, but the answer stays uncompressed and names no encoding. The head leaves
// the stream open here, since a frame and the trailers follow it.
TEST_F(DispatchTest, AcknowledgementIsOneFrameThenStatusZero) {
  FakeServerCall call(request_head("DeleteSession", {{"grpc-accept-encoding", "gzip"}}));
  call.add_body(grpc_prefix(0));
  call.end_body();
  serve(call, delete_);
  const FakeServerCall::Response& response = call.response();
  ASSERT_TRUE(response.head);
  EXPECT_EQ(response.head->status, 200u);
  EXPECT_FALSE(response.head_ended_stream);
  EXPECT_EQ(lines(response.head->headers), "content-type: application/grpc\n");
  ASSERT_EQ(response.data.size(), 1u);
  // Flag 0, length 2, then key 08 and value 01 for the success field. The explicit size of 7 is
  // needed because the literal begins with a zero byte, where a plain C string would end.
  EXPECT_EQ(response.data[0], std::string("\x00\x00\x00\x00\x02\x08\x01", 7));
  ASSERT_TRUE(response.trailers);
  EXPECT_EQ(lines(*response.trailers), "grpc-status: 0\n");
}

// A message without fields encodes to nothing, but its five-byte prefix must still go out: a
// client expects one message in a successful unary answer.
TEST_F(DispatchTest, EmptyResponseIsAFrameOfLengthZero) {
  FakeServerCall& call = create_call(grpc_prefix(0));
  serve(call, create_);
  EXPECT_EQ(call.response().body(), std::string(5, '\0'));
  EXPECT_EQ(lines(*call.response().trailers), "grpc-status: 0\n");
}

// An operation cannot override the fields that carry the protocol: te, user-agent, content-type,
// grpc-message, grpc-message-type and grpc-status are dropped from its metadata. The fields that
// remain keep their order and dispatch adds its own content-type after them.
// grpc-status-details-bin is not on the reserved list and passes through.
TEST_F(DispatchTest, ResponseMetadataLosesTheReservedNames) {
  handler_->response_metadata = {{"te", "x"},
                                 {"user-agent", "x"},
                                 {"content-type", "text/html"},
                                 {"grpc-message", "x"},
                                 {"grpc-message-type", "x"},
                                 {"grpc-status", "3"},
                                 {"x-keep", "1"},
                                 {"grpc-status-details-bin", "abc"}};
  FakeServerCall& call = create_call(grpc_prefix(0));
  serve(call, create_);
  EXPECT_EQ(lines(call.response().head->headers),
            "x-keep: 1\n"
            "grpc-status-details-bin: abc\n"
            "content-type: application/grpc\n");
  EXPECT_EQ(lines(*call.response().trailers), "grpc-status: 0\n");
}

// An operation that returns a status sends no message, so everything fits in a head that ends the
// stream. Reserved names are dropped from the status metadata, and an empty message leaves
// grpc-message out altogether.
TEST_F(DispatchTest, OperationStatusIsATrailersOnlyAnswer) {
  struct Case {
    const char* name;
    CallStatus status;
    std::string fields;
  };
  CallStatus full(Code::not_found, "Caf\xC3\xA9 50% off");
  // The details replace the stale value in the metadata and are sent as base64 without padding: 01
  // 02 03 gives AQID and 04 gives BA, with no == behind it.
  full.details = std::string("\x01\x02\x03\x04", 4);
  full.metadata = {{"content-type", "text/html"},
                   {"grpc-status", "3"},
                   {"x-extra", "e"},
                   {"grpc-status-details-bin", "stale"}};
  const Case cases[] = {
      {"message, metadata and details", full,
       "content-type: application/grpc\n"
       "x-extra: e\n"
       "grpc-status-details-bin: AQIDBA\n"
       "grpc-status: 5\n"
       "grpc-message: Caf%C3%A9%2050%25%20off\n"},
      {"Session not found", CallStatus(Code::not_found, "Session not found"),
       "content-type: application/grpc\n"
       "grpc-status: 5\n"
       "grpc-message: Session%20not%20found\n"},
      {"empty message", CallStatus(Code::permission_denied, ""),
       "content-type: application/grpc\n"
       "grpc-status: 7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_->refusal = c.status;
    FakeServerCall& call = create_call(grpc_prefix(0));
    serve(call, create_);
    EXPECT_EQ(trailers_only(call), c.fields);
    EXPECT_TRUE(call.response().data.empty());
    EXPECT_FALSE(call.response().trailers);
  }
  // What a client makes of the percent-encoded text: the operation's own message.
  EXPECT_EQ(client_status(calls_.front()->response().head->headers), "5 Caf\xC3\xA9 50% off");
}

// The bound holds on the text, before percent-encoding; a text within it is sent whole.
TEST_F(DispatchTest, StatusMessagePastTheBoundIsCutOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string message;
    DispatchSettings settings;
    std::string sent;
  };
  const std::string offer = "Caf\xC3\xA9 50% off";  // 13 bytes
  const Case cases[] = {
      {"default bound", std::string(5000, 'x'), {}, std::string(2048, 'x')},
      {"exactly the bound", offer, {.max_status_message_size = 13}, offer},
      {"one byte past it", offer, {.max_status_message_size = 12}, "Caf\xC3\xA9 50% of"},
      {"cut inside a character", offer, {.max_status_message_size = 4}, "Caf"},
      {"cut after a character", offer, {.max_status_message_size = 5}, "Caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_->refusal = CallStatus(Code::not_found, c.message);
    FakeServerCall& call = create_call(grpc_prefix(0));
    serve(call, create_, c.settings);
    ASSERT_TRUE(call.response().head);
    EXPECT_EQ(client_status(call.response().head->headers), "5 " + c.sent);
  }

  // The trailers that end a stream go through the same cut.
  stream_handler_->script->items.emplace_back(CallStatus(Code::internal, offer));
  FakeServerCall call(request_head("StreamSessionParts"));
  call.add_body(grpc_prefix(0));
  call.end_body();
  serve(call, stream_, DispatchSettings{.max_status_message_size = 4});
  ASSERT_TRUE(call.response().trailers);
  EXPECT_EQ(client_status(*call.response().trailers), "13 Caf");
}

// The encoding limit is met only when the frame is built, after the head has gone out, so the
// status has to follow in trailers. The operation has already run by then and its effects stand.
TEST_F(DispatchTest, ResponseThatCannotBeFramedEndsWithItsStatusAfterTheHead) {
  handler_->response.set_name("abcdefgh");  // 10 bytes
  FakeServerCall& call = create_call(grpc_prefix(0));
  serve(call, create_, DispatchSettings{.max_encoding_size = 3});
  EXPECT_EQ(handler_->calls, 1);
  EXPECT_EQ(lines(call.response().head->headers), "content-type: application/grpc\n");
  EXPECT_TRUE(call.response().data.empty());
  ASSERT_TRUE(call.response().trailers);
  EXPECT_EQ(client_status(*call.response().trailers),
            "11 Error, encoded message length too large: found 10 bytes, the limit is: 3 bytes");
}

// A unary answer past the bound goes out as a trailers-only status instead of a message that
// gRPC clients refuse ("Received message larger than max"); the default bound is theirs.
TEST_F(DispatchTest, AnswerPastItsBoundIsRefusedWithItsSize) {
  struct Case {
    const char* name;
    std::size_t name_bytes;
    std::size_t max_answer_size;
    std::string advice;
    std::string status;                // "" when the answer goes out
    std::size_t connection_bound = 0;  // the answer bytes its connection holds; 0: none
  };
  const Case cases[] = {
      {"at the bound", 8, 10, "", ""},
      {"one byte over", 9, 10, "", "8 CreateNamespace answer is 11 bytes, over the 10-byte bound"},
      {"with the method's advice", 9, 10, "ask for less",
       "8 CreateNamespace answer is 11 bytes, over the 10-byte bound; ask for less"},
      {"the default bound", kDefaultMaxAnswerSize, kDefaultMaxAnswerSize, "",
       "8 CreateNamespace answer is 4194309 bytes, over the 4194304-byte bound"},
      // The frame, five bytes more than the message, must fit the connection's bound alone.
      {"within the connection's bound", 13, 100, "", "", 20},
      {"past the connection's bound", 14, 100, "",
       "8 CreateNamespace answer is 16 bytes, over the 15-byte bound", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_->response.set_name(std::string(c.name_bytes, 'n'));
    // A copy, because create_ is const and the advice must not carry over to the other cases.
    Method method = create_;
    method.oversize_advice = c.advice;
    FakeServerCall& call = create_call(grpc_prefix(0));
    // The budget is built for each case but attached only where a connection bound is given. The
    // call receives a plain pointer, so the budget must stay alive until serve() has returned.
    const auto answers =
        std::make_shared<http::AnswerBudget>(runtime_.loop_executor(0), c.connection_bound, kBound);
    if (c.connection_bound != 0) call.set_answer_budget(answers.get());
    serve(call, method, DispatchSettings{.max_answer_size = c.max_answer_size});
    // Whatever was reserved for the answer has been given back by the end of the call, whether it
    // was sent or refused.
    EXPECT_EQ(answers->held(), 0u);
    if (c.status.empty()) {
      ASSERT_TRUE(call.response().trailers);
      EXPECT_EQ(client_status(*call.response().trailers), "0 ");
      EXPECT_FALSE(call.response().body().empty());
      continue;
    }
    // The size is checked before the head is sent, unlike the encoding limit, so the refusal can
    // still be a trailers-only answer with no body.
    ASSERT_TRUE(call.response().head_ended_stream) << trailers_only(call);
    EXPECT_EQ(client_status(call.response().head->headers), c.status);
    EXPECT_TRUE(call.response().body().empty());
  }
}

// An operation that writes its answer's encoding itself is answered as its message would be:
// the same frame, the same bounds and the same refusals, its size the size of its bytes.
TEST_F(DispatchTest, EncodedAnswerIsSentAndBoundAsItsMessage) {
  // Runs the ordinary operation and encodes its result by hand, so both methods answer from the
  // same Handler and can differ only in how dispatch treats the message.
  const Method encoded = unary_method<CreateNamespaceRequest, Encoded<NamespaceResponse>>(
      "CreateNamespace",
      [handler = handler_](CallRequest<CreateNamespaceRequest> request)
          -> asio::awaitable<Result<CallResponse<Encoded<NamespaceResponse>>>> {
        Result<CallResponse<NamespaceResponse>> built =
            co_await create_namespace(handler, std::move(request));
        // A refusal has no message to encode, so the status is passed on unchanged.
        if (!built.ok()) co_return std::move(built).status();
        CallResponse<Encoded<NamespaceResponse>> response;
        response.metadata = std::move(built.value().metadata);
        response.message.bytes = codec::encode_to_vec(built.value().message);
        co_return std::move(response);
      });
  struct Case {
    const char* name;
    std::size_t name_bytes;
    DispatchSettings settings;
  };
  // One case for each outcome: a 300-byte name is sent as it is, 9 + 2 = 11 bytes exceed the
  // answer bound of 10 and are refused in the head, and 8 + 2 = 10 exceed the encoding bound of 3
  // and fail in the trailers.
  const Case cases[] = {
      {"sent", 300, {}},
      {"past the answer bound", 9, DispatchSettings{.max_answer_size = 10}},
      {"past the encoding bound", 8, DispatchSettings{.max_encoding_size = 3}},
  };
  // What the client sees: the head, whether it ended the stream, the body and the trailers.
  const auto seen = [](const FakeServerCall& call) {
    const FakeServerCall::Response& response = call.response();
    return fmt::format("{}|{}|{}|{}", response.head ? lines(response.head->headers) : "-",
                       response.head_ended_stream, response.body(),
                       response.trailers ? lines(*response.trailers) : "-");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_->response.set_name(std::string(c.name_bytes, 'n'));
    FakeServerCall& as_message = create_call(grpc_prefix(0));
    serve(as_message, create_, c.settings);
    FakeServerCall& as_bytes = create_call(grpc_prefix(0));
    serve(as_bytes, encoded, c.settings);
    EXPECT_EQ(seen(as_bytes), seen(as_message));
  }
  // Three cases, each run once through either method. Without this count, two identical answers
  // could also come from calls that had not reached the operation.
  EXPECT_EQ(handler_->calls, 6);

  // A caller in the process gets the message back.
  Result<CallResponse<NamespaceResponse>> invoked = testing::run_bounded(
      runtime_, invoke_unary<NamespaceResponse>(encoded, CallRequest<CreateNamespaceRequest>{}),
      kBound);
  ASSERT_TRUE(invoked.ok());
  // The handler still holds the name set by the last case, which is 8 bytes long, and it comes
  // back decoded from the bytes the method wrote.
  EXPECT_EQ(invoked.value().message.name(), std::string(8, 'n'));
}

// A coroutine of its own so that its frame holds the listener, the handler and the token for as
// long as serving lasts; the task spawned from it needs nothing else kept alive for them.
asio::awaitable<void> serve_port(std::shared_ptr<http::Listener> listener,
                                 http::CallHandler handler, util::CancellationToken shutdown,
                                 http::Limits limits) {
  co_await listener->serve(std::move(handler), std::move(shutdown), limits);
}

// Unary answers of almost 4 MiB on one HTTP/2 connection whose peer opens no window: as many as
// the connection's bound holds are serialized and held, as many again wait for room with their
// messages unserialized, and the rest are refused at once (RST_STREAM ENHANCE_YOUR_CALM). The
// ones waiting go out once the peer reads, or are refused when no room comes within the wait
// time-out; meanwhile the process grows by far less than the answers would take.
TEST_F(DispatchTest, UnaryAnswersAPeerDoesNotReadWaitForRoomWithinTheConnectionsBound) {
  using namespace std::chrono_literals;
  using testing::H2Client;
  // A number of bytes, 16 MiB, which hides the file's ten-second kBound inside this test. That is
  // why run_bounded at the end is not given it and uses its default time.
  constexpr std::size_t kBound = std::size_t{16} << 20;
  constexpr int kCalls = 100;  // 400 MiB of answers in all
  constexpr int kHeld = 4;     // each frame a little less than a quarter of the bound
  constexpr int kWaiting = 4;  // as many bytes again
  static constexpr std::uint32_t kEnhanceYourCalm = 11;
  // The name has 4194240 bytes, so the message has 4194245 and the frame 4194250. Four frames take
  // 16777000 of the 16777216 bytes in the bound, which leaves 216: a fifth has to wait.
  handler_->response.set_name(std::string(kDefaultMaxAnswerSize - 64, 'n'));
  const std::size_t frame_size = frame_of(handler_->response).size();
  const std::string request = frame_of(namespace_request("big"));
  // With a 60 s wait the four waiting answers are still there when the client starts to read, so 8
  // calls are served and 92 refused. With 100 ms they time out first, leaving 4 served and 96
  // refused.
  const struct {
    const char* name;
    std::chrono::milliseconds wait;
    int served;
  } cases[] = {
      {"the peer reads within the wait", 60s, kHeld + kWaiting},
      {"no room within the wait", 100ms, kHeld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 lets the system choose a free port, which the client then asks the listener for.
    auto listener = std::make_shared<http::Listener>(
        http::Listener::bind(runtime_.loop_executor(0), {asio::ip::address_v4::loopback(), 0}));
    util::CancellationToken shutdown;
    http::CallHandler handler = [method = create_](http::ServerCall& call) {
      return dispatch(method, call, {}, {});
    };
    util::Task server = util::spawn(runtime_.loop_executor(0),
                                    serve_port(listener, std::move(handler), shutdown,
                                               http::Limits{.max_connection_answer_buffer = kBound,
                                                            .answer_wait_timeout = c.wait}),
                                    "server");
    const std::size_t before = testing::resident_kib();
    {
      // With a window of zero the server can send headers but no data, because HTTP/2 flow control
      // covers only DATA frames. That keeps the answers in the server's memory and still lets the
      // client see which calls have a head.
      H2Client client(listener->local_endpoint().port(),
                      {.initial_window_size = 0, .manual_window = true});
      std::vector<std::int32_t> ids;
      for (int i = 0; i < kCalls; ++i) {
        ids.push_back(client.start_request(
            H2Client::post(std::string(kServicePrefix) + "CreateNamespace",
                           {{"content-type", "application/grpc"}, {"te", "trailers"}}),
            false));
        client.send_data(ids.back(), request, true);
      }
      const auto streams = [&](auto which) {
        return std::count_if(ids.begin(), ids.end(),
                             [&](std::int32_t id) { return which(client.stream(id)); });
      };
      // Tells held answers from waiting ones: a held one has sent its head and is blocked on its
      // data, while a waiting one has sent nothing yet.
      const auto held = [](const H2Client::Stream& stream) { return !stream.headers.empty(); };
      const auto refused = [](const H2Client::Stream& stream) {
        return stream.reset_code == kEnhanceYourCalm;
      };
      // In the first case this is reached with four calls still waiting, neither held nor refused.
      // In the second it also takes in the time-out that turns those four into refusals.
      ASSERT_TRUE(client.wait_until(
          [&] { return streams(held) == kHeld && streams(refused) == kCalls - c.served; },
          "the answers held and refused"));
      const std::size_t after = testing::resident_kib();
      // The min keeps the unsigned subtraction from wrapping when the process has shrunk: the
      // growth then counts as zero. The limit of 200 MiB is half of what all the answers would
      // take together.
      EXPECT_LT(after - std::min(before, after), 200u * 1024) << "KiB before: " << before;

      // HTTP/2 applies a new initial window to streams that are already open, so each goes from
      // zero to 8 MiB, room enough for a whole frame of 4194250 bytes.
      client.set_initial_window_size(8 << 20);
      client.set_auto_consume(true);
      for (const std::int32_t id : ids) {
        // Refused streams have no data or trailers to check. The others must arrive complete,
        // including those that had to wait for room.
        if (client.stream(id).reset_code) continue;
        ASSERT_TRUE(client.wait_closed(id));
        EXPECT_EQ(client.stream(id).data.size(), frame_size);
        EXPECT_EQ(client.stream(id).trailer("grpc-status"), "0");
      }
      // Counted again after the reading: in the first case the four that waited now have their
      // heads too, which brings the number to 8, and no further call was refused meanwhile.
      EXPECT_EQ(streams(held), c.served);
      EXPECT_EQ(streams(refused), kCalls - c.served);
    }
    // The client is gone by the end of the inner block. The server is then stopped and joined, so
    // that it does not run on into the next case.
    shutdown.cancel();
    testing::run_bounded(runtime_, server.join());
  }
}

// Counts references to the Handler to prove that dispatch keeps no operation alive after the call,
// whether it succeeded, was refused or was aborted.
TEST_F(DispatchTest, CallHoldsTheHandlerOnlyWhileItRuns) {
  // Covers the fixture's own pointer and the copies captured by create_ and delete_, which stay
  // the same throughout the test.
  const long baseline = handler_.use_count();
  {
    FakeServerCall& ok = create_call(grpc_prefix(0));
    serve(ok, create_);
    EXPECT_EQ(handler_.use_count(), baseline);
    handler_->refusal = CallStatus(Code::not_found, "gone");
    FakeServerCall& refused = create_call(grpc_prefix(0));
    serve(refused, create_);
    EXPECT_EQ(handler_.use_count(), baseline);
    handler_->seen.reset();
  }

  // Aborted while the operation waits: its computation is dropped and the reference with it.
  handler_->park = std::make_shared<Latch>();
  FakeServerCall& parked = create_call(grpc_prefix(0));
  util::Task task = util::spawn(runtime_.executor(), dispatch(create_, parked, {}), "call");
  // Must come before the count: once the latch is open the operation's coroutine exists, and its
  // handler parameter is the one extra reference. The refusal left from above plays no part, since
  // the operation parks before it looks at it.
  testing::wait_or_die(*handler_->park, kBound, "the operation");
  EXPECT_EQ(handler_.use_count(), baseline + 1);
  task.abort();
  EXPECT_TRUE(testing::run_bounded(runtime_, task.join(), kBound));  // ended by the abort
  // Read only after the join, when the aborted call has finished unwinding. Before that the
  // coroutine frame could still hold its reference.
  EXPECT_EQ(handler_.use_count(), baseline);
  EXPECT_FALSE(parked.response().head);
}

// The head goes out before the first item is asked for, so a client of a quiet stream learns at
// once that the call was accepted. The end marker is the third pull, and the item behind it stays
// in the script.
TEST_F(DispatchTest, StreamItemsAreFramedAndTheEndIsStatusZero) {
  std::shared_ptr<Script> script = stream_handler_->script;
  script->items.emplace_back(part("s1"));
  script->items.emplace_back(part("s2"));
  script->items.emplace_back(std::nullopt);
  script->items.emplace_back(part("never"));
  FakeServerCall call(request_head("StreamSessionParts"));
  // Lets the stream look at the call during the first pull; it has to be set before serve()
  // starts.
  script->call = &call;
  call.add_body(grpc_prefix(0));
  call.end_body();
  serve(call, stream_);
  EXPECT_TRUE(script->head_sent_at_first_pull);
  EXPECT_EQ(lines(call.response().head->headers), "content-type: application/grpc\n");
  EXPECT_EQ(call.response().data.size(), 2u);  // each item sent as it came
  EXPECT_EQ(session_ids(call), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(lines(*call.response().trailers), "grpc-status: 0\n");
  EXPECT_EQ(script->pulls, 3);
  EXPECT_TRUE(script->destroyed);
}

// Items already sent cannot be taken back, so the error follows them as status 13 in the trailers,
// and the stream is dropped with an item still queued.
TEST_F(DispatchTest, StreamErrorItemEndsTheBodyAfterTheItemsBeforeIt) {
  std::shared_ptr<Script> script = stream_handler_->script;
  script->items.emplace_back(part("s1"));
  script->items.emplace_back(part("s2"));
  script->items.emplace_back(CallStatus(Code::internal, "failed to decode channel event: bad"));
  script->items.emplace_back(part("never"));
  FakeServerCall call(request_head("StreamSessionParts"));
  call.add_body(grpc_prefix(0));
  call.end_body();
  serve(call, stream_);
  EXPECT_EQ(session_ids(call), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(lines(*call.response().trailers),
            "grpc-status: 13\n"
            "grpc-message: failed%20to%20decode%20channel%20event:%20bad\n");
  EXPECT_EQ(script->pulls, 3);  // not polled again after the error
  EXPECT_TRUE(script->destroyed);
}

// Even with no items the answer is not trailers-only: the head was sent before the stream was
// pulled, so the status has to come in a block of its own.
TEST_F(DispatchTest, StreamThatEndsAtOnceSendsOnlyTheHeadAndStatusZero) {
  stream_handler_->script->items.emplace_back(std::nullopt);
  FakeServerCall call(request_head("StreamSessionParts"));
  call.add_body(grpc_prefix(0));
  call.end_body();
  serve(call, stream_);
  EXPECT_FALSE(call.response().head_ended_stream);
  EXPECT_TRUE(call.response().data.empty());
  EXPECT_EQ(lines(*call.response().trailers), "grpc-status: 0\n");
}

// The first event is 5 bytes and fits the limit of 10; the second is 54 and ends the stream with
// status 11. The pull count of 2 shows that the stream is given up there and the item is not
// skipped.
TEST_F(DispatchTest, StreamItemThatCannotBeFramedEndsTheBodyWithItsStatus) {
  std::shared_ptr<Script> script = stream_handler_->script;
  script->items.emplace_back(part("a"));
  script->items.emplace_back(part(std::string(50, 'b')));
  script->items.emplace_back(part("never"));
  FakeServerCall call(request_head("StreamSessionParts"));
  call.add_body(grpc_prefix(0));
  call.end_body();
  serve(call, stream_, DispatchSettings{.max_encoding_size = 10});
  EXPECT_EQ(session_ids(call), (std::vector<std::string>{"a"}));
  EXPECT_EQ(client_status(*call.response().trailers),
            "11 Error, encoded message length too large: found 54 bytes, the limit is: 10 bytes");
  EXPECT_EQ(script->pulls, 2);
}

// The operation fails before there is a stream, so no head has gone out and the status can travel
// in it, as for a unary call. The identity encoding in the request is accepted and does not alter
// the answer.
TEST_F(DispatchTest, StreamRefusedByTheOperationIsATrailersOnlyAnswer) {
  stream_handler_->refusal =
      CallStatus(Code::invalid_argument, "session_names must contain at least one session");
  FakeServerCall call(request_head("StreamSessionParts", {{"grpc-encoding", "identity"}}));
  call.add_body(grpc_prefix(0));
  call.end_body();
  serve(call, stream_);
  EXPECT_EQ(trailers_only(call),
            "content-type: application/grpc\n"
            "grpc-status: 3\n"
            "grpc-message: session_names%20must%20contain%20at%20least%20one%20session\n");
  EXPECT_EQ(stream_handler_->script->pulls, 0);
}

// The script holds one item and no end marker, so the second pull opens the latch and waits. By
// then s1 has been sent, and the abort arrives while dispatch is suspended inside next().
TEST_F(DispatchTest, AbortedStreamingCallDropsItsItemStream) {
  std::shared_ptr<Script> script = stream_handler_->script;
  script->items.emplace_back(part("s1"));
  FakeServerCall call(request_head("StreamSessionParts"));
  call.add_body(grpc_prefix(0));
  call.end_body();
  const long baseline = stream_handler_.use_count();
  util::Task task = util::spawn(runtime_.executor(), dispatch(stream_, call, {}), "stream");
  testing::wait_or_die(*script->waiting, kBound, "the second pull");
  task.abort();
  EXPECT_TRUE(testing::run_bounded(runtime_, task.join(), kBound));
  EXPECT_TRUE(script->destroyed);
  EXPECT_EQ(session_ids(call), (std::vector<std::string>{"s1"}));
  // An aborted call writes no status: the body stops after the items already sent, and the stream
  // and the handler reference are released with the coroutine.
  EXPECT_FALSE(call.response().trailers);
  EXPECT_EQ(stream_handler_.use_count(), baseline);
}

}  // namespace
}  // namespace kovra::gateway::grpc
