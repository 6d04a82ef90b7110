/*
 * Checks both directions of an OpenAI-style chat exchange: the JSON bodies sent out and the
 * streamed reply turned back into events. Request tests run a ChatRequest through
 * serialize_request and then build_payload, and compare the result with literal text, so key order
 * and spacing matter as much as content. A JSON tree from the testing helper serves as the
 * reference for the message text that is written directly. Stream tests go through parse, which
 * feeds a body to one StreamParser in pieces and gathers the queued events and signals, so that
 * the same body can be cut at many places and must still give the same events. The remaining tests
 * are tables over the retry rules, the usage counters and the text helpers.
 */
#include "llm/openai/request.h"

#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/openai/stream_parser.h"
#include "testing/openai_message_tree.h"

namespace kovra::llm::openai {
namespace {

using kovra::testing::message_json;
using nlohmann::json;
using ::testing::ElementsAre;

manifests::ThinkingConfig thinking(bool enabled, std::optional<std::uint32_t> budget,
                                   std::string effort) {
  manifests::ThinkingConfig config;
  config.set_enabled(enabled);
  // An absent budget leaves the field unset, which differs from setting it to 0: the thinking test
  // expects a limit of 5120 for the first and 4096 for the second.
  if (budget) config.set_budget_tokens(*budget);
  config.set_effort(std::move(effort));
  return config;
}

ChatRequest two_messages() {
  return {
      .messages = {{.role = "system", .content = "Be brief."}, {.role = "user", .content = "Hi"}}};
}

// The keys stand in sorted order, content before role, although the struct initialisers name role
// first. Any change to the messages in two_messages has to be repeated here.
constexpr const char* kTwoMessages =
    R"([{"content":"Be brief.","role":"system"},{"content":"Hi","role":"user"}])";

// Pins the whole body as text, so a moved key or an added space fails. The keys come out sorted:
// messages, model, stream, stream_options, tool_choice, tools.
TEST(OpenAiPayload, IsWrittenByteForByteWithKeysInOrder) {
  ChatRequest with_tools = two_messages();
  // The schema is parsed from text with "type" ahead of "properties", while the expected text has
  // them the other way round, because nlohmann's default object keeps its keys sorted.
  with_tools.tools.push_back(
      {.name = "lookup",
       .description = "Finds a word",
       .parameters = std::make_shared<const json>(
           json::parse(R"({"type":"object","properties":{"word":{"type":"string"}}})"))});
  const std::string tools =
      R"([{"function":{"description":"Finds a word","name":"lookup","parameters":)"
      R"({"properties":{"word":{"type":"string"}},"type":"object"}},"type":"function"}])";
  struct Case {
    const char* name;
    ChatRequest request;
    PayloadSwitches switches;
    std::string expected;
  };
  const std::string messages = kTwoMessages;
  // stream_options is written only when both stream and its own switch are on, as the second and
  // third rows show by turning off one of the two. tool_choice and tools appear together or not at
  // all: a request without tools leaves both out even with include_tools on.
  const Case cases[] = {
      {"streamed, no tools, no thinking",
       two_messages(),
       {.stream = true, .include_tools = true, .include_stream_options = true},
       R"({"messages":)" + messages +
           R"(,"model":"gpt-x","stream":true,"stream_options":{"include_usage":true}})"},
      {"streamed without stream options",
       two_messages(),
       {.stream = true, .include_tools = true, .include_stream_options = false},
       R"({"messages":)" + messages + R"(,"model":"gpt-x","stream":true})"},
      {"not streamed: neither stream key, whatever the switch",
       two_messages(),
       {.stream = false, .include_tools = true, .include_stream_options = true},
       R"({"messages":)" + messages + R"(,"model":"gpt-x"})"},
      {"tools",
       with_tools,
       {.stream = true, .include_tools = true, .include_stream_options = true},
       R"({"messages":)" + messages +
           R"(,"model":"gpt-x","stream":true,"stream_options":{"include_usage":true},)"
           R"("tool_choice":"auto","tools":)" +
           tools + "}"},
      {"tools switched off",
       with_tools,
       {.stream = false, .include_tools = false},
       R"({"messages":)" + messages + R"(,"model":"gpt-x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The nullopt stands for no thinking configuration, which keeps max_completion_tokens and
    // reasoning_effort out of every expected body in this table.
    EXPECT_EQ(build_payload("gpt-x", serialize_request(c.request), std::nullopt, c.switches),
              c.expected);
  }
}

// The limit is the budget plus 4096, so 2000 gives 6096, and a missing budget counts as 1024,
// giving 5120. The effort is copied with its spaces when it holds anything else, and left out when
// it is empty or blank. With thinking disabled, neither key is written, even though a budget and
// an effort are set.
TEST(OpenAiPayload, ThinkingAddsTheTokenLimitAndTheEffort) {
  struct Case {
    const char* name;
    std::optional<manifests::ThinkingConfig> thinking;
    // Holds all the text after the opening brace, which the assertion puts in front. The token
    // limit is therefore part of it, since its key sorts before "messages".
    std::string tail;  // the members after "messages"/"model"
  };
  // The two rows near the maximum sit on either side of the overflow. A budget of max - 4096 plus
  // 4096 is exactly 4294967295, while max - 4095 would be one more and wrap to 0 in 32 bits, so it
  // has to be clamped to the same value.
  const Case cases[] = {
      {"budget and effort, spaces kept", thinking(true, 2000, " high "),
       R"("max_completion_tokens":6096,"messages":[],"model":"m","reasoning_effort":" high "})"},
      {"no budget, empty effort", thinking(true, std::nullopt, ""),
       R"("max_completion_tokens":5120,"messages":[],"model":"m"})"},
      {"blank effort", thinking(true, 0, " \t"),
       R"("max_completion_tokens":4096,"messages":[],"model":"m"})"},
      {"saturates at the 32-bit maximum",
       thinking(true, std::numeric_limits<std::uint32_t>::max() - 4095, ""),
       R"("max_completion_tokens":4294967295,"messages":[],"model":"m"})"},
      {"exactly at the maximum",
       thinking(true, std::numeric_limits<std::uint32_t>::max() - 4096, ""),
       R"("max_completion_tokens":4294967295,"messages":[],"model":"m"})"},
      {"disabled", thinking(false, 2000, "high"), R"("messages":[],"model":"m"})"},
      {"absent", std::nullopt, R"("messages":[],"model":"m"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_payload("m", serialize_request({}), c.thinking, {}), "{" + c.tail);
  }
}

// An optional that is set but holds an empty list still writes "tool_calls":[], while an unset one
// writes no key. The same holds for tool_call_id, which shows up only on the tool message.
TEST(OpenAiPayload, MessagesCarryToolCallsAndIdsExactlyWhenSet) {
  const ChatMessage messages[] = {
      {.role = "assistant", .content = "", .tool_calls = std::vector<ToolCall>{}},
      {.role = "assistant",
       .content = "",
       .tool_calls = std::vector<ToolCall>{{"c1", "lookup", R"({"word":"x"})"}}},
      {.role = "tool", .content = "found", .tool_call_id = "c1"},
      {.role = "user", .content = "bad \xFF byte"},
  };
  // nlohmann's default dump throws on text that is not UTF-8. The replace handler writes U+FFFD
  // instead, so the byte FF comes out as EF BF BD.
  std::vector<std::string> texts;
  for (const ChatMessage& message : messages)
    texts.push_back(message_json(message).dump(-1, ' ', false, json::error_handler_t::replace));
  EXPECT_THAT(
      texts,
      ElementsAre(
          R"({"content":"","role":"assistant","tool_calls":[]})",
          R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"word\":\"x\"}","name":"lookup"},"id":"c1","type":"function"}]})",
          R"({"content":"found","role":"tool","tool_call_id":"c1"})",
          "{\"content\":\"bad \xEF\xBF\xBD byte\",\"role\":\"user\"}"));

  ChatRequest request{.messages = {messages[2]},
                      .tools = {{.name = "ab", .description = "cde", .parameters = nullptr}}};
  const SerializedRequest serialized = serialize_request(request);
  // The count covers the JSON text of the message, with keys, quotes and braces, and not just its
  // content. The brackets of the surrounding array are not in it.
  EXPECT_EQ(serialized.message_chars, texts[2].size());
  // The name, the description and the schema's dump are added up without the JSON around them,
  // here 9 in total.
  EXPECT_EQ(serialized.tool_schema_chars, 2u + 3u + 4u);  // "null" for absent parameters
}

// The text written directly is the tree's compact dump, whatever the texts hold.
TEST(OpenAiPayload, MessageTextIsTheDumpOfItsJson) {
  // Covers the short escapes, control bytes, DEL, well-formed sequences of two to four bytes, and
  // ill-formed ones: a stray byte, a cut sequence, a surrogate and an overlong form. The text with
  // a NUL passes its length of 12, because a string built from the bare literal would end at the
  // NUL.
  const std::string texts[] = {"",
                               "plain",
                               "quote \" backslash \\ slash /",
                               "\b\t\n\f\r and \x01\x1f\x7f",
                               std::string("nul \0 inside", 12),
                               "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                               "bad \xFF byte",
                               "cut \xE2\x82",
                               "surrogate \xED\xA0\x80 overlong \xC0\xAF"};
  for (const std::string& text : texts) {
    // Puts the text in turn into each string a message can carry: content, role, tool_call_id, and
    // the id, name and arguments of a tool call. A field that skipped the escaping would show up
    // here.
    const ChatMessage messages[] = {
        {.role = "user", .content = text},
        {.role = text, .content = "c", .tool_call_id = text},
        {.role = "assistant",
         .content = text,
         .tool_calls = std::vector<ToolCall>{{text, "lookup", text}, {"c2", text, "{}"}}},
        {.role = "assistant", .content = "", .tool_calls = std::vector<ToolCall>{}},
    };
    for (const ChatMessage& message : messages) {
      EXPECT_EQ(message_json_text(message),
                message_json(message).dump(-1, ' ', false, json::error_handler_t::replace))
          << ::testing::PrintToString(text);
    }
  }
}

// A hint is matched whatever its case, as STREAM_OPTIONS and "Unknown Field" show. The last row
// has a clear hint but no streaming, so there were no stream options to drop and a retry is
// refused.
TEST(OpenAiRetryRules, StreamOptionsRetryNeedsStreamingAndAHint) {
  struct Case {
    bool stream;
    const char* error_text;
    bool expected;
  };
  const Case cases[] = {
      {true, R"({"error":"Unrecognized request argument: STREAM_OPTIONS"})", true},
      {true, "include_usage is not supported", true},
      {true, "Unknown Field: x", true},
      {true, "unknown parameter", true},
      {true, "Unexpected field stream", true},
      {true, "rate limited", false},
      {false, "stream_options", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(supports_stream_options_retry(c.stream, c.error_text), c.expected) << c.error_text;
  }
}

// All the conditions must hold together, and each row expecting false breaks just one of them.
// Unlike the stream options hints, the error code is matched with its case.
TEST(OpenAiRetryRules, ToolRetryNeedsNovitaAnInternalErrorAndAToolConversation) {
  const std::vector<ChatMessage> tool_result = {
      {.role = "tool", .content = "r", .tool_call_id = "1"}};
  const std::vector<ChatMessage> tool_calls = {
      {.role = "assistant", .tool_calls = std::vector<ToolCall>{{"1", "f", "{}"}}}};
  // The list is set but empty, so it does not make this a tool conversation; only a call in the
  // list or a tool result does.
  const std::vector<ChatMessage> empty_calls = {
      {.role = "assistant", .tool_calls = std::vector<ToolCall>{}}};
  const std::vector<ChatMessage> plain = {{.role = "user", .content = "hi"}};
  const std::string novita = "https://api.novita.ai/v3/openai";
  struct Case {
    const char* name;
    bool include_tools;
    std::string base_url;
    // Points at the vectors declared above, which outlive the table.
    const std::vector<ChatMessage>* messages;
    const char* error_text;
    bool expected;
  };
  const Case cases[] = {
      {"tool result", true, novita, &tool_result, R"({"code":"internal_server_error"})", true},
      {"tool calls", true, novita, &tool_calls, "internal_server_error", true},
      {"empty call list", true, novita, &empty_calls, "internal_server_error", false},
      {"no tool conversation", true, novita, &plain, "internal_server_error", false},
      {"tools off", false, novita, &tool_result, "internal_server_error", false},
      {"another host", true, "https://api.openai.com/v1", &tool_result, "internal_server_error",
       false},
      {"case matters", true, novita, &tool_result, "INTERNAL_SERVER_ERROR", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        supports_tool_retry_without_tools(c.include_tools, c.base_url, *c.messages, c.error_text),
        c.expected)
        << c.name;
  }
}

// The first key present wins even when its value is unusable: prompt_tokens of -1 gives 0 and the
// input_tokens of 5 beside it is not consulted. A usable total is kept as sent, 9 although 5 + 2
// is 7, while a missing or negative one is replaced by the sum of input and output, such as 2 + 3
// = 5. Reasoning tokens are not added to that sum.
TEST(OpenAiUsage, CountersTakeTheFirstKeyPresent) {
  struct Case {
    const char* chunk;
    std::optional<ChatUsage> expected;
  };
  // No usage member gives nullopt, but one that is null or not an object gives a usage of zeros,
  // so a caller can tell the two apart.
  const Case cases[] = {
      {R"({"id":"x"})", std::nullopt},
      {R"({"usage":null})", ChatUsage{0, 0, 0, 0}},
      {R"({"usage":[1]})", ChatUsage{0, 0, 0, 0}},
      {R"({"usage":{"prompt_tokens":5,"completion_tokens":2}})", ChatUsage{5, 2, 0, 7}},
      {R"({"usage":{"input_tokens":5,"output_tokens":2,"total_tokens":9}})", ChatUsage{5, 2, 0, 9}},
      {R"({"usage":{"prompt_tokens":-1,"input_tokens":5}})", ChatUsage{0, 0, 0, 0}},
      {R"({"usage":{"prompt_tokens":1.5,"completion_tokens":"2"}})", ChatUsage{0, 0, 0, 0}},
      {R"({"usage":{"reasoning_tokens":3,"thinking_tokens":4}})", ChatUsage{0, 0, 3, 0}},
      {R"({"usage":{"thinking_tokens":4}})", ChatUsage{0, 0, 4, 0}},
      {R"({"usage":{"completion_tokens":8,"completion_tokens_details":{"reasoning_tokens":6}}})",
       ChatUsage{0, 8, 6, 8}},
      {R"({"usage":{"prompt_tokens":2,"completion_tokens":3,"total_tokens":-4}})",
       ChatUsage{2, 3, 0, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_usage(json::parse(c.chunk)), c.expected) << c.chunk;
  }
}

TEST(OpenAiText, UrlsAndLogPreviews) {
  EXPECT_EQ(chat_completions_url("https://h/v1//"), "https://h/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("https://h/v1"), "https://h/v1/chat/completions");
  EXPECT_EQ(truncate_for_log("abc", 3), "abc");
  EXPECT_EQ(truncate_for_log("abcd", 3), "abc");
  // The limit counts characters and not bytes: two of these two-byte characters take four bytes,
  // and none is cut in half.
  EXPECT_EQ(truncate_for_log("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  // Without an explicit limit, 4000 characters are kept.
  EXPECT_EQ(truncate_for_log(std::string(4001, 'x')).size(), 4000u);
}

// --- The streamed reply ----------------------------------------------------------------------

struct Parsed {
  std::vector<ChatStreamEvent> events;
  // Counts the feeds that reported a first chunk, so a parser that reported it again in a later
  // piece would give more than 1.
  int first_chunks = 0;
  int completions = 0;
  std::optional<std::string> error;  // the first error chunk; nothing is fed after it
};

// Each cut is an offset into the body where one feed ends and the next begins. Cuts must be in
// ascending order and within the body, since each piece's length is the cut minus the previous
// one, in unsigned arithmetic. Equal cuts feed an empty piece.
Parsed parse(const std::string& body, const std::vector<std::size_t>& cuts = {}) {
  StreamParser parser;
  Parsed parsed;
  std::deque<ChatStreamEvent> out;
  std::size_t from = 0;
  auto feed = [&](std::size_t to) {
    // An error ends the reply, so the remaining pieces are not fed and the first error is not
    // overwritten. Events queued before it are still returned.
    if (parsed.error) return;
    StreamParser::Signals signals =
        parser.feed(std::string_view(body).substr(from, to - from), out);
    from = to;
    parsed.first_chunks += signals.first_chunk;
    parsed.completions += signals.completed;
    parsed.error = std::move(signals.error);
  };
  for (const std::size_t cut : cuts) feed(cut);
  // Feeds what is left after the last cut, or the whole body when there are none.
  feed(body.size());
  parsed.events.assign(out.begin(), out.end());
  return parsed;
}

// Each body is read whole and then in pieces. Within one chunk the order is fixed: content,
// reasoning, tool call pieces, usage. A tool call piece with nothing but an index yields no event,
// and a negative index is read as 0. reasoning_content counts only when reasoning is not a string.
TEST(OpenAiStream, ChunksBecomeItemsInOrder) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<ChatStreamEvent> expected;
    // Compared with the text after "data: " exactly as it was sent, not with a message taken out
    // of it.
    std::optional<std::string> error = std::nullopt;  // the data of the error chunk
  };
  const Case cases[] = {
      {"content then done",
       "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\ndata: [DONE]\n\n",
       {Token{"Hi"}}},
      {"empty content is a token",
       R"(data: {"choices":[{"delta":{"content":""}}]})"
       "\n",
       {Token{""}}},
      {"reasoning, then its fallback",
       "data: {\"choices\":[{\"delta\":{\"reasoning\":\"r1\",\"reasoning_content\":\"no\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"reasoning\":5,\"reasoning_content\":\"r2\"}}]}\n",
       {Reasoning{"r1"}, Reasoning{"r2"}}},
      {"tool call pieces",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":"
       "{\"name\":\"f\",\"arguments\":\"\"}},{\"index\":1},{\"index\":-1,\"id\":\"c2\"},"
       "{\"index\":2,\"function\":{\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n",
       {ToolCallDelta{"c1", "f", "", 0}, ToolCallDelta{"c2", std::nullopt, std::nullopt, 0},
        ToolCallDelta{std::nullopt, std::nullopt, "{\"a\"", 2}}},
      {"all items of one chunk, usage last",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\",\"reasoning\":\"b\"}}],"
       "\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n",
       {Token{"a"}, Reasoning{"b"}, Usage{{5, 2, 0, 7}}}},
      {"usage null", "data: {\"choices\":[],\"usage\":null}\n", {Usage{{0, 0, 0, 0}}}},
      {"only the first choice",
       "data: {\"choices\":[{\"delta\":{}},{\"delta\":{\"content\":\"second\"}}]}\n",
       {}},
      {"lines that are not data",
       "data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\nevent: e\n: comment\n\n"
       "data: not json\ndata: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\n",
       {Token{"y"}}},
      {"a multi-byte character",
       "data: {\"choices\":[{\"delta\":{\"content\":\"\xE2\x82\xAC\"}}]}\n",
       {Token{"\xE2\x82\xAC"}}},
      {"a tail without a line feed is dropped",
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}",
       {}},
      // A service that fails after accepting the request says so in its stream.
      {"an error chunk ends the reply",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
       "data: {\"error\":{\"message\":\"upstream failed\",\"code\":502}}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n",
       {Token{"a"}},
       R"({"error":{"message":"upstream failed","code":502}})"},
      {"an error chunk with choices is still an error",
       "event: error\ndata: {\"error\":\"overloaded\",\"choices\":[{\"delta\":"
       "{\"content\":\"x\"}}]}\n",
       {},
       R"({"error":"overloaded","choices":[{"delta":{"content":"x"}}]})"},
      {"a null error is none",
       "data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n",
       {Token{"x"}}},
      {"an error line that is not JSON is skipped",
       "data: {\"error\": oops\ndata: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\n",
       {Token{"y"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.body).events, c.expected);
    EXPECT_EQ(parse(c.body).error, c.error);
    // The first cut visits every offset, so it falls inside prefixes, escapes and multi-byte
    // characters as well as between lines. The second starts at the first and moves on by 7 to
    // keep the number of pairs down: with 20 bytes and a first cut at 3 it takes 3, 10 and 17.
    // Offset 0 and equal cuts also try empty pieces.
    for (std::size_t first = 0; first <= c.body.size(); ++first) {
      for (std::size_t second = first; second <= c.body.size(); second += 7) {
        const Parsed cut = parse(c.body, {first, second});
        // ASSERT leaves the test at the first mismatch, so one broken body does not report a
        // failure for nearly every pair of cuts.
        ASSERT_EQ(cut.events, c.expected) << "cut at " << first << " and " << second;
        ASSERT_EQ(cut.error, c.error) << "cut at " << first << " and " << second;
      }
    }
  }
}

// A feed stops at the done line even when more complete lines follow in the same data. Those stay
// in the parser until the next feed.
TEST(OpenAiStream, TheDoneLineEndsTheFeedAndLaterLinesWaitForMore) {
  const std::string head =
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
      "data: [DONE]\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n";
  StreamParser parser;
  std::deque<ChatStreamEvent> out;
  StreamParser::Signals signals = parser.feed(head, out);
  EXPECT_TRUE(signals.first_chunk);
  EXPECT_TRUE(signals.completed);
  EXPECT_THAT(out, ElementsAre(ChatStreamEvent{Token{"a"}}));

  // More data: the waiting line is handled now.
  signals = parser.feed("\n", out);
  // The late line is not the first chunk of this parser, and the done line was used up by the
  // previous feed, so neither signal is raised again.
  EXPECT_FALSE(signals.first_chunk);
  EXPECT_FALSE(signals.completed);
  // The queue was not emptied between the feeds, and the parser appends to it, so the earlier
  // token is still in front.
  EXPECT_THAT(out, ElementsAre(ChatStreamEvent{Token{"a"}}, ChatStreamEvent{Token{"late"}}));

  const Parsed once = parse(head + head);
  EXPECT_EQ(once.first_chunks, 1);
}

}  // namespace
}  // namespace kovra::llm::openai
