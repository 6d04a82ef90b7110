/*
 * Serves fake calls through the service handler and checks which of them reach an operation, which
 * are refused, and what is sent back. The fixture joins one method table and one interceptor to
 * two shared records: the operations write into Operations, the interceptor writes into Gate. A
 * test first sets the gate's answer, then serves a call, then reads both records and the call's
 * response. The last test works on a method table directly, without handler or runtime.
 */
#include "gateway/grpc/service.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kovra/events/events.pb.h"
#include "kovra/gateway/resources.pb.h"
#include "kovra/gateway/sessions_and_channels.pb.h"
#include "testing/async.h"
#include "testing/fake_server_call.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::gateway::grpc {
namespace {

namespace asio = boost::asio;
using kovra::events::SessionMessagePartEvent;
using kovra::gateway::GetAgentRequest;
using kovra::gateway::GetAgentResponse;
using kovra::gateway::StreamSessionPartsBatchRequest;
using kovra::gateway::StreamSessionPartsRequest;
using testing::FakeServerCall;

constexpr auto kBound = std::chrono::seconds(10);

// Writes the fields in their stored order, one per line, so a single comparison covers names,
// values, order and the absence of further fields.
std::string lines(const Metadata& fields) {
  std::string text;
  for (const auto& [name, value] : fields) text += name + ": " + value + "\n";
  return text;
}

// Status 12 is UNIMPLEMENTED. The order of the lines counts, since lines() keeps it: here the
// status precedes the content type, while the interceptor's refusal has the content type first.
const std::string kUnknownMethod =
    "grpc-status: 12\n"
    "content-type: application/grpc\n";

// A value that a layer in front attaches to a call.
struct Principal {
  std::string name;
};

// Which operation each call reached, and what it saw.
struct Operations {
  std::vector<std::string> reached;
  // Kept as the pointer itself, so a test can tell the very object the gate attached from an equal
  // copy.
  std::shared_ptr<const Principal> principal;
};

// Both parameters are taken by value: the coroutine's frame then owns them and does not depend on
// the lambda that started it.
asio::awaitable<Result<CallResponse<GetAgentResponse>>> get_agent(
    std::shared_ptr<Operations> operations, CallRequest<GetAgentRequest> request) {
  operations->reached.push_back("get_agent");
  operations->principal = request.extensions.get<Principal>();
  co_return CallResponse<GetAgentResponse>();
}

// The first next() already returns nullopt, the end of the stream, so a streaming call reaches its
// OK trailers without an item.
class EndedStream final : public ItemStream<SessionMessagePartEvent> {
 public:
  asio::awaitable<std::optional<Result<SessionMessagePartEvent>>> next() override {
    co_return std::nullopt;
  }
};

// Serves both streaming methods; `name` is what tells them apart in the record. The request is
// left unnamed because its content plays no part.
template <typename Request>
asio::awaitable<Result<CallResponse<ItemStreamPtr<SessionMessagePartEvent>>>> stream(
    std::shared_ptr<Operations> operations, std::string name, CallRequest<Request>) {
  operations->reached.push_back(std::move(name));
  CallResponse<ItemStreamPtr<SessionMessagePartEvent>> response;
  response.message = std::make_unique<EndedStream>();
  co_return std::move(response);
}

// Each lambda holds its own shared pointer to the record, so the table keeps it alive. Methods are
// added under their bare names but found by full path: "GetAgent" becomes
// "/kovra.gateway.GatewayService/GetAgent".
std::shared_ptr<MethodTable> make_table(const std::shared_ptr<Operations>& operations) {
  auto table = std::make_shared<MethodTable>();
  table->add(unary_method<GetAgentRequest, GetAgentResponse>(
      "GetAgent", [operations](CallRequest<GetAgentRequest> request) {
        return get_agent(operations, std::move(request));
      }));
  table->add(streaming_method<StreamSessionPartsRequest, SessionMessagePartEvent>(
      "StreamSessionParts", [operations](CallRequest<StreamSessionPartsRequest> request) {
        return stream(operations, "stream_session_parts", std::move(request));
      }));
  // Its name begins with the whole of the previous one, so a lookup that matched by prefix could
  // reach the wrong stream.
  table->add(streaming_method<StreamSessionPartsBatchRequest, SessionMessagePartEvent>(
      "StreamSessionPartsBatch", [operations](CallRequest<StreamSessionPartsBatchRequest> request) {
        return stream(operations, "stream_session_parts_batch", std::move(request));
      }));
  return table;
}

// What the interceptor saw, and its answer.
struct Gate {
  int calls = 0;
  Metadata headers;
  // When set, it wins over `attach`: a refused call gets no extensions.
  std::optional<CallStatus> refusal;
  std::shared_ptr<const Principal> attach;
};

// The gate is shared, not copied, so a test can change the answer after the handler was built. The
// count and the headers are recorded before the decision, so refused calls show up too.
Interceptor gate_interceptor(std::shared_ptr<Gate> gate) {
  return [gate](const Metadata& headers, Extensions& extensions) -> std::optional<CallStatus> {
    ++gate->calls;
    gate->headers = headers;
    if (gate->refusal) return gate->refusal;
    if (gate->attach) extensions.insert(gate->attach);
    return std::nullopt;
  };
}

std::unique_ptr<FakeServerCall> grpc_call(std::string path, std::string method = "POST",
                                          Metadata headers = {}) {
  http::RequestHead head;
  head.method = std::move(method);
  head.path = std::move(path);
  head.headers = std::move(headers);
  auto call = std::make_unique<FakeServerCall>(std::move(head));
  // Five zero bytes form one complete gRPC message: a compression flag of 0 and a four-byte length
  // of 0, hence an empty protobuf message with default fields.
  call->add_body(std::string(5, '\0'));
  call->end_body();
  return call;
}

// Members are initialized in the order of declaration, so the records must stay above the table
// and the handler that are built from them. Each test gets a fresh fixture and thus starts with
// empty records.
class ServiceTest : public ::testing::Test {
 protected:
  void serve(FakeServerCall& call) { testing::run_bounded(runtime_, handler_(call), kBound); }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 2}};
  std::shared_ptr<Operations> operations_ = std::make_shared<Operations>();
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<MethodTable> table_ = make_table(operations_);
  http::CallHandler handler_ = service_handler(table_, gate_interceptor(gate_));
};

TEST_F(ServiceTest, PathMustEqualAMethodPathByteForByte) {
  const std::string service = "/kovra.gateway.GatewayService";
  struct Case {
    std::string path;
    std::string method;
    std::string reached;  // empty: the unknown-method reply
    bool intercepted;
  };
  // The query is cut at the first '?', so the slash in "x=/y" does no harm. Nothing else is
  // normalized: "%47" is not decoded to 'G', and a doubled or trailing slash makes another path.
  // The bare service name is not intercepted, as it lacks the slash that ends the prefix, whereas
  // the service name with only that slash is.
  const Case cases[] = {
      {service + "/GetAgent", "POST", "get_agent", true},
      {service + "/GetAgent?alt=json&x=/y", "POST", "get_agent", true},
      {service + "/GetAgent", "GET", "get_agent", true},
      {service + "/StreamSessionParts", "POST", "stream_session_parts", true},
      {service + "/StreamSessionPartsBatch", "POST", "stream_session_parts_batch", true},
      {service + "/getAgent", "POST", "", true},
      {service + "/GetAgent/", "POST", "", true},
      {service + "/%47etAgent", "POST", "", true},
      {service + "//GetAgent", "POST", "", true},
      {service + "/", "POST", "", true},
      {service + "/GetAgen", "POST", "", true},
      {service, "POST", "", false},
      {"/kovra.gateway.GatewayServiceX/GetAgent", "POST", "", false},
      {"/other.Service/GetAgent", "POST", "", false},
      {"/", "POST", "", false},
      {"", "POST", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The fixture is shared by all cases of the loop, so what the previous one left must go first.
    operations_->reached.clear();
    gate_->calls = 0;
    std::unique_ptr<FakeServerCall> call = grpc_call(c.path, c.method);
    serve(*call);
    // An unknown method inside the service still passes the interceptor once; a path outside the
    // prefix never gets there.
    EXPECT_EQ(gate_->calls, c.intercepted ? 1 : 0);
    if (!c.reached.empty()) {
      EXPECT_EQ(operations_->reached, std::vector<std::string>{c.reached});
      ASSERT_TRUE(call->response().trailers);
      EXPECT_EQ(lines(*call->response().trailers), "grpc-status: 0\n");
      continue;
    }
    EXPECT_TRUE(operations_->reached.empty());
    ASSERT_TRUE(call->response().head);
    // The refusal is HTTP 200 with the gRPC status in the head, which also ends the stream. The
    // request body stays unread.
    EXPECT_EQ(call->response().head->status, 200u);
    EXPECT_EQ(lines(call->response().head->headers), kUnknownMethod);
    EXPECT_TRUE(call->response().head_ended_stream);
    EXPECT_EQ(call->reads(), 0);
  }
}

TEST_F(ServiceTest, InterceptorSeesTheHeadersAndItsExtensionsReachTheOperation) {
  gate_->attach = std::make_shared<const Principal>(Principal{"alice"});
  std::unique_ptr<FakeServerCall> call =
      grpc_call("/kovra.gateway.GatewayService/GetAgent", "POST",
                {{"authorization", "Bearer token"}, {"content-type", "application/grpc"}});
  serve(*call);
  EXPECT_EQ(lines(gate_->headers),
            "authorization: Bearer token\n"
            "content-type: application/grpc\n");
  ASSERT_EQ(operations_->reached.size(), 1u);
  // Compares pointers, so the operation must have received the same object, not one with the same
  // name.
  EXPECT_EQ(operations_->principal, gate_->attach);
  // Its connection counts as authenticated from now on.
  EXPECT_TRUE(call->authenticated());
}

TEST_F(ServiceTest, RefusalOfTheInterceptorIsAnsweredBeforeRouting) {
  gate_->refusal = CallStatus(Code::unauthenticated, "Missing authorization header");
  struct Case {
    std::string path;
    std::string fields;
  };
  // Code 16 is UNAUTHENTICATED. The message travels percent-encoded, so each space arrives as %20.
  const std::string refused =
      "content-type: application/grpc\n"
      "grpc-status: 16\n"
      "grpc-message: Missing%20authorization%20header\n";
  // The second path names no method, yet gets the same refusal as the first: without passing the
  // interceptor, a caller cannot tell which methods exist.
  const Case cases[] = {
      {"/kovra.gateway.GatewayService/GetAgent", refused},
      {"/kovra.gateway.GatewayService/NoSuchMethod", refused},
      {"/elsewhere/GetAgent", kUnknownMethod},  // outside the service: no interceptor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::unique_ptr<FakeServerCall> call = grpc_call(c.path);
    serve(*call);
    EXPECT_TRUE(call->response().head_ended_stream);
    EXPECT_EQ(lines(call->response().head->headers), c.fields);
    EXPECT_EQ(call->reads(), 0);
    // The call is marked only after the interceptor has let it through, so neither a refusal nor a
    // path outside the service marks it.
    EXPECT_FALSE(call->authenticated());
  }
  // The record is not cleared between the cases, so this one check covers them all.
  EXPECT_TRUE(operations_->reached.empty());
}

TEST_F(ServiceTest, EmptyInterceptorLetsEveryCallThrough) {
  // An empty std::function throws when called, so the handler has to test for it first; with none
  // there is also nothing that would mark the call authenticated.
  http::CallHandler open = service_handler(table_, Interceptor());
  std::unique_ptr<FakeServerCall> call = grpc_call("/kovra.gateway.GatewayService/GetAgent");
  testing::run_bounded(runtime_, open(*call), kBound);
  EXPECT_EQ(operations_->reached, std::vector<std::string>{"get_agent"});
  // No credential was checked.
  EXPECT_FALSE(call->authenticated());
}

TEST_F(ServiceTest, HandlerHoldsTheTableAndReleasesWhatEachCallTook) {
  // A null table is refused when the handler is built, not at its first call.
  EXPECT_THROW(service_handler(nullptr, Interceptor()), Error);
  // Includes what the fixture itself holds, so the checks below look at differences only: one more
  // for the new handler, none left over by a finished call.
  const long baseline = table_.use_count();
  http::CallHandler handler = service_handler(table_, gate_interceptor(gate_));
  const long with_handler = table_.use_count();
  EXPECT_EQ(with_handler, baseline + 1);
  std::unique_ptr<FakeServerCall> call = grpc_call("/kovra.gateway.GatewayService/GetAgent");
  testing::run_bounded(runtime_, handler(*call), kBound);
  EXPECT_EQ(operations_->reached, std::vector<std::string>{"get_agent"});
  EXPECT_EQ(table_.use_count(), with_handler);
  // Assigning nullptr destroys the stored callable and with it the handler's hold on the table.
  handler = nullptr;
  EXPECT_EQ(table_.use_count(), baseline);
}

TEST(MethodTableTest, FindsOnlyTheExactPathAndRefusesABadEntry) {
  MethodTable table;
  const auto operation =
      [](CallRequest<GetAgentRequest>) -> asio::awaitable<Result<CallResponse<GetAgentResponse>>> {
    co_return CallResponse<GetAgentResponse>();
  };
  table.add(unary_method<GetAgentRequest, GetAgentResponse>("GetAgent", operation));
  EXPECT_EQ(table.size(), 1u);

  const std::string longer = "/kovra.gateway.GatewayService/GetAgents";
  // The view ends just before the final 's' and has no terminator there, so a lookup that read
  // beyond its length would see "GetAgents" and miss.
  const Method* found = table.find(std::string_view(longer).substr(0, longer.size() - 1));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->path, "/kovra.gateway.GatewayService/GetAgent");
  EXPECT_EQ(found->request_prototype, &GetAgentRequest::default_instance());
  EXPECT_EQ(table.find(longer), nullptr);
  EXPECT_EQ(table.find("/kovra.gateway.GatewayService/getagent"), nullptr);

  EXPECT_THROW(table.add(unary_method<GetAgentRequest, GetAgentResponse>("GetAgent", operation)),
               Error);
  // The name is new, so only the missing operation can be the reason for the refusal.
  Method no_operation = unary_method<GetAgentRequest, GetAgentResponse>("Other", operation);
  no_operation.invoke = nullptr;
  EXPECT_THROW(table.add(std::move(no_operation)), Error);
  // Still 1: neither refused entry left anything in the table.
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace kovra::gateway::grpc
