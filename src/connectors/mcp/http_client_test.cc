/*
 * Runs the MCP client over streamable HTTP against servers whose replies each test scripts. A fake
 * answers by the message's method, the test server records the requests, and the tests compare
 * both the call's text or error and what was sent. The fixture holds the runtime, settings and
 * token source that the sessions share; a test changes the settings before it calls. Apart from
 * these sessions, one test drives the exchange client alone and the last one talks to a real
 * server in a child process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "connectors/mcp/auth_broker.h"
#include "connectors/mcp/client.h"
#include "connectors/mcp/http_transport.h"
#include "connectors/mcp/test_peers.h"
#include "net/client.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/nested_json.h"
#include "util/runtime.h"

namespace kovra::connectors::mcp {
namespace {

namespace asio = boost::asio;
using kovra::testing::HttpTestReply;
using kovra::testing::HttpTestRequest;
using kovra::testing::HttpTestServer;
using nlohmann::json;
using namespace std::chrono_literals;

// The id is copied from the request as JSON, number or string, because JSON-RPC pairs a response
// with its request by that id.
json rpc_result(const json& request, json result) {
  return {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}};
}

// The version must be one of kProtocolVersions, or the handshake fails before a test reaches its
// own subject.
const json kInitializeResult = {{"protocolVersion", "2025-06-18"},
                                {"capabilities", {{"tools", json::object()}}},
                                {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};

// The client renders this result as the text followed by "\n\n", which is why the tests expect
// "called\n\n" for "called".
json text_result(const std::string& text) {
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
}

// A streamable-HTTP MCP server of fixed answers: initialize is answered with JSON and the
// session id "session-1" (or `session_id`), notifications with 202, tools/call by `on_call`,
// DELETE with `delete_status`.
struct FakeMcp {
  // Receives each request other than initialize, so the listing tests answer tools/list through it
  // as well.
  std::function<HttpTestReply(const json& request)> on_call = [](const json& request) {
    return HttpTestReply::json(200, rpc_result(request, text_result("called")).dump());
  };
  std::string session_id = "session-1";
  int delete_status = 200;

  // The handler keeps a pointer to this object, so the fake must outlive the server that uses it;
  // the tests declare the fake first. It also means that the fields are read when a request
  // arrives, not when the handler is made.
  HttpTestServer::Handler handler() const {
    return [this](const HttpTestRequest& request) {
      if (request.method == "DELETE") return HttpTestReply{.status = delete_status};
      // With exceptions turned off, a body that is not JSON parses to a discarded value, for which
      // contains() is false, so it ends in the 202 branch below instead of throwing inside the
      // server.
      const json message = json::parse(request.body, nullptr, false);
      // Notifications, and the client's answers to requests of the server.
      if (!message.contains("id") || !message.contains("method")) {
        return HttpTestReply::json(202, R"({"ignored":true})");
      }
      if (message["method"] == "initialize") {
        HttpTestReply reply =
            HttpTestReply::json(200, rpc_result(message, kInitializeResult).dump());
        // The session id is given in this one reply; the client has to remember it and repeat it
        // on its later requests.
        reply.headers.push_back({"Mcp-Session-Id", session_id});
        return reply;
      }
      return on_call(message);
    };
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  McpConnectionConfig http_config(std::string url) {
    McpConnectionConfig config;
    config.name = "remote";
    config.server_ref = "remote";
    config.transport = "http";
    config.target = std::move(url);
    return config;
  }

  // Runs a whole session: connect, handshake, one tools/call and close. The settings are passed by
  // value, so a change to settings_ counts from the next call on.
  std::string call(McpConnectionConfig config, json arguments = json::object()) {
    return kovra::testing::run_bounded(
        runtime_,
        call_tool_for_config(std::move(config), "tool", std::move(arguments), settings_, tokens_),
        60s);
  }

  std::string call_error(McpConnectionConfig config) {
    try {
      call(std::move(config));
    } catch (const Error& error) {
      return error.message();
    }
    // A text that no expected error equals, so a call that wrongly succeeds shows up as a plain
    // mismatch.
    return "(no error)";
  }

  std::vector<McpTool> list(McpConnectionConfig config) {
    return kovra::testing::run_bounded(
        runtime_, list_tools_for_config(std::move(config), settings_, tokens_), 60s);
  }

  util::Runtime runtime_{{.threads = 2}};
  McpClientSettings settings_;
  // The client's functions take this by reference, so it lives in the fixture and outlasts the
  // coroutines that run_bounded drives.
  AuthBrokerTokens tokens_{net::Client::create(), util::now_micros};
};

TEST_F(HttpClientTest, ReadsRepliesByTheirContentType) {
  const struct {
    const char* content_type;
    bool event_stream;
    std::string expected;  // the call's text, or its error
  } cases[] = {
      {"application/json; charset=utf-8", false, "called\n\n"},
      {"TEXT/Event-Stream", true, "called\n\n"},
      {"text/html", false, "unexpected content type: text/html"},
  };
  for (const auto& row : cases) {
    FakeMcp fake;
    // The reply's shape and its declared type are set separately: the header list is replaced as a
    // whole, so the content type under test is the one sent.
    fake.on_call = [&](const json& request) {
      const std::string message = rpc_result(request, text_result("called")).dump();
      HttpTestReply reply = row.event_stream ? HttpTestReply::sse("data: " + message + "\n\n")
                                             : HttpTestReply::json(200, message);
      reply.headers = {{"Content-Type", row.content_type}};
      return reply;
    };
    HttpTestServer server(fake.handler());
    // The expected column serves both outcomes. A text that ends in two newlines is a result, to
    // be compared with call(); anything else is an error message, to be compared with
    // call_error().
    EXPECT_EQ(row.expected.ends_with("\n\n") ? call(http_config(server.url("/mcp")))
                                             : call_error(http_config(server.url("/mcp"))),
              row.expected)
        << row.content_type;
  }
  // No Content-Type at all, as a 204 has none.
  FakeMcp fake;
  fake.on_call = [](const json&) { return HttpTestReply{.status = 204}; };
  HttpTestServer server(fake.handler());
  EXPECT_EQ(call_error(http_config(server.url("/mcp"))), "unexpected content type: none");
}

// A hostile server's listing is bounded in pages and in the bytes of the tools gathered over
// them, each page within the message bound: the listing fails as a whole.
TEST_F(HttpClientTest, AListingIsBoundedInPagesAndBytes) {
  FakeMcp fake;
  fake.on_call = [](const json& request) {
    // The cursor is the page number as text. The first request carries none and gets page 0, whose
    // nextCursor is "1"; page 9 gives no cursor, which ends the listing after 10 pages of 4 tools,
    // 40 in all.
    const int page = request["params"].contains("cursor")
                         ? std::stoi(request["params"]["cursor"].get<std::string>())
                         : 0;
    json tools = json::array();
    for (int i = 0; i < 4; ++i) {
      tools.push_back({{"name", fmt::format("tool_{}_{}", page, i)},
                       {"description", std::string(1000, 'd')},
                       {"inputSchema", {{"type", "object"}}}});
    }
    json result = {{"tools", tools}};
    if (page < 9) result["nextCursor"] = std::to_string(page + 1);
    return HttpTestReply::json(200, rpc_result(request, result).dump());
  };
  HttpTestServer server(fake.handler());
  // Each failing row can meet just one bound. The descriptions alone come to 40 * 1000 = 40,000
  // bytes, which is over 20,000, while the whole listing stays under 64 * 1024 = 65,536; its 10
  // pages are over 5 and far under 100.
  const struct {
    std::size_t max_pages;
    std::size_t max_bytes;
    std::string error;  // empty: the listing succeeds
  } cases[] = {
      {100, 64 * 1024, ""},
      {5, 64 * 1024, "MCP server 'remote' listed more than 5 pages of tools"},
      {100, 20'000,
       "MCP server 'remote' listed more than 20000 bytes of tools (KOVRA_MCP_LIST_MAX_BYTES)"},
  };
  for (const auto& row : cases) {
    settings_.max_list_pages = row.max_pages;
    settings_.max_list_bytes = row.max_bytes;
    try {
      EXPECT_EQ(list(http_config(server.url("/mcp"))).size(), 40u);
      // Reached when the listing succeeds, so a row that names an error fails here instead of
      // passing unnoticed.
      EXPECT_EQ(row.error, "");
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), row.error);
    }
  }
}

TEST_F(HttpClientTest, SendsTheSessionIdAndDeletesTheSessionAtTheEnd) {
  // A server may refuse to delete a session: the call's result must be the same for 405 as for
  // 200, and the refusal leaves a line in the log.
  for (const int delete_status : {200, 405}) {
    FakeMcp fake;
    fake.delete_status = delete_status;
    HttpTestServer server(fake.handler());
    kovra::testing::CapturedLog log("kovra::connectors::mcp=debug");
    EXPECT_EQ(call(http_config(server.url("/mcp"))), "called\n\n");
    // Comparing two booleans checks both directions: the line is there for 405 and absent for 200.
    EXPECT_EQ(log.text().find("this server doesn't support deleting session") != std::string::npos,
              delete_status == 405);
    const std::vector<HttpTestRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);  // initialize, initialized, tools/call, DELETE
    // The first request cannot name a session, since the id arrives with the reply to it.
    EXPECT_EQ(requests[0].header("Mcp-Session-Id"), std::nullopt);
    EXPECT_EQ(requests[0].header("Accept"), "text/event-stream, application/json");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    for (std::size_t i = 1; i < 4; ++i) {
      EXPECT_EQ(requests[i].header("Mcp-Session-Id"), "session-1") << i;
    }
    // The whole params object is compared, so an extra member would fail the test; an empty
    // arguments object is sent as an object and not left out.
    EXPECT_EQ(json::parse(requests[2].body)["params"],
              (json{{"name", "tool"}, {"arguments", json::object()}}));
    EXPECT_EQ(requests[3].method, "DELETE");
  }
}

TEST_F(HttpClientTest, ASessionIdWithBytesOutsideVisibleAsciiIsNotTaken) {
  FakeMcp fake;
  // The escape ends after "80", because "i" is not a hexadecimal digit, so the id holds the single
  // byte 0x80 between two plain parts.
  fake.session_id = "bad\x80id";
  HttpTestServer server(fake.handler());
  // An unusable id does not fail the call; the client goes on as if the server had given none.
  EXPECT_EQ(call(http_config(server.url("/mcp"))), "called\n\n");
  const std::vector<HttpTestRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);  // no session, so nothing to delete
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), std::nullopt);
}

TEST_F(HttpClientTest, ErrorStatusesFailWithoutASecondAttempt) {
  for (const int status : {401, 403, 404, 500}) {
    // The status answers the very first request, initialize. A count of 1 therefore rules out a
    // retry, and also any later message of a session that never opened.
    HttpTestServer server([&](const HttpTestRequest&) { return HttpTestReply{.status = status}; });
    const std::string message = call_error(http_config(server.url("/mcp")));
    // Only the start is compared, which leaves the rest of the message free to change.
    EXPECT_TRUE(message.starts_with(fmt::format("MCP server answered HTTP {}", status))) << message;
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST_F(HttpClientTest, TheBearerTokenComesFromTheAuthorizationHeader) {
  // The client rebuilds the header from the token: whatever the letter case or spacing, and even
  // for a bare token, the server sees "Bearer " and the token.
  const struct {
    HeaderMap headers;
    std::optional<std::string> sent;
  } cases[] = {
      {{}, std::nullopt},
      {{{"authorization", "bearer  tok "}}, "Bearer tok"},
      {{{"Authorization", "bare-token"}}, "Bearer bare-token"},
  };
  for (const auto& row : cases) {
    FakeMcp fake;
    HttpTestServer server(fake.handler());
    McpConnectionConfig config = http_config(server.url("/mcp"));
    config.headers = row.headers;
    EXPECT_EQ(call(config), "called\n\n");
    // The loop covers the whole session, from initialize to the closing DELETE, so the token must
    // not be dropped on the way.
    for (const HttpTestRequest& request : server.requests()) {
      EXPECT_EQ(request.header("Authorization"), row.sent);
    }
  }
}

TEST_F(HttpClientTest, BadHeadersAndBadUrlsFail) {
  FakeMcp fake;
  HttpTestServer server(fake.handler());
  McpConnectionConfig basic = http_config(server.url("/mcp"));
  basic.headers = {{"Authorization", "Basic dXNlcjpwYXNz"}};
  EXPECT_EQ(call_error(basic),
            "Unsupported Authorization scheme 'Basic' for MCP transport; only Bearer is supported");
  McpConnectionConfig other = http_config(server.url("/mcp"));
  other.headers = {{"X-Api-Key", "k"}};
  EXPECT_EQ(call_error(other),
            "Unsupported HTTP header 'X-Api-Key' for MCP transport; only Authorization is "
            "currently supported");
  // Both header errors must come before any network traffic; the server of the two configurations
  // has seen no request.
  EXPECT_EQ(server.request_count(), 0u);
  // The wording for a malformed URL is left open; the test asks only for a failure.
  EXPECT_NE(call_error(http_config("not a url")), "(no error)");
}

TEST_F(HttpClientTest, AServerThatNeverAnswersInitializeFailsInTime) {
  // Lowered from the default so that the test ends soon. connect_timeout bounds the handshake, and
  // the error must name the server and the step that was late.
  settings_.connect_timeout = 300ms;
  HttpTestServer server([](const HttpTestRequest&) { return HttpTestReply::hanging(); });
  try {
    call(http_config(server.url("/mcp")));
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutError& error) {
    EXPECT_EQ(error.message(), "MCP server 'remote' did not answer initialize in time");
  }
}

TEST_F(HttpClientTest, RequestsOfTheServerDuringACallGetTheClientsDefaultAnswers) {
  FakeMcp fake;
  fake.on_call = [](const json& request) {
    const json ping = {{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "ping"}};
    const json sampling = {
        {"jsonrpc", "2.0"}, {"id", 7}, {"method", "sampling/createMessage"}, {"params", {}}};
    const json progress = {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}};
    // All four messages travel in one stream with the response last, so the client has to deal
    // with the server's ping, progress and sampling messages before it can finish the call.
    return HttpTestReply::sse(
        "data: " + ping.dump() + "\n\ndata: " + progress.dump() + "\n\ndata: " + sampling.dump() +
        "\n\ndata: " + rpc_result(request, text_result("done")).dump() + "\n\n");
  };
  HttpTestServer server(fake.handler());
  EXPECT_EQ(call(http_config(server.url("/mcp"))), "done\n\n");
  std::vector<json> answers;
  for (const HttpTestRequest& request : server.requests()) {
    const json message = json::parse(request.body, nullptr, false);
    // An answer is a JSON object without a method. The closing DELETE and the client's own
    // requests are passed over.
    if (message.is_object() && !message.contains("method")) answers.push_back(message);
  }
  // Two answers for three messages: the progress notification has no id and must get no reply. The
  // assertion also guards the indexing below.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (json{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"result", json::object()}}));
  // The number 7 and the string "srv-1" come back with their JSON types kept. The code -32601 is
  // JSON-RPC's "method not found", given for a request the client does not support.
  EXPECT_EQ(answers[1]["id"], 7);
  EXPECT_EQ(answers[1]["error"]["code"], -32601);
}

TEST_F(HttpClientTest, AnEventStreamThatEndsEarlyIsResumedAfterItsLastEvent) {
  FakeMcp fake;
  json call_request;
  fake.on_call = [&](const json& request) {
    // Kept for the GET handler, whose response must carry the id of the original tools/call
    // although the GET itself has no JSON body.
    call_request = request;
    return HttpTestReply::sse("id: e1\ndata:\n\n");  // the priming event, then the end
  };
  // Wraps the fake: a GET is answered with the resumed stream, and other requests go to the usual
  // handler.
  HttpTestServer server([&](const HttpTestRequest& request) {
    if (request.method == "GET") {
      return HttpTestReply::sse("id: e2\nevent: message\ndata: " +
                                rpc_result(call_request, text_result("resumed")).dump() + "\n\n");
    }
    return fake.handler()(request);
  });
  EXPECT_EQ(call(http_config(server.url("/mcp"))), "resumed\n\n");
  const std::vector<HttpTestRequest> requests = server.requests();
  // initialize, initialized, tools/call and the GET make four; the session's DELETE may follow,
  // hence "at least".
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[3].method, "GET");
  EXPECT_EQ(requests[3].header("Last-Event-ID"), "e1");
  EXPECT_EQ(requests[3].header("Accept"), "text/event-stream");
  EXPECT_EQ(requests[3].header("Mcp-Session-Id"), "session-1");
}

TEST_F(HttpClientTest, EventsAndBodiesAreBounded) {
  // The reply to initialize is far shorter than this, so the bound is first met by the
  // 2000-character result of the call.
  settings_.max_message_bytes = 1000;
  const std::string big(2000, 'x');
  enum class Reply { kEventWhole, kEventInPieces, kBody };
  const struct {
    Reply shape;
    const char* error;
  } cases[] = {{Reply::kEventWhole, "MCP server sent an event over 1000 bytes"},
               {Reply::kEventInPieces, "MCP server sent an event over 1000 bytes"},
               {Reply::kBody, "is larger than 1000 bytes"}};
  for (const auto& [shape, error] : cases) {
    FakeMcp fake;
    fake.on_call = [&](const json& request) {
      const std::string message = rpc_result(request, text_result(big)).dump();
      if (shape == Reply::kBody) return HttpTestReply::json(200, message);
      const std::string event = "data: " + message + "\n\n";
      std::vector<std::size_t> splits;
      if (shape == Reply::kEventInPieces) {
        // Cuts the event, a little over 2000 bytes, at 300, 600 and so on. No piece comes near
        // 1000 bytes, so the limit has to hold for the event as it is gathered, not for each piece
        // read.
        for (std::size_t at = 300; at < event.size(); at += 300) splits.push_back(at);
      }
      return HttpTestReply::sse(event, splits);
    };
    HttpTestServer server(fake.handler());
    EXPECT_THAT(call_error(http_config(server.url("/mcp"))), ::testing::HasSubstr(error))
        << static_cast<int>(shape);
  }
}

// A tools/list whose schema, or a tools/call whose structured content, nests past the JSON bound
// fails its call with the bound's error, by either kind of reply; at the bound it is read. The
// message's own levels count: a tool's inputSchema starts 4 levels down, structuredContent 2.
TEST_F(HttpClientTest, RepliesNestedPastTheJsonBoundFailTheirCall) {
  const std::string kTooDeep = "JSON nested deeper than 128 levels";
  // The depths follow from a bound of 128: a schema of 124 levels plus its 4 is read and 125 is
  // refused; structured content of 126 plus its 2 is read and 127 is refused. The rows of 100,000
  // show that a very deep reply ends in an error too.
  const struct {
    const char* name;
    bool list_tools;  // else tools/call
    std::size_t depth;
    bool event_stream;
    bool refused;
  } cases[] = {
      {"schema 100,000 deep", true, 100'000, false, true},
      {"schema 100,000 deep in an event", true, 100'000, true, true},
      {"schema at the bound", true, 124, false, false},
      {"schema one past", true, 125, true, true},
      {"structured content 100,000 deep", false, 100'000, false, true},
      {"structured content 100,000 deep in an event", false, 100'000, true, true},
      {"structured content at the bound", false, 126, true, false},
      {"structured content one past", false, 127, false, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string nested = kovra::testing::nested_json_objects(row.depth);
    FakeMcp fake;
    fake.on_call = [&](const json& request) {
      // The message is joined from text, so that the test itself never builds or dumps a JSON
      // value 100,000 levels deep.
      const std::string head = R"({"jsonrpc":"2.0","id":)" + request["id"].dump() + R"(,"result":)";
      const std::string message =
          row.list_tools
              ? head + R"({"tools":[{"name":"tool","inputSchema":)" + nested + "}]}}"
              : head + R"({"content":[{"type":"text","text":"called"}],"structuredContent":)" +
                    nested + "}}";
      return row.event_stream ? HttpTestReply::sse("data: " + message + "\n\n")
                              : HttpTestReply::json(200, message);
    };
    HttpTestServer server(fake.handler());
    const McpConnectionConfig config = http_config(server.url("/mcp"));
    std::string error = "(no error)";
    try {
      if (row.list_tools) {
        EXPECT_EQ(list(config).size(), 1u);
      } else {
        EXPECT_THAT(call(config), ::testing::StartsWith("called"));
      }
    } catch (const Error& failure) {
      // The bound's text is looked for in chain_text(), where the other tests read message().
      error = failure.chain_text();
    }
    if (row.refused) {
      EXPECT_THAT(error, ::testing::HasSubstr(kTooDeep));
    } else {
      EXPECT_EQ(error, "(no error)");
    }
  }
}

// The exchange client's three operations, one reply each.
TEST(AuthenticatedHttpClient, TellsItsErrorKindsApart) {
  util::Runtime runtime({.threads = 1});
  // Runs one operation against a fresh server that holds a single reply, and names the outcome in
  // a short text. The two specific error kinds are caught before HttpClientError, so that they are
  // told apart even if they derive from it.
  const auto run = [&](HttpTestReply reply, auto operation) -> std::string {
    HttpTestServer server(HttpTestServer::in_turn({std::move(reply)}));
    AuthenticatedHttpClient client(std::string("default-token"), net::Client::create());
    try {
      kovra::testing::run_bounded(runtime, operation(&client, server.url("/mcp")));
    } catch (const NoEventStreamError&) {
      return "no event stream";
    } catch (const UnexpectedContentTypeError& error) {
      return "content type " + error.content_type().value_or("(none)");
    } catch (const HttpClientError& error) {
      return fmt::format("status {}", error.status());
    }
    // Reached only when the operation succeeded, as each catch returns. It checks that the token
    // given to the constructor was sent.
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer default-token");
    return "ok";
  };
  // The lambdas capture nothing and take the URL by value: a coroutine keeps its parameters in its
  // own frame, but not the closure or a referenced temporary.
  const auto get = [](AuthenticatedHttpClient* client, std::string url) -> asio::awaitable<void> {
    co_await client->get_stream(url, "s", std::nullopt, std::nullopt, {}, {});
  };
  const auto remove = [](AuthenticatedHttpClient* client,
                         std::string url) -> asio::awaitable<void> {
    co_await client->delete_session(url, "s", std::nullopt, {}, {});
  };
  const auto post = [](AuthenticatedHttpClient* client, std::string url) -> asio::awaitable<void> {
    const auto outcome =
        co_await client->post_message(url, json::object(), std::nullopt, std::nullopt, {}, {});
    EXPECT_TRUE(std::holds_alternative<AuthenticatedHttpClient::Accepted>(outcome));
  };
  // The same status means different things by operation: 405 tells a GET that the server offers no
  // event stream, and tells a delete that sessions cannot be deleted, which counts as success.
  EXPECT_EQ(run({.status = 405}, get), "no event stream");
  EXPECT_EQ(run({.status = 404}, get), "status 404");
  EXPECT_EQ(run(HttpTestReply::json(200, "{}"), get), "content type application/json");
  EXPECT_EQ(run(HttpTestReply::sse("data: x\n\n"), get), "ok");
  EXPECT_EQ(run({.status = 405}, remove), "ok");
  EXPECT_EQ(run({.status = 500}, remove), "status 500");
  EXPECT_EQ(run(HttpTestReply::json(202, R"({"a":1})"), post), "ok");
  // The HTTP status was 200, but the body cannot be parsed; the error then reports status 0. In
  // the row above, a 202 is accepted although it carries a body.
  EXPECT_EQ(run(HttpTestReply::json(200, "not json"), post), "status 0");
}

// The SDK's own streamable-HTTP server, answering with event streams and with JSON bodies.
TEST_F(HttpClientTest, ListsAndCallsTheSdkServer) {
  KOVRA_REQUIRE_MCP_PEERS(node);
  for (const bool json_replies : {false, true}) {
    std::vector<std::string> argv = {node, testing::test_server_script(), "http"};
    if (json_replies) argv.push_back("json");
    kovra::testing::ChildProcess server({.argv = argv});
    // The port is known only once the child has printed its line, so parsing must wait for the
    // newline.
    ASSERT_TRUE(server.wait_for_stdout("\n", 30s)) << server.stderr_text();
    const std::string out = server.stdout_text();
    // "listening on " is 13 characters long, so the text from there starts with the port; for
    // "listening on 4321\n" the next line cuts it at the newline and keeps "4321".
    const std::string port = out.substr(out.find("listening on ") + 13);
    const std::string url = "http://127.0.0.1:" + port.substr(0, port.find('\n')) + "/mcp";

    const std::vector<McpTool> tools = list(http_config(url));
    // Tied to the tools that the test server script registers; adding one there changes this
    // number.
    EXPECT_EQ(tools.size(), 7u);
    // Calls the function directly because the fixture's call() always asks for a tool named
    // "tool".
    EXPECT_EQ(kovra::testing::run_bounded(
                  runtime_, call_tool_for_config(http_config(url), "echo", {{"message", "hi"}},
                                                 settings_, tokens_)),
              "echo: hi\n\n");
  }
}

}  // namespace
}  // namespace kovra::connectors::mcp
