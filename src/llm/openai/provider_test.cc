/*
 * Exercises the provider against a local HTTP server with scripted replies. The fixture supplies
 * the runtime, an HTTP client and helpers that turn a streamed reply into a list of short strings,
 * or a refused request into its error text. Tests then compare those strings, the requests that
 * the server recorded and the captured log lines. Between them they cover the payload, the
 * retries, hiding of the key, streams that are cut, stalled or stopped, and whole replies.
 */
#include "llm/openai/provider.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "llm/call_settings.h"
#include "net/client.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/http_server.h"
#include "util/cancellation.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::llm::openai {
namespace {

namespace asio = boost::asio;
using kovra::testing::HttpTestReply;
using kovra::testing::HttpTestRequest;
using kovra::testing::HttpTestServer;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The key that the fixture's provider() uses; several tests search for it in errors and logs.
constexpr const char* kKey = "sk-test-key-1234";

// One server-sent event: the blank line made by the second newline ends it.
std::string sse_data(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// The nested braces build {"choices":[{"delta":{"content":"..."}}]}, a chunk that carries one
// piece of text.
std::string token_chunk(const std::string& text) {
  return sse_data({{"choices", {{{"delta", {{"content", text}}}}}}});
}

// Has no tools, so its payload leaves out both "tools" and "tool_choice".
ChatRequest user_says(std::string text) {
  return {.messages = {{.role = "user", .content = std::move(text)}}};
}

// A complete tool round: question, call and result, with the tool itself declared. The retry
// without tools depends on the messages as well as on the declared tools, so the ladder's cases
// need both.
ChatRequest tool_conversation() {
  return {.messages = {{.role = "user", .content = "look it up"},
                       {.role = "assistant",
                        .content = "",
                        .tool_calls = std::vector<ToolCall>{{"c1", "lookup", "{}"}}},
                       {.role = "tool", .content = "found", .tool_call_id = "c1"}},
          .tools = {{.name = "lookup",
                     .description = "d",
                     .parameters = std::make_shared<const json>(json::object())}}};
}

// The keys of a recorded request's JSON body.
std::vector<std::string> body_keys(const HttpTestRequest& request) {
  // nlohmann's default object type iterates in sorted key order, so the expected lists in the
  // tests are alphabetical.
  const json body = json::parse(request.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  return keys;
}

// Each test gets a fresh runtime and client, so connections kept idle by one test are not reused
// by the next, except where a test asks for the process-wide client.
class OpenAiProviderTest : public ::testing::Test {
 protected:
  // The 20 s bound is far below the one-hour idle time-out that the stop tests set, so those
  // cannot pass by waiting the time-out out.
  template <typename T>
  T run(asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body), 20s);
  }

  // Passes the fixture's client explicitly; without it the constructor would fall back to
  // shared_http_client().
  std::shared_ptr<OpenAiCompatibleProvider> provider(const std::string& base_url,
                                                     ModelCallSettings settings = {}) {
    return std::make_shared<OpenAiCompatibleProvider>(kKey, base_url, "gpt-test", settings,
                                                      client_);
  }

  // Every item of a streamed reply; an error item as the text "error: ...". After each item
  // that next() gives, those already received are taken with try_next, as the agent loop does.
  static asio::awaitable<std::vector<std::string>> collect(std::shared_ptr<LlmProvider> provider,
                                                           ChatRequest request) {
    // Stands outside the try block on purpose of scope: a request refused before a stream exists
    // throws out of collect, and only failures of a running stream become an "error: " item.
    std::unique_ptr<ChatStream> stream = co_await provider->stream_chat_completion(request);
    std::vector<std::string> items;
    // Gives each kind of item one text form, with "-" for an absent part of a tool call. A first
    // fragment reads "tool 0 c1 f {" and a later one without id and name "tool 0 - - }". The four
    // usage numbers are input, output, reasoning and total.
    auto add = [&items](const ChatStreamEvent& event) {
      if (const Token* token = std::get_if<Token>(&event)) items.push_back("token " + token->text);
      if (const Reasoning* r = std::get_if<Reasoning>(&event))
        items.push_back("reasoning " + r->text);
      if (const ToolCallDelta* d = std::get_if<ToolCallDelta>(&event)) {
        items.push_back("tool " + std::to_string(d->index) + " " + d->id.value_or("-") + " " +
                        d->name.value_or("-") + " " + d->arguments.value_or("-"));
      }
      if (const Usage* u = std::get_if<Usage>(&event)) {
        items.push_back("usage " + std::to_string(u->usage.input_tokens) + " " +
                        std::to_string(u->usage.output_tokens) + " " +
                        std::to_string(u->usage.reasoning_tokens) + " " +
                        std::to_string(u->usage.total_tokens));
      }
    };
    try {
      while (std::optional<ChatStreamEvent> event = co_await stream->next()) {
        add(*event);
        while (std::optional<ChatStreamEvent> ready = stream->try_next()) add(*ready);
      }
    } catch (const Error& error) {
      items.push_back(std::string("error: ") + error.what());
    }
    EXPECT_EQ(co_await stream->next(), std::nullopt);  // finished stays finished
    co_return items;
  }

  // The error that a streamed request fails with before any stream is returned.
  std::string stream_failure(std::shared_ptr<LlmProvider> provider, ChatRequest request) {
    // Starting the stream is enough, because the retries are over before stream_chat_completion
    // returns.
    try {
      run(provider->stream_chat_completion(std::move(request)));
    } catch (const Error& error) {
      return error.what();
    }
    // ADD_FAILURE lets the function go on to its return statement; FAIL would return without a
    // value, which a function returning a string cannot do.
    ADD_FAILURE() << "the request succeeded";
    return {};
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<net::Client> client_ = net::Client::create();
};

TEST_F(OpenAiProviderTest, PostsThePayloadWithTheKeyToTheCompletionsEndpoint) {
  HttpTestServer server(HttpTestServer::in_turn({HttpTestReply::sse("data: [DONE]\n\n")}));
  ChatRequest request = user_says("Hi");
  request.tools.push_back({.name = "f",
                           .description = "g",
                           .parameters = std::make_shared<const json>(json::object())});
  // The base URL ends in two slashes, and the target expected below has neither doubled: "/v1//"
  // becomes "/v1/chat/completions".
  run(collect(provider(server.url("/v1//")), request));

  ASSERT_EQ(server.request_count(), 1u);
  const HttpTestRequest sent = server.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The whole body can be compared as text because its object keys are written in sorted order.
  EXPECT_EQ(sent.body,
            R"({"messages":[{"content":"Hi","role":"user"}],"model":"gpt-test","stream":true,)"
            R"("stream_options":{"include_usage":true},"tool_choice":"auto","tools":[{"function":)"
            R"({"description":"g","name":"f","parameters":{}},"type":"function"}]})");
}

// Each case scripts the server's replies and lists the body keys expected of each attempt, which
// shows both how many attempts were made and what each one left out. The number of logged failures
// is checked against the same list.
TEST_F(OpenAiProviderTest, TheRetryLadder) {
  const HttpTestReply ok = HttpTestReply::sse(token_chunk("ok") + "data: [DONE]\n\n");
  // The parameter is in capitals, so the retry expected for it also shows that the rule ignores
  // case.
  const HttpTestReply stream_options_refused =
      HttpTestReply::json(400, R"({"error":"Unknown parameter: STREAM_OPTIONS"})");
  // The same reply is used with and without the Novita address: it leads to a retry without tools
  // only with that address, and only for a conversation that has used tools.
  const HttpTestReply novita_refused =
      HttpTestReply::json(500, R"({"code":"internal_server_error"})");
  // Matches neither retry rule, so as a second or third reply it ends the ladder.
  const HttpTestReply other = HttpTestReply::json(400, "bad request");
  struct Case {
    const char* name;
    bool novita;
    bool stream;
    ChatRequest request;
    std::vector<HttpTestReply> replies;
    // The body keys of each attempt, in order.
    std::vector<std::vector<std::string>> attempts;
    std::string error;  // empty: the reply is "ok"
  };
  // These lists name the forms a payload can take. Dropping the tools removes "tool_choice" along
  // with "tools", and a request that is not streamed has neither "stream" nor "stream_options".
  const std::vector<std::string> full = {"messages",       "model",       "stream",
                                         "stream_options", "tool_choice", "tools"};
  const std::vector<std::string> no_options = {"messages", "model", "stream", "tool_choice",
                                               "tools"};
  const std::vector<std::string> no_tools = {"messages", "model", "stream", "stream_options"};
  const std::vector<std::string> bare = {"messages", "model", "stream"};
  const std::vector<std::string> unstreamed = {"messages", "model", "tool_choice", "tools"};
  const Case cases[] = {
      {"stream options refused, retry succeeds",
       false,
       true,
       tool_conversation(),
       {stream_options_refused, ok},
       {full, no_options},
       ""},
      {"stream options refused twice",
       false,
       true,
       tool_conversation(),
       {stream_options_refused, other},
       {full, no_options},
       "OpenAI API error after retry_without_stream_options: initial={\"error\":\"Unknown "
       "parameter: STREAM_OPTIONS\"}, retry_without_stream_options=bad request"},
      {"not streamed: no retry",
       false,
       false,
       tool_conversation(),
       {stream_options_refused},
       {unstreamed},
       "OpenAI API error: {\"error\":\"Unknown parameter: STREAM_OPTIONS\"}"},
      {"novita refuses tools, retry succeeds",
       true,
       true,
       tool_conversation(),
       {novita_refused, ok},
       {full, no_tools},
       ""},
      {"novita refuses tools twice",
       true,
       true,
       tool_conversation(),
       {novita_refused, other},
       {full, no_tools},
       "OpenAI API error after Novita retry_without_tools: "
       "initial={\"code\":\"internal_server_error\"}, retry_without_tools=bad request"},
      {"novita without a tool conversation",
       true,
       true,
       [] {
         // Only the user's message remains while the tool stays declared. The single attempt
         // expected below therefore still has "tools" in its body, and shows that a declared tool
         // alone does not cause the retry.
         ChatRequest request = tool_conversation();
         request.messages.resize(1);
         return request;
       }(),
       {novita_refused},
       {full},
       "OpenAI API error: {\"code\":\"internal_server_error\"}"},
      {"the internal error only elsewhere",
       false,
       true,
       tool_conversation(),
       {novita_refused},
       {full},
       "OpenAI API error: {\"code\":\"internal_server_error\"}"},
      {"stream options, then novita tools: three attempts",
       true,
       true,
       tool_conversation(),
       {stream_options_refused, novita_refused, other},
       {full, no_options, bare},
       "OpenAI API error after retry_without_stream_options_or_tools: initial={\"error\":"
       "\"Unknown parameter: STREAM_OPTIONS\"}, retry_without_stream_options={\"code\":"
       "\"internal_server_error\"}, retry_without_stream_options_or_tools=bad request"},
      {"stream options, then novita tools, third succeeds",
       true,
       true,
       tool_conversation(),
       {stream_options_refused, novita_refused, ok},
       {full, no_options, bare},
       ""},
      {"success at once", false, true, tool_conversation(), {ok}, {full}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the scripted replies and the recorded requests afresh.
    HttpTestServer server(HttpTestServer::in_turn(c.replies));
    // The Novita rule looks for the service's host name in the base URL.
    const auto subject =
        provider(c.novita ? server.url("/api.novita.ai/v3/openai") : server.url("/v1"));
    // Has to exist before the call, since the lines counted further down are logged during it.
    kovra::testing::CapturedLog log("kovra::llm=info");
    if (c.stream) {
      if (c.error.empty()) {
        EXPECT_THAT(run(collect(subject, c.request)), ElementsAre("token ok"));
      } else {
        EXPECT_EQ(stream_failure(subject, c.request), c.error);
      }
    } else {
      // The table's only case without streaming is a refusal, so a call that succeeds here is a
      // failure of the test.
      try {
        run(subject->chat_completion(c.request));
        ADD_FAILURE() << "the request succeeded";
      } catch (const Error& error) {
        EXPECT_EQ(error.message(), c.error);
      }
    }
    const std::vector<HttpTestRequest> requests = server.requests();
    // ASSERT instead of EXPECT, because the loop below indexes c.attempts by the number of
    // requests received.
    ASSERT_EQ(requests.size(), c.attempts.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(body_keys(requests[i]), c.attempts[i]) << "attempt " << i;
    }
    std::size_t failures = 0;
    for (const std::string& line : log.lines()) {
      failures += line.find("OpenAI-compatible LLM request failed") != std::string::npos;
    }
    // Every refused attempt logs one failure. When the ladder ends in success its last attempt
    // logs none, so three attempts ending in "ok" give two failures.
    EXPECT_EQ(failures, c.error.empty() ? c.attempts.size() - 1 : c.attempts.size());
  }
}

// The retry rules read the refusal as the service wrote it, whatever the key; the texts that are
// logged or returned hide the key only where it stands as a whole token.
TEST_F(OpenAiProviderTest, TheKeyIsHiddenOnlyFromShownTextsAndOnlyAsAWholeToken) {
  struct Case {
    const char* key;
    const char* body;      // of every refusal
    std::size_t attempts;  // 2: retried without stream options
    const char* shown;     // the body as logged and in the error
  };
  // The key "e" occurs only inside words and hides nothing. The key "stream_options" is a whole
  // token of the refusal: it is hidden in the shown text, yet the retry still happens because the
  // rule reads the raw text. In the last case the key is merely the beginning of longer tokens,
  // "sk-live-1234" and "sk-live-123x", and both stay as they are.
  const Case cases[] = {
      {"e", "Unknown field: stream_options", 2, "Unknown field: stream_options"},
      {"stream_options", "Unknown field: stream_options", 2, "Unknown field: ***"},
      {"sk-live-123", "stream_options unsupported for sk-live-123", 2,
       "stream_options unsupported for ***"},
      {"sk-live-123", R"({"error":"invalid key sk-live-123"})", 1,
       R"({"error":"invalid key ***"})"},
      {"sk-live-123", "sk-live-1234 is not sk-live-123x", 1, "sk-live-1234 is not sk-live-123x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " / " + c.body);
    HttpTestServer server(HttpTestServer::in_turn({HttpTestReply::json(400, c.body)}));
    // Built directly because provider() would use kKey instead of the case's key.
    const auto subject = std::make_shared<OpenAiCompatibleProvider>(
        c.key, server.url("/v1"), "gpt-test", ModelCallSettings{}, client_);
    kovra::testing::CapturedLog log("kovra::llm=info");
    const std::string error = stream_failure(subject, user_says("hi"));
    EXPECT_EQ(server.request_count(), c.attempts);
    // Both attempts meet the same refusal, so the longer message contains the shown text twice,
    // through the repeated argument {0}.
    EXPECT_EQ(error, c.attempts == 1
                         ? fmt::format("OpenAI API error: {}", c.shown)
                         : fmt::format("OpenAI API error after retry_without_stream_options: "
                                       "initial={0}, retry_without_stream_options={0}",
                                       c.shown));
    std::size_t failures = 0;
    for (const std::string& line : log.lines()) {
      // Passes over the events that announce a request; only failure lines have to contain the
      // shown text.
      if (line.find("OpenAI-compatible LLM request failed") == std::string::npos) continue;
      ++failures;
      EXPECT_THAT(line, HasSubstr(c.shown));
    }
    EXPECT_EQ(failures, c.attempts);
  }
}

TEST_F(OpenAiProviderTest, ATransportErrorOnARetryIsReturnedUnchanged) {
  // The first request is refused for its stream options; every later one meets a closed
  // connection.
  HttpTestServer server(
      [](kovra::testing::HttpTestConnection& connection) -> asio::awaitable<void> {
        // The index starts at 0, so the first request is answered and the retry leaves the loop
        // without a reply.
        while (std::optional<HttpTestRequest> request = co_await connection.read_request()) {
          if (request->index > 0) break;
          co_await connection.write_reply(HttpTestReply::json(400, "stream_options unsupported"));
        }
        connection.close();
      });
  const std::string error = stream_failure(provider(server.url("/v1")), tool_conversation());
  // The client's own message must come through without the ladder's prefix and without the first
  // refusal's text, since the exception leaves send_chat_request before an error is composed
  // there.
  EXPECT_THAT(error, HasSubstr("closed the connection without a response"));
  EXPECT_THAT(error, Not(HasSubstr("OpenAI API error")));
}

TEST_F(OpenAiProviderTest, StreamedItemsArriveWhereverTheBodyIsCut) {
  // Holds one of each kind of item, and places where a cut could do harm: a two-byte character, a
  // tool call in two fragments of which only the first has an id and a name, and a final chunk
  // whose empty choices come with the usage.
  const std::string body =
      sse_data({{"choices", {{{"delta", {{"reasoning_content", "think"}}}}}}}) +
      token_chunk("caf\xC3\xA9") +
      sse_data(
          {{"choices",
            {{{"delta",
               {{"tool_calls",
                 {{{"index", 0}, {"id", "c1"}, {"function", {{"name", "f"}, {"arguments", "{"}}}},
                  {{"index", 0}, {"function", {{"arguments", "}"}}}}}}}}}}}}) +
      sse_data({{"choices", json::array()},
                {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}}}}) +
      "data: [DONE]\n\n";
  // The usage has no total and no reasoning count, so the last numbers are 0 and 5 + 2 = 7.
  const std::vector<std::string> expected = {"reasoning think", "token caf\xC3\xA9",
                                             "tool 0 c1 f {", "tool 0 - - }", "usage 5 2 0 7"};
  // Step 1 cuts between all bytes, and so also inside the two-byte character; step 100000 is
  // longer than the body and leaves it in one piece.
  for (const std::size_t step : {1u, 3u, 17u, 64u, 100000u}) {
    SCOPED_TRACE(step);
    std::vector<std::size_t> splits;
    // Starts at `step` and stops before the end, so that no piece is empty: step 3 cuts at 3, 6, 9
    // and so on.
    for (std::size_t at = step; at < body.size(); at += step) splits.push_back(at);
    HttpTestServer server(HttpTestServer::in_turn({HttpTestReply::sse(body, splits)}));
    kovra::testing::CapturedLog log("kovra::llm=info");
    EXPECT_EQ(run(collect(provider(server.url("/v1")), user_says("hi"))), expected);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("OpenAiCompatibleProvider.stream_chat_completion"));
    EXPECT_THAT(text, HasSubstr("OpenAI-compatible LLM stream first chunk"));
    EXPECT_THAT(text, HasSubstr("OpenAI-compatible LLM stream completed"));
  }
}

TEST_F(OpenAiProviderTest, ProvidersKeepAConnectionForEachTurnOfABurstToOneService) {
  HttpTestServer server(
      HttpTestServer::in_turn({HttpTestReply::sse(token_chunk("a") + "data: [DONE]\n\n")}));
  // Providers built without a client, as a turn's runtime builds them: they share one.
  const std::string url = server.url("/v1");
  constexpr std::size_t kBurst = 16;  // more than a client keeps idle by default
  // If the burst were larger than the pool, some connections would not be kept and the second
  // burst would have to open new ones, whatever the provider did.
  static_assert(kBurst <= kSharedClientIdlePerHost);
  auto burst = [&]() -> asio::awaitable<void> {
    // Every stream holds its connection until it has been read to the end, so each of the
    // burst opens or takes one of its own.
    std::vector<std::unique_ptr<ChatStream>> streams;
    // All streams are opened before one is read, which keeps the whole burst in flight together.
    // Each provider is destroyed at the end of its iteration, so the streams must work without it.
    for (std::size_t i = 0; i < kBurst; ++i) {
      auto provider = std::make_shared<OpenAiCompatibleProvider>(kKey, url, "gpt-test");
      streams.push_back(co_await provider->stream_chat_completion(user_says("hi")));
    }
    for (const auto& stream : streams) {
      while (co_await stream->next()) {
      }
    }
  };
  // The first run opens the connections and leaves them idle; the second should find one for each
  // of its streams.
  run(burst());
  run(burst());
  const std::vector<HttpTestRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2 * kBurst);
  // Connections are numbered from 0, so the highest number plus one is how many were opened: 15 at
  // most means 16.
  std::size_t connections = 0;
  for (const HttpTestRequest& request : requests) {
    connections = std::max(connections, request.connection + 1);
  }
  EXPECT_EQ(connections, kBurst);  // the second burst opened none
}

// In both cases the token that arrived before the failure must still be delivered, followed by the
// error as the last item.
TEST_F(OpenAiProviderTest, AFailingBodyEndsTheStreamWithAStreamError) {
  struct Case {
    const char* name;
    HttpTestReply reply;
    ModelCallSettings settings;
    const char* error;
  };
  // Announces 1000 bytes, sends only one short chunk and closes, so the client can tell that the
  // body is incomplete.
  HttpTestReply cut = HttpTestReply::sse(token_chunk("a"));
  cut.framing = HttpTestReply::Framing::kLength;
  cut.headers.push_back({"Content-Length", "1000"});
  cut.close = true;
  HttpTestReply stalled = HttpTestReply::sse(token_chunk("a") + token_chunk("b"));
  // The server falls silent exactly after the first chunk, so "b" must not appear among the items.
  stalled.stall_after = token_chunk("a").size();
  const Case cases[] = {
      {"cut short", cut, {}, "Stream error: "},
      {"silent past the idle time-out",
       stalled,
       {.connect_timeout = 5s, .idle_timeout = 200ms},
       "Stream error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(HttpTestServer::in_turn({c.reply}));
    const std::vector<std::string> items =
        run(collect(provider(server.url("/v1"), c.settings), user_says("hi")));
    // ASSERT, because the next two lines index the items.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], "token a");
    EXPECT_THAT(items[1], HasSubstr(std::string("error: ") + c.error));
  }
}

// A line of the stream longer than an answer may be ends the stream with the answer's own error
// as soon as the bound is passed, whether the line ends or not, instead of being buffered whole.
TEST_F(OpenAiProviderTest, ALineLongerThanTheReplyBoundEndsTheStream) {
  // With the bound at 200 bytes, the chunk for "a" fits and the line with 300 letters does not.
  // The other reply sends 5000 letters without a line end and then stalls, so the error has to
  // come from the bytes already received; waiting for the end of the line would bring the 10 s
  // idle time-out instead.
  const std::string long_token = token_chunk(std::string(300, 'x'));
  HttpTestReply endless = HttpTestReply::sse(token_chunk("a") + std::string(5000, 'x'));
  endless.stall_after = token_chunk("a").size() + 5000;
  const HttpTestReply replies[] = {HttpTestReply::sse(token_chunk("a") + long_token), endless};
  for (const HttpTestReply& reply : replies) {
    HttpTestServer server(HttpTestServer::in_turn({reply}));
    const std::vector<std::string> items =
        run(collect(provider(server.url("/v1"), {.idle_timeout = 10s, .max_reply_bytes = 200}),
                    user_says("hi")));
    EXPECT_THAT(
        items,
        ElementsAre("token a",
                    "error: The model's reply exceeded 200 bytes (KOVRA_LLM_REPLY_MAX_BYTES)"));
  }
}

// A service that fails after accepting the request sends an error chunk with its success
// status: the call fails with the service's text, as a refusal does, after the items before it,
// and the key is hidden there too. Nothing after it is read.
TEST_F(OpenAiProviderTest, AnErrorChunkInTheStreamFailsTheCall) {
  // The key is followed by the closing quote of the JSON string, which ends it as a token, so it
  // is replaced by *** in the expected text.
  const json error = {{"error", {{"message", std::string("upstream failed for ") + kKey}}}};
  HttpTestServer server(HttpTestServer::in_turn({HttpTestReply::sse(
      token_chunk("a") + sse_data(error) + token_chunk("late") + "data: [DONE]\n\n")}));
  EXPECT_THAT(
      run(collect(provider(server.url("/v1")), user_says("hi"))),
      ElementsAre("token a",
                  R"(error: OpenAI API error: {"error":{"message":"upstream failed for ***"}})"));
}

// A stop while the service is silent ends the wait at once and closes the connection, instead
// of waiting for the idle time-out.
TEST_F(OpenAiProviderTest, AStopDuringAStalledStreamEndsItPromptly) {
  HttpTestReply stalled = HttpTestReply::sse(token_chunk("a") + token_chunk("never"));
  // The second token is part of the scripted body but lies behind the stall, so the client's next
  // read finds nothing.
  stalled.stall_after = token_chunk("a").size();
  HttpTestServer server(HttpTestServer::in_turn({stalled}));
  // With an idle time-out of one hour, only the stop can end the wait within the bound of run().
  const auto subject = provider(server.url("/v1"), {.connect_timeout = 5s, .idle_timeout = 1h});
  const util::CancellationToken stop;

  // Takes what it needs as parameters instead of captures. A coroutine keeps its parameters in its
  // own frame, so they stay valid even if a failed ASSERT below leaves the test while the task is
  // still running; the outcome is shared for the same reason.
  auto consume = [](std::shared_ptr<LlmProvider> provider, util::CancellationToken stop,
                    std::shared_ptr<std::atomic<int>> outcome) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    std::unique_ptr<ChatStream> stream = co_await provider->stream_chat_completion(user_says("hi"));
    EXPECT_EQ(co_await stream->next(), ChatStreamEvent{Token{"a"}});
    // The operator waits for whichever side finishes first and cancels the other. Index 0 is the
    // stop and index 1 the stream.
    const auto raced = co_await (stop.cancelled() || stream->next());
    // 1 records that the stop won and 2 that the stream did; the initial 0 would mean that the
    // race never ended.
    outcome->store(raced.index() == 0 ? 1 : 2);
    EXPECT_EQ(co_await stream->next(), std::nullopt);  // the stream is finished
  };
  auto outcome = std::make_shared<std::atomic<int>>(0);
  const util::Task task = util::spawn(runtime_.executor(), consume(subject, stop, outcome));
  // Sends the stop only after the server reports that it holds the connection, so that the request
  // is already under way.
  ASSERT_TRUE(kovra::testing::eventually([&] { return server.held_connections() == 1; }));
  stop.cancel();
  EXPECT_EQ(run(task.join()), nullptr);
  EXPECT_EQ(outcome->load(), 1) << "the stop did not win";
  EXPECT_TRUE(kovra::testing::eventually([&] { return server.held_connections() == 0; }))
      << "the connection stayed open";
}

// Here the stop must end a wait inside chat_completion itself, before the caller has any stream or
// response to let go of.
TEST_F(OpenAiProviderTest, AStopDuringASilentCallEndsIt) {
  HttpTestServer server(HttpTestServer::in_turn({HttpTestReply::hanging()}));
  const auto subject = provider(server.url("/v1"), {.connect_timeout = 5s, .idle_timeout = 1h});
  const util::CancellationToken stop;
  auto call = [](std::shared_ptr<LlmProvider> provider,
                 util::CancellationToken stop) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Losing the race cancels the whole call, including the request nested in it; the connection
    // count below must then fall back to 0.
    const auto raced = co_await (stop.cancelled() || provider->chat_completion(user_says("hi")));
    EXPECT_EQ(raced.index(), 0u);
  };
  const util::Task task = util::spawn(runtime_.executor(), call(subject, stop));
  ASSERT_TRUE(kovra::testing::eventually([&] { return server.held_connections() == 1; }));
  stop.cancel();
  EXPECT_EQ(run(task.join()), nullptr);
  EXPECT_TRUE(kovra::testing::eventually([&] { return server.held_connections() == 0; }));
}

TEST_F(OpenAiProviderTest, AWholeReply) {
  // Of the three calls only the first is complete. The second has an object as its arguments and
  // the third has no id, so both are expected to be dropped without failing the reply.
  HttpTestServer server(
      HttpTestServer::in_turn({HttpTestReply::json(200, R"({"choices":[{"message":{
      "content":null,
      "tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"a\":1}"}},
                    {"id":"c2","function":{"name":"g","arguments":{"a":1}}},
                    {"function":{"name":"h","arguments":"{}"}}]}}],
      "usage":{"prompt_tokens":3,"completion_tokens":4}})")}));
  const ChatResponse response = run(provider(server.url("/v1"))->chat_completion(user_says("hi")));
  EXPECT_EQ(response.content, "");
  EXPECT_THAT(response.tool_calls, ElementsAre(ToolCall{"c1", "f", R"({"a":1})"}));
  // No total is sent, so it is the sum 3 + 4 = 7; the reasoning count is absent and becomes 0.
  EXPECT_EQ(response.usage, (ChatUsage{3, 4, 0, 7}));
  EXPECT_EQ(body_keys(server.requests()[0]), (std::vector<std::string>{"messages", "model"}));
}

TEST_F(OpenAiProviderTest, CompletionSendsOneUserMessageAndGivesTheText) {
  // One reply for each of the three calls below: a normal text, JSON without choices, which gives
  // an empty text, and a body that is not JSON, which throws.
  HttpTestServer server(HttpTestServer::in_turn(
      {HttpTestReply::json(200, R"({"choices":[{"message":{"content":"pong"}}],"usage":{}})"),
       HttpTestReply::json(200, R"({"no":"choices"})"), HttpTestReply::json(200, "not json")}));
  const auto subject = provider(server.url("/v1"));
  EXPECT_EQ(run(subject->completion("ping")), "pong");
  EXPECT_EQ(server.requests()[0].body,
            R"({"messages":[{"content":"ping","role":"user"}],"model":"gpt-test"})");
  EXPECT_EQ(run(subject->completion("ping")), "");
  EXPECT_THROW(run(subject->completion("ping")), Error);
}

TEST_F(OpenAiProviderTest, EmbeddingsAreZerosWithoutAService) {
  const std::vector<float> embedding =
      run(provider("http://127.0.0.1:1/v1")->generate_embedding("anything"));
  EXPECT_EQ(embedding, std::vector<float>(768, 0.0f));
}

TEST_F(OpenAiProviderTest, RequestDebuggingLogsThePayloadButNeverTheKey) {
  // Contains the key as a whole token, and words that lead to the retry without stream options, so
  // two failures with the key in their text pass through the log.
  const std::string refusal = std::string("invalid key ") + kKey + " for unknown field";
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    HttpTestServer server(HttpTestServer::in_turn({HttpTestReply::json(400, refusal)}));
    kovra::testing::CapturedLog log("kovra::llm=info");
    const std::string error =
        stream_failure(provider(server.url("/v1"), ModelCallSettings{.debug_requests = debug}),
                       user_says("secret-free"));
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Sending OpenAI-compatible LLM request"));
    EXPECT_THAT(text, HasSubstr("attempt=initial"));
    EXPECT_THAT(text, HasSubstr("attempt=retry_without_stream_options"));
    EXPECT_THAT(text, HasSubstr("status=400"));
    EXPECT_THAT(text, HasSubstr("payload_chars="));
    // Checked in both modes, since debugging adds the full error text and the payload to the log.
    EXPECT_THAT(text, Not(HasSubstr(kKey)));
    EXPECT_THAT(error, Not(HasSubstr(kKey)));
    // The field names are searched without "=", so that they may not occur in the log in any form
    // while debugging is off.
    if (!debug) {
      EXPECT_THAT(text, Not(HasSubstr("payload_json")));
      EXPECT_THAT(text, Not(HasSubstr("error_text_full")));
    } else {
      EXPECT_THAT(text, HasSubstr("payload_json="));
      EXPECT_THAT(text, HasSubstr("payload_preview="));
      EXPECT_THAT(text, HasSubstr("error_text_full="));
    }
  }
}

}  // namespace
}  // namespace kovra::llm::openai
