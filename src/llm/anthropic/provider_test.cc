/*
 * Tests the provider in three layers: the exact JSON of a request, the stream parser fed from
 * strings, and whole calls against a loopback HTTP server. The first two need neither network nor
 * runtime. The calls go through the AnthropicProviderTest fixture, whose run drives a coroutine on
 * the runtime and whose provider points at the test server; the server's recorded requests then
 * show what was sent. Most tests walk a table of cases and name the current one in the failure
 * output.
 */
#include "llm/anthropic/provider.h"

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/anthropic/stream_parser.h"
#include "testing/async.h"
#include "testing/http_server.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::llm::anthropic {
namespace {

namespace asio = boost::asio;
using kovra::testing::HttpTestReply;
using kovra::testing::HttpTestRequest;
using kovra::testing::HttpTestServer;
using nlohmann::json;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Without a budget the field stays unset, which resolve_thinking_config tells apart from a budget
// of 0.
manifests::ThinkingConfig thinking(bool enabled, std::optional<std::uint32_t> budget) {
  manifests::ThinkingConfig config;
  config.set_enabled(enabled);
  if (budget) config.set_budget_tokens(*budget);
  config.set_effort("high");  // never sent by this provider
  return config;
}

// Whole strings are compared, so key order, spacing and left-out keys are all checked; looking up
// values in parsed JSON would miss the first two.
TEST(AnthropicBody, IsWrittenByteForByte) {
  // Seven messages become three turns: both system texts move out, and the empty assistant message
  // and the blank user one are dropped. The assistant message goes although it carries a tool
  // call, so the "42" that answers it stands alone as user text.
  const ChatRequest conversation{
      .messages = {{.role = "system", .content = "Be brief."},
                   {.role = "user", .content = "Hi"},
                   {.role = "assistant",
                    .content = "",
                    .tool_calls = std::vector<ToolCall>{{"c1", "f", "{}"}}},
                   {.role = "tool", .content = "42", .tool_call_id = "c1"},
                   {.role = "system", .content = "Answer in English."},
                   {.role = "assistant", .content = "It is 42."},
                   {.role = "user", .content = " \n "}},
      .tools = {{.name = "f", .description = "d", .parameters = nullptr}}};
  struct Case {
    const char* name;
    ChatRequest request;
    bool stream;
    std::string expected;
  };
  // The three turns left, in their original order. Object keys come out sorted, hence "content"
  // before "role".
  const std::string messages =
      R"("messages":[{"content":"Hi","role":"user"},{"content":"42","role":"user"},)"
      R"({"content":"It is 42.","role":"assistant"}])";
  // The request is taken by value, so `hi` stays without thinking for the cases that use it as it
  // is.
  auto with = [](ChatRequest request, manifests::ThinkingConfig config) {
    request.thinking = config;
    return request;
  };
  const ChatRequest hi{.messages = {{.role = "user", .content = "Hi"}}};
  // The expected max_tokens is the budget plus 4096 with thinking enabled: 1024 gives 5120, 0
  // gives 4096, and 4294967295 gives 4294971391, which no longer fits 32 bits. Disabled thinking
  // ignores its budget of 5000 and falls back to 1024.
  const Case cases[] = {
      {"system text apart, tool results as user text, empty turns left out", conversation, true,
       R"({"max_tokens":1024,)" + messages +
           R"(,"model":"claude-x","stream":true,"system":"Be brief.\n\nAnswer in English."})"},
      {"not streamed", hi, false,
       R"({"max_tokens":1024,"messages":[{"content":"Hi","role":"user"}],"model":"claude-x"})"},
      {"thinking without a budget", with(hi, thinking(true, std::nullopt)), false,
       R"({"max_tokens":5120,"messages":[{"content":"Hi","role":"user"}],"model":"claude-x",)"
       R"("thinking":{"budget_tokens":1024,"type":"enabled"}})"},
      {"thinking with budget 0", with(hi, thinking(true, 0)), false,
       R"({"max_tokens":4096,"messages":[{"content":"Hi","role":"user"}],"model":"claude-x",)"
       R"("thinking":{"budget_tokens":0,"type":"enabled"}})"},
      {"thinking at the 32-bit maximum", with(hi, thinking(true, 4294967295u)), false,
       R"({"max_tokens":4294971391,"messages":[{"content":"Hi","role":"user"}],)"
       R"("model":"claude-x","thinking":{"budget_tokens":4294967295,"type":"enabled"}})"},
      {"thinking disabled", with(hi, thinking(false, 5000)), false,
       R"({"max_tokens":1024,"messages":[{"content":"Hi","role":"user"}],"model":"claude-x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_body("claude-x", c.request, c.stream), c.expected);
  }
}

// --- The streamed reply ----------------------------------------------------------------------

struct Parsed {
  std::vector<ChatStreamEvent> events;
  std::optional<std::string> error;  // the data of the error event; nothing is fed after it
};

// Feeds the body in pieces to a fresh parser. Cuts are offsets from the start of the body and must
// ascend; the body's end is added as the last one. Cuts {5, 9} of a 20-byte body feed bytes 0 to
// 4, 5 to 8 and 9 to 19, and two equal cuts feed an empty piece.
Parsed parse(const std::string& body, std::vector<std::size_t> cuts = {}) {
  StreamParser parser;
  std::deque<ChatStreamEvent> out;
  std::optional<std::string> error;
  std::size_t from = 0;
  cuts.push_back(body.size());
  for (const std::size_t cut : cuts) {
    // Checked before the next feed, whose result would overwrite the error.
    if (error) break;
    error = parser.feed(std::string_view(body).substr(from, cut - from), out);
    from = cut;
  }
  return {{out.begin(), out.end()}, std::move(error)};
}

// Each case gives one body with the items and error expected from it, first fed whole and then cut
// into pieces; where the cuts fall must not change the result.
TEST(AnthropicStream, EventsBecomeItems) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<ChatStreamEvent> expected;
    std::optional<std::string> error = std::nullopt;  // the data of the error event
  };
  // Usage reads input, output, thinking, total. In the first case the later event names only 25
  // output tokens, so the input of 10 is carried over and the total becomes 35. In the second, an
  // output of 0 leaves the earlier 3 in place, and the 4 thinking tokens are not added to the
  // total of 13.
  const Case cases[] = {
      {"usage accumulates",
       "event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":10,"
       "\"output_tokens\":1}}}\n\nevent: message_delta\ndata: "
       "{\"usage\":{\"output_tokens\":25}}\n\n",
       {Usage{{10, 1, 0, 11}}, Usage{{10, 25, 0, 35}}}},
      {"a zero keeps the earlier count",
       "event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":10,"
       "\"output_tokens\":3}}}\nevent: message_delta\ndata: {\"usage\":{\"output_tokens\":0,"
       "\"thinking_tokens\":4}}\n",
       {Usage{{10, 3, 0, 13}}, Usage{{10, 3, 4, 13}}}},
      {"text and thinking deltas",
       "event: content_block_delta\ndata: {\"delta\":{\"text\":\"Hi\"}}\n"
       "data: {\"delta\":{\"thinking\":\"hm\"}}\ndata: {\"delta\":{\"type\":\"x\"}}\n"
       "data: not json\ndata: {\"delta\":{\"text\":\"caf\xC3\xA9\"}}\n",
       {Token{"Hi"}, Reasoning{"hm"}, Token{"caf\xC3\xA9"}}},
      {"data before any event", "data: {\"delta\":{\"text\":\"Hi\"}}\n", {}},
      {"other events", "event: ping\ndata: {\"delta\":{\"text\":\"Hi\"}}\n", {}},
      {"event lines need the space",
       "event:content_block_delta\ndata: {\"delta\":{\"text\":\"Hi\"}}\n",
       {}},
      // A service that fails after accepting the request says so in its stream.
      {"an error event ends the reply",
       "event: content_block_delta\ndata: {\"delta\":{\"text\":\"Hi\"}}\n\n"
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
       "\"message\":\"Overloaded\"}}\n\n"
       "event: content_block_delta\ndata: {\"delta\":{\"text\":\"late\"}}\n",
       {Token{"Hi"}},
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
      {"an error event whose data is not JSON", "event: error\ndata: gone away\n", {}, "gone away"},
      {"an error member under another event is no error",
       "event: content_block_delta\ndata: {\"error\":{},\"delta\":{\"text\":\"Hi\"}}\n",
       {Token{"Hi"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.body).events, c.expected);
    EXPECT_EQ(parse(c.body).error, c.error);
    // The first cut visits every offset, so a break falls inside each keyword, between the two
    // newlines that end an event and between the two bytes of the accented letter. The second
    // moves on from it in steps of 5, which keeps the number of runs down.
    for (std::size_t first = 0; first <= c.body.size(); ++first) {
      for (std::size_t second = first; second <= c.body.size(); second += 5) {
        const Parsed cut = parse(c.body, {first, second});
        // ASSERT leaves the test at the first bad cut; EXPECT could repeat the same failure for
        // thousands of cut pairs.
        ASSERT_EQ(cut.events, c.expected) << "cut at " << first << " and " << second;
        ASSERT_EQ(cut.error, c.error) << "cut at " << first << " and " << second;
      }
    }
  }
}

// A message_stop ends the current feed call, not the parser: the lines behind it stay buffered and
// are read by the next call.
TEST(AnthropicStream, MessageStopEndsTheFeedAndLaterLinesWaitForMore) {
  StreamParser parser;
  std::deque<ChatStreamEvent> out;
  parser.feed(
      "event: content_block_delta\ndata: {\"delta\":{\"text\":\"a\"}}\nevent: message_stop\n"
      "data: {}\nevent: content_block_delta\ndata: {\"delta\":{\"text\":\"late\"}}\n",
      out);
  // "late" arrived in the same piece but has not been read yet.
  EXPECT_THAT(out, ElementsAre(ChatStreamEvent{Token{"a"}}));
  // This newline carries no data of its own; the call alone makes the parser go on with the
  // buffered lines.
  parser.feed("\n", out);
  EXPECT_THAT(out, ElementsAre(ChatStreamEvent{Token{"a"}}, ChatStreamEvent{Token{"late"}}));
}

TEST(AnthropicStream, UsageIsReadFromEitherPlace) {
  // No usage object gives nullopt, not a usage of zeros, so a caller can tell the two apart.
  EXPECT_EQ(extract_usage(json::parse(R"({"x":1})")), std::nullopt);
  // With no total sent, it is the sum of input and output: 2 + 3 = 5.
  EXPECT_EQ(extract_usage(json::parse(R"({"usage":{"input_tokens":2,"output_tokens":3}})")),
            (ChatUsage{2, 3, 0, 5}));
  // A total that is sent is kept, here 9 with both counts at 0.
  EXPECT_EQ(extract_usage(json::parse(R"({"message":{"usage":{"total_tokens":9}}})")),
            (ChatUsage{0, 0, 0, 9}));
  // The presence of "thinking_tokens" decides, not its value: a null one counts as 0 and hides the
  // 4 under "reasoning_tokens". The next check leaves the key out, and the 4 is used.
  EXPECT_EQ(
      extract_usage(json::parse(R"({"usage":{"thinking_tokens":null,"reasoning_tokens":4}})")),
      (ChatUsage{0, 0, 0, 0}));
  EXPECT_EQ(extract_usage(json::parse(R"({"usage":{"reasoning_tokens":4}})")),
            (ChatUsage{0, 0, 4, 0}));
}

// --- Calls on the loopback server ------------------------------------------------------------

class AnthropicProviderTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body), 20s);
  }

  // The two trailing slashes are deliberate input: the target "/base/v1/messages" checked below
  // shows that they are trimmed. No client is passed, so providers made here use the default
  // shared one, which the connection test relies on.
  std::shared_ptr<AnthropicProvider> provider(const HttpTestServer& server) {
    return std::make_shared<AnthropicProvider>("ak-secret", "claude-x", server.url("/base//"),
                                               ModelCallSettings{});
  }

  // GoogleTest builds a new fixture for each test, so no runtime is carried from one test to the
  // next.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
};

// Covers the streamed path from end to end: the items in order, then the method, target, headers
// and body the server received.
TEST_F(AnthropicProviderTest, StreamsAReplyFromTheMessagesEndpoint) {
  const std::string body =
      "event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":7,"
      "\"output_tokens\":1}}}\n\n"
      "event: content_block_delta\ndata: {\"delta\":{\"text\":\"Hel\"}}\n\n"
      "event: content_block_delta\ndata: {\"delta\":{\"text\":\"lo\"}}\n\n"
      "event: message_delta\ndata: {\"usage\":{\"output_tokens\":2}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  HttpTestServer server(HttpTestServer::in_turn({HttpTestReply::sse(body, {5, 40, 41, 90, 150})}));
  // The provider is a by-value parameter, not a capture. A coroutine copies its parameters into
  // its frame, so the temporary from provider(server) lives until reading is over; captures would
  // belong to the lambda object instead.
  auto read =
      [](std::shared_ptr<LlmProvider> provider) -> asio::awaitable<std::vector<ChatStreamEvent>> {
    std::unique_ptr<ChatStream> stream = co_await provider->stream_chat_completion(
        {.messages = {{.role = "user", .content = "Hi"}}});
    std::vector<ChatStreamEvent> events;
    while (auto event = co_await stream->next()) events.push_back(*event);
    co_return events;
  };
  // Two usage items come, since an item follows each report: 7 + 1 = 8 at the start, then 7 + 2 =
  // 9 once the output count is replaced. The message_stop yields no item and the stream ends.
  EXPECT_THAT(run(read(provider(server))),
              ElementsAre(ChatStreamEvent{Usage{{7, 1, 0, 8}}}, ChatStreamEvent{Token{"Hel"}},
                          ChatStreamEvent{Token{"lo"}}, ChatStreamEvent{Usage{{7, 2, 0, 9}}}));
  // at(0) throws if no request arrived, where an index would read past the end.
  const HttpTestRequest sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/base/v1/messages");
  EXPECT_EQ(sent.header("x-api-key"), "ak-secret");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // "stream" is present here, unlike in the bodies of whole calls.
  EXPECT_EQ(sent.body, R"({"max_tokens":1024,"messages":[{"content":"Hi","role":"user"}],)"
                       R"("model":"claude-x","stream":true})");
}

// An error event in the stream of an accepted request fails the call as a refusal does, after
// the items before it; nothing after it is read.
TEST_F(AnthropicProviderTest, AnErrorEventInTheStreamFailsTheCall) {
  // Kept as a variable because the same text is sent as the event's data and expected back,
  // unchanged, after the error prefix.
  const std::string error_data =
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  HttpTestServer server(HttpTestServer::in_turn({HttpTestReply::sse(
      "event: content_block_delta\ndata: {\"delta\":{\"text\":\"Hel\"}}\n\n"
      "event: error\ndata: " +
      error_data + "\n\nevent: content_block_delta\ndata: {\"delta\":{\"text\":\"lo\"}}\n\n")}));
  auto read =
      [](std::shared_ptr<LlmProvider> provider) -> asio::awaitable<std::vector<std::string>> {
    std::unique_ptr<ChatStream> stream = co_await provider->stream_chat_completion(
        {.messages = {{.role = "user", .content = "Hi"}}});
    // Tokens and the error text go into one list, so that the final check also proves their order.
    // std::get throws for any item but a Token, which would show an unexpected kind of event.
    std::vector<std::string> items;
    try {
      while (auto event = co_await stream->next()) items.push_back(std::get<Token>(*event).text);
    } catch (const Error& error) {
      items.push_back(std::string("error: ") + error.what());
    }
    // After the failure the stream gives the end marker; it neither throws again nor goes on to
    // "lo". EXPECT is used because ASSERT contains a plain return, which a coroutine does not
    // allow.
    EXPECT_EQ(co_await stream->next(), std::nullopt);  // finished stays finished
    co_return items;
  };
  EXPECT_THAT(run(read(provider(server))),
              ElementsAre("Hel", "error: Anthropic API error: " + error_data));
}

// Calls that read the whole reply, with the successful case and the failures in one table; the
// `error` field selects which branch checks a case.
TEST_F(AnthropicProviderTest, WholeRepliesAndFailures) {
  struct Case {
    const char* name;
    HttpTestReply reply;
    std::string content;  // empty: the call fails with `error`
    std::string error;
  };
  // The tool_use block has no text and is passed over, so "a" and "b" join to "ab"; alone, it
  // leaves the content empty and the call fails. The reply {"content":"text"} is valid JSON but no
  // array. For the 429 the reply's body is quoted as it came.
  const Case cases[] = {
      {"text blocks are joined",
       HttpTestReply::json(200, R"({"content":[{"type":"text","text":"a"},{"type":"tool_use"},)"
                                R"({"type":"text","text":"b"}],"usage":{"input_tokens":1}})"),
       "ab", ""},
      {"only a tool use", HttpTestReply::json(200, R"({"content":[{"type":"tool_use"}]})"), "",
       "Invalid Anthropic response format"},
      {"no content array", HttpTestReply::json(200, R"({"content":"text"})"), "",
       "Invalid Anthropic response format"},
      {"refused", HttpTestReply::json(429, R"({"error":"overloaded"})"), "",
       R"(Anthropic API error: {"error":"overloaded"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so requests().at(0) below is the request of this case.
    HttpTestServer server(HttpTestServer::in_turn({c.reply}));
    const auto subject = provider(server);
    if (c.error.empty()) {
      // A tool is offered on purpose: the last check of this branch shows that it does not reach
      // the body.
      const ChatResponse response = run(subject->chat_completion(
          {.messages = {{.role = "user", .content = "Hi"}}, .tools = {{.name = "f"}}}));
      EXPECT_EQ(response.content, c.content);
      EXPECT_TRUE(response.tool_calls.empty());
      // The reply reports only one input token; the missing output counts as 0, so the total is 1.
      EXPECT_EQ(response.usage, (ChatUsage{1, 0, 0, 1}));
      EXPECT_EQ(server.requests().at(0).body.find("tools"), std::string::npos);
    } else {
      try {
        // The provider declares no completion of its own, so this also covers the inherited
        // text-only call.
        run(subject->completion("Hi"));
        // Without this line a call that wrongly succeeds would go unnoticed, as the only other
        // check sits in the catch block.
        ADD_FAILURE() << "the call succeeded";
      } catch (const Error& error) {
        EXPECT_EQ(error.message(), c.error);
      }
    }
  }
}

// Each turn builds a provider of its own; the connection to the service outlives it.
TEST_F(AnthropicProviderTest, ProvidersOfSuccessiveTurnsShareTheServicesConnection) {
  HttpTestServer server(HttpTestServer::in_turn(
      {HttpTestReply::json(200, R"({"content":[{"type":"text","text":"a"}]})")}));
  // The provider is a temporary and is gone before the next turn starts, so a connection that
  // belonged to it could not be used again. The one listed reply serves all three turns.
  for (int turn = 0; turn < 3; ++turn) EXPECT_EQ(run(provider(server)->completion("Hi")), "a");
  const std::vector<HttpTestRequest> requests = server.requests();
  // Stops here on a wrong count: with an empty list the loop below would pass without checking
  // anything.
  ASSERT_EQ(requests.size(), 3u);
  // Connection 0 for all three requests means that the second and third turns opened no new one.
  for (const HttpTestRequest& request : requests) EXPECT_EQ(request.connection, 0u);
}

TEST_F(AnthropicProviderTest, EmbeddingsAreRefusedAndTheDefaultEndpointIsPublic) {
  // Only its URL is looked at and no call is made, so the public endpoint is not contacted.
  const AnthropicProvider provider("k", "m", std::nullopt, ModelCallSettings{});
  EXPECT_EQ(provider.messages_url(), "https://api.anthropic.com/v1/messages");
  const auto shared =
      std::make_shared<AnthropicProvider>("k", "m", std::nullopt, ModelCallSettings{});
  try {
    // generate_embedding throws inside its coroutine, so the error surfaces when run drives it,
    // within this try block.
    run(shared->generate_embedding("text"));
    ADD_FAILURE() << "embeddings succeeded";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(),
              "Anthropic does not natively support embeddings. Use an OpenAI-compatible "
              "provider for embeddings.");
  }
}

}  // namespace
}  // namespace kovra::llm::anthropic
