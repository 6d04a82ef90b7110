// The reply-stream lines and error answers of the chat API, byte for byte.

#include "gateway/chat/data_stream.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovra::gateway::chat {
namespace {

using events::SessionMessagePartEvent;
using nlohmann::json;
using records::SessionMessagePart;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Matches a version 7 UUID in lower-case hex: the third group must start with 7 and the fourth
// with 8, 9, a or b. Ids made at run time differ on each run, so tests splice this pattern into a
// MatchesRegex, which must match the whole string.
constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Type numbers as the expectations below show them: 1 text, 2 reasoning, 3 tool call, 4 tool
// result, 5 usage, 6 error. The payload is raw JSON text that is not checked here, so rows can
// pass broken JSON on purpose.
SessionMessagePart part(int type, std::string content, std::string name = "",
                        std::string payload = "") {
  SessionMessagePart part;
  part.set_part_type(type);
  part.set_content(std::move(content));
  part.set_name(std::move(name));
  part.set_payload_json(std::move(payload));
  return part;
}

// Kind 1 carries a part, 2 says the reply is done, 3 reports a failure. The shared default id "m1"
// keeps consecutive events in one message, so a translator opens a single step for them; pass ""
// for an event that names no message.
SessionMessagePartEvent event(int kind, std::optional<SessionMessagePart> with,
                              std::string message_id = "m1") {
  SessionMessagePartEvent event;
  event.set_session_id("s1");
  event.set_kind(kind);
  event.set_message_id(std::move(message_id));
  // mutable_part() creates the sub-message as a side effect, so it must not run for nullopt: those
  // rows need an event whose part is really unset, not one holding an empty part.
  if (with) *event.mutable_part() = std::move(*with);
  return event;
}

TEST(DataStreamLine, WritesCompactSortedJsonOnOneLine) {
  // The input is say "hi", a backslash, a line break, then now. Quotes and backslash gain a
  // backslash and the line break becomes the two characters \n, so the only raw newline is the one
  // that ends the line. A raw newline inside the value would split it in two for a client reading
  // by lines.
  EXPECT_EQ(data_stream_line("0", "say \"hi\"\\\nnow"), "0:\"say \\\"hi\\\"\\\\\\nnow\"\n");
  EXPECT_EQ(data_stream_line("0", "caf\xc3\xa9"), "0:\"caf\xc3\xa9\"\n");
  // The keys go in as z, a and y, b and must come out sorted at both levels, while the array keeps
  // its order [1,2].
  EXPECT_EQ(data_stream_line("h", json::parse(R"({"z":1,"a":{"y":[1,2],"b":null}})")),
            "h:{\"a\":{\"b\":null,\"y\":[1,2]},\"z\":1}\n");
  // Bytes that are not UTF-8 cannot end the stream.
  EXPECT_EQ(data_stream_line("0", std::string("a\xff")), "0:\"a\xef\xbf\xbd\"\n");
}

TEST(ErrorAnswers, MapTheStatusCodeAndWriteTheJsonBody) {
  const HttpAnswer answer = response_with_status(400, "Invalid authorization header");
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.headers.first("content-type"), "application/json");
  EXPECT_EQ(answer.body, R"({"error":"Invalid authorization header"})");

  // The codes after unauthenticated pin the fallback: whatever has no HTTP code of its own gives
  // 500, even ok, so an error answer built from a status never goes out as a success.
  const struct {
    grpc::Code code;
    unsigned status;
  } rows[] = {
      {grpc::Code::invalid_argument, 400},
      {grpc::Code::not_found, 404},
      {grpc::Code::permission_denied, 403},
      {grpc::Code::resource_exhausted, 409},
      {grpc::Code::unauthenticated, 401},
      {grpc::Code::internal, 500},
      {grpc::Code::failed_precondition, 500},
      {grpc::Code::already_exists, 500},
      {grpc::Code::unknown, 500},
      {grpc::Code::ok, 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.code));
    const HttpAnswer mapped =
        status_response(grpc::CallStatus(row.code, "Session is currently generating a response."));
    EXPECT_EQ(mapped.status, row.status);
    EXPECT_EQ(mapped.body, R"({"error":"Session is currently generating a response."})");
  }
}

// An input that is present but null stays null, while a missing one becomes {}. A missing output
// falls back to the content, so the second row gives "plain" and the third an empty string, not
// null. The rows expecting nullopt cover an id that is empty, not a string or absent, then a
// payload that is an array, not JSON, or empty.
TEST(ToolPayload, ReadsTheStepOrNothing) {
  const struct {
    std::string payload;
    std::string name;
    std::string content;
    std::optional<std::string> expected;  // id, name, input, output as one JSON array
  } rows[] = {
      {R"({"tool_call_id":"c1","input":{"q":1},"output":[true]})", "search", "",
       R"(["c1","search",{"q":1},[true]])"},
      {R"({"tool_call_id":"c1","input":null})", "", "plain", R"(["c1","tool",null,"plain"])"},
      {R"({"tool_call_id":"c1"})", "x", "", R"(["c1","x",{},""])"},
      {R"({"tool_call_id":""})", "x", "", std::nullopt},
      {R"({"tool_call_id":7})", "x", "", std::nullopt},
      {R"({"id":"c1"})", "x", "", std::nullopt},
      {R"(["c1"])", "x", "", std::nullopt},
      {"not json", "x", "", std::nullopt},
      {"", "x", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const auto step = extract_tool_part_payload(part(3, row.content, row.name, row.payload));
    if (!row.expected) {
      EXPECT_FALSE(step);
      continue;
    }
    // Stops the test before the optional is dereferenced below; reading an empty one is undefined
    // behaviour. Rows after a failing one are then not run.
    ASSERT_TRUE(step);
    // Both sides are compared as JSON values, so key order and spacing do not matter here, unlike
    // in the line tests.
    EXPECT_EQ(json::array({step->tool_call_id, step->tool_name, step->input, step->output}),
              json::parse(*row.expected));
  }
}

// Role 1 is the user and 2 the assistant. Searching from the newest, the whitespace-only message
// and the one with just a tool call are passed over. The earlier one yields "h" + "i " = "hi ":
// its tool part is skipped and the trailing space is kept, since blankness decides only whether a
// message counts.
TEST(LatestAssistantText, TakesTheNewestAssistantMessageWithText) {
  SessionResponse session;
  // The pointers from add_messages() stay valid while more messages are added, because a repeated
  // message field holds its elements by pointer; the second session below copies from two of them.
  auto* user = session.add_messages();
  user->set_role(1);
  *user->add_parts() = part(1, "question");
  auto* earlier = session.add_messages();
  earlier->set_role(2);
  *earlier->add_parts() = part(1, "h");
  *earlier->add_parts() = part(3, "ignored");
  *earlier->add_parts() = part(1, "i ");
  auto* tools_only = session.add_messages();
  tools_only->set_role(2);
  *tools_only->add_parts() = part(3, "call");
  auto* blank = session.add_messages();
  blank->set_role(2);
  *blank->add_parts() = part(1, " \n ");
  EXPECT_EQ(latest_assistant_message_text(session), "hi ");

  // The newest message here is the user's and does have text, so the result also proves that a
  // question is never taken for the reply.
  SessionResponse none;
  *none.add_messages() = *blank;
  *none.add_messages() = *user;
  EXPECT_EQ(latest_assistant_message_text(none), std::nullopt);
}

// Runs all events through one translator, in order, since its message id, step and text flags
// carry over from event to event. It does not stop at finish or end; `last` receives the Next of
// the final event and is left untouched when there are no events.
std::vector<std::string> translate_all(DataStreamTranslator& translator,
                                       const std::vector<SessionMessagePartEvent>& events,
                                       DataStreamTranslator::Next* last = nullptr) {
  std::vector<std::string> lines;
  for (const SessionMessagePartEvent& item : events) {
    DataStreamTranslator::Step step = translator.translate(item);
    lines.insert(lines.end(), step.lines.begin(), step.lines.end());
    if (last) *last = step.next;
  }
  return lines;
}

TEST(DataStreamTranslator, WritesAWholeReplyAsGoldenLines) {
  DataStreamTranslator translator;
  DataStreamTranslator::Next next{};
  // Of these 14 events, 8 write a line of their own, and two step lines for m1 and m2 make 10.
  // Nothing comes from the empty text, the tool result without an id, the error part under kind 1,
  // the unknown type, the event without a part, or the closing event, whose m2 is already open.
  // The broken usage payload still writes a line, with {} as its value.
  const std::vector<std::string> lines = translate_all(
      translator,
      {
          event(1, part(2, "thinking")),
          event(1, part(1, "Hel")),
          event(1, part(1, "")),
          event(1, part(1, "lo \"you\"\n")),
          event(1, part(3, "", "search", R"({"tool_call_id":"c1","input":{"b":1,"a":2}})")),
          event(1, part(4, "found it", "search", R"({"tool_call_id":"c1"})")),
          event(1, part(4, "lost", "search", R"({"output":1})")),
          event(1, part(5, "", "", R"({"output_tokens":5,"input_tokens":3})")),
          event(1, part(5, "", "", "{broken")),
          event(1, part(6, "an error part")),
          event(1, part(9, "unknown")),
          event(1, std::nullopt),
          event(1, part(1, "next step"), "m2"),
          event(2, std::nullopt, "m2"),
      },
      &next);
  // Each "\n" is a separate literal because a raw string would keep the backslash and the n as two
  // characters. Adjacent literals join into one element, so a comma added between them would make
  // two.
  EXPECT_THAT(lines, ElementsAre(R"(f:{"messageId":"m1"})"
                                 "\n",
                                 "g:\"thinking\"\n", "0:\"Hel\"\n", "0:\"lo \\\"you\\\"\\n\"\n",
                                 R"(9:{"args":{"a":2,"b":1},"toolCallId":"c1","toolName":"search"})"
                                 "\n",
                                 R"(a:{"result":"found it","toolCallId":"c1"})"
                                 "\n",
                                 R"(h:{"input_tokens":3,"output_tokens":5})"
                                 "\n",
                                 "h:{}\n",
                                 R"(f:{"messageId":"m2"})"
                                 "\n",
                                 "0:\"next step\"\n"));
  EXPECT_EQ(next, DataStreamTranslator::Next::finish);
  EXPECT_TRUE(translator.text_seen());
  // Text was streamed: no read-back text, only the two finish lines.
  SessionResponse stored;
  auto* reply = stored.add_messages();
  reply->set_role(2);
  *reply->add_parts() = part(1, "stored");
  // The usage part that parsed is the reply's usage, in the finish lines.
  EXPECT_THAT(
      translator.finish(stored),
      ElementsAre(R"(e:{"finishReason":"stop","isContinued":false,)"
                  R"("usage":{"completionTokens":5,"promptTokens":3}})"
                  "\n",
                  R"(d:{"finishReason":"stop","usage":{"completionTokens":5,"promptTokens":3}})"
                  "\n"));
}

TEST(DataStreamTranslator, FinishLinesCarryTheUsageOfTheWholeReply) {
  // Second row: 20 + 31 = 51 prompt and 3 + 5 = 8 completion tokens. The negative and fractional
  // counters count 0, yet their payload is an object, so "usage" is still written. In the last row
  // 18446744073709551615 is the largest 64-bit unsigned value: adding 1 must leave it there, not
  // wrap to 0, while the other counter goes on to 1 + 1 = 2.
  const struct {
    const char* what;
    std::vector<std::string> payloads;  // one usage part each
    std::optional<std::string> usage;   // the "usage" member of both finish lines; none: absent
  } rows[] = {
      {"no usage part", {}, std::nullopt},
      {"one per model call, added up",
       {R"({"input_tokens":20,"output_tokens":3,"reasoning_tokens":0,"total_tokens":23})",
        R"({"input_tokens":31,"output_tokens":5,"reasoning_tokens":1,"total_tokens":36})"},
       R"({"completionTokens":8,"promptTokens":51})"},
      {"counters that are missing or not counts count 0",
       {R"({"output_tokens":-2,"input_tokens":1.5})", R"({"output_tokens":4})"},
       R"({"completionTokens":4,"promptTokens":0})"},
      {"payloads that are not objects count nothing", {"{broken", "[1]", "7"}, std::nullopt},
      {"sums stop at the largest count",
       {R"({"input_tokens":18446744073709551615,"output_tokens":1})",
        R"({"input_tokens":1,"output_tokens":1})"},
       R"({"completionTokens":2,"promptTokens":18446744073709551615})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh translator per row, as the counts add up over its whole life.
    DataStreamTranslator translator;
    for (const std::string& payload : row.payloads) {
      (void)translator.translate(event(1, part(5, "", "", payload)));
    }
    // "usage" sorts after the other members of both finish lines, so it can be appended before the
    // closing brace. The comma belongs to this prefix, so that an absent usage leaves no trace.
    const std::string usage = row.usage ? R"(,"usage":)" + *row.usage : "";
    EXPECT_THAT(translator.finish(std::nullopt),
                ElementsAre(R"(e:{"finishReason":"stop","isContinued":false)" + usage + "}\n",
                            R"(d:{"finishReason":"stop")" + usage + "}\n"));
  }
}

// The first event names no message, so its step gets a generated id. "m9" then opens a second
// step, and the next empty id stays in it without a new step line. That makes f, 0, f, 0, 0 and
// the tool call: six lines. With neither name nor payload, the call gets the id "tool-" plus a
// UUID, the name "tool" and empty args.
TEST(DataStreamTranslator, OpensStepsWithFreshIdsAndFollowsNewOnes) {
  DataStreamTranslator translator;
  const std::vector<std::string> lines =
      translate_all(translator, {event(1, part(1, "a"), ""), event(1, part(1, "b"), "m9"),
                                 event(1, part(1, "c"), ""), event(1, part(3, "", "", ""), "m9")});
  // Must be an ASSERT, since the lines below are read by fixed index.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], MatchesRegex(std::string(R"(f:\{"messageId":")") + kUuid + "\"\\}\n"));
  EXPECT_EQ(lines[2], "f:{\"messageId\":\"m9\"}\n");
  EXPECT_EQ(lines[4], "0:\"c\"\n");
  // The raw string ends with a real line break, which stands for the line's closing newline.
  // Indenting its last row would put spaces into the pattern and break the match.
  EXPECT_THAT(lines[5], MatchesRegex(std::string(R"(9:\{"args":\{\},"toolCallId":"tool-)") + kUuid +
                                     R"(","toolName":"tool"\}
)"));
}

// A closing event with an id opens a step even though no content came; without an id nothing is
// written, not even a step with a generated id.
TEST(DataStreamTranslator, DoneFirstWritesNoStepUnlessItNamesAMessage) {
  DataStreamTranslator quiet;
  EXPECT_TRUE(quiet.translate(event(2, std::nullopt, "")).lines.empty());
  DataStreamTranslator named;
  const auto step = named.translate(event(2, std::nullopt, "m3"));
  EXPECT_THAT(step.lines, ElementsAre("f:{\"messageId\":\"m3\"}\n"));
  EXPECT_EQ(step.next, DataStreamTranslator::Next::finish);
}

// The failure text goes out as a "0" line before the "3" line only if no text was written before:
// after "partial" just the "3" line follows, but reasoning does not count as text. An empty
// content and a missing part both fall back to "Stream error".
TEST(DataStreamTranslator, FailureEventsEndTheStream) {
  const struct {
    std::vector<SessionMessagePartEvent> events;
    std::vector<std::string> tail;  // the lines after the first step line
  } rows[] = {
      {{event(3, part(6, ""))}, {"0:\"Stream error\"\n", "3:\"Stream error\"\n"}},
      {{event(3, std::nullopt)}, {"0:\"Stream error\"\n", "3:\"Stream error\"\n"}},
      {{event(1, part(1, "partial")), event(3, part(6, "model down"))},
       {"0:\"partial\"\n", "3:\"model down\"\n"}},
      {{event(1, part(2, "only reasoning")), event(3, part(6, "model down"))},
       {"g:\"only reasoning\"\n", "0:\"model down\"\n", "3:\"model down\"\n"}},
  };
  for (const auto& row : rows) {
    DataStreamTranslator translator;
    DataStreamTranslator::Next next{};
    std::vector<std::string> lines = translate_all(translator, row.events, &next);
    EXPECT_EQ(next, DataStreamTranslator::Next::end);
    // front() and erase() below need at least one line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "f:{\"messageId\":\"m1\"}\n");
    lines.erase(lines.begin());
    EXPECT_EQ(lines, row.tail);
  }
}

// The stored text is used only when the stream wrote none. The fresh translator has no step yet,
// so it opens one under the stored id r1. In the second case the tool call already opened m1, so
// the text joins that step and r1 does not appear.
TEST(DataStreamTranslator, FinishReadsBackAReplyThatStreamedNoText) {
  SessionResponse stored;
  auto* reply = stored.add_messages();
  reply->set_id("r1");
  reply->set_role(2);
  *reply->add_parts() = part(1, "stored reply");
  const std::vector<std::string> finish_lines = {R"(e:{"finishReason":"stop","isContinued":false})"
                                                 "\n",
                                                 R"(d:{"finishReason":"stop"})"
                                                 "\n"};

  DataStreamTranslator fresh;
  std::vector<std::string> lines = fresh.finish(stored);
  EXPECT_THAT(lines, ElementsAre("f:{\"messageId\":\"r1\"}\n", "0:\"stored reply\"\n",
                                 finish_lines[0], finish_lines[1]));

  DataStreamTranslator started;
  (void)started.translate(event(1, part(3, "", "t", R"({"tool_call_id":"c"})")));
  lines = started.finish(stored);
  EXPECT_THAT(lines, ElementsAre("0:\"stored reply\"\n", finish_lines[0], finish_lines[1]));

  // No assistant message id to name: a fresh one.
  SessionResponse anonymous;
  auto* user = anonymous.add_messages();
  user->set_role(1);
  *user->add_parts() = part(1, "q");
  // A session with only a user message offers no text to read back, so no step is opened either.
  // The same translator is finished twice, which shows that the first call left nothing behind
  // that changes the second.
  DataStreamTranslator no_text;
  EXPECT_THAT(no_text.finish(anonymous), ElementsAre(finish_lines[0], finish_lines[1]));
  EXPECT_THAT(no_text.finish(std::nullopt), ElementsAre(finish_lines[0], finish_lines[1]));
}

// Here each event is translated on its own, with no state between them and no step lines. A type 6
// part writes a line only under kind 3; under kind 1 it gives nothing. Kind 2 ends the body and
// drops its part, so "final" is not written. A usage payload that does not parse still gives a
// line with {}.
TEST(UiStream, WritesOneTypedObjectPerPart) {
  const struct {
    SessionMessagePartEvent event;
    std::optional<std::string> line;
    bool ends;
  } rows[] = {
      {event(1, part(1, "hi\n")), R"({"type":"text","value":"hi\n"})", false},
      {event(1, part(1, "")), std::nullopt, false},
      {event(1, part(2, "hmm")), R"({"type":"reasoning","value":"hmm"})", false},
      {event(1, part(2, "")), std::nullopt, false},
      {event(1, part(3, "", "search", R"({"tool_call_id":"c1","input":{"z":0,"a":[]}})")),
       R"({"type":"tool_call","value":{"args":{"a":[],"z":0},"toolCallId":"c1","toolName":"search"}})",
       false},
      {event(1, part(4, "out", "search", R"({"tool_call_id":"c1","output":{"n":1}})")),
       R"({"type":"tool_result","value":{"result":{"n":1},"toolCallId":"c1"}})", false},
      {event(1, part(4, "out", "search", R"({"output":1})")), std::nullopt, false},
      {event(1, part(5, "", "", R"({"total":3})")), R"({"type":"usage","value":{"total":3}})",
       false},
      {event(1, part(5, "", "", "nope")), R"({"type":"usage","value":{}})", false},
      {event(1, part(6, "error part")), std::nullopt, false},
      {event(1, std::nullopt), std::nullopt, false},
      {event(3, part(6, "")), R"({"type":"error","value":"Stream error"})", true},
      {event(3, part(6, "boom")), R"({"type":"error","value":"boom"})", true},
      {event(2, part(1, "final")), std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.event.ShortDebugString());
    const UiStreamStep step = ui_stream_step(row.event);
    EXPECT_EQ(step.ends, row.ends);
    if (row.line) {
      EXPECT_EQ(step.line, *row.line + "\n");
    } else {
      EXPECT_EQ(step.line, std::nullopt);
    }
  }
  // Kept out of the table because the generated tool id differs on each run and cannot be compared
  // byte for byte.
  const UiStreamStep anonymous = ui_stream_step(event(1, part(3, "", "", "")));
  ASSERT_TRUE(anonymous.line);
  EXPECT_THAT(*anonymous.line,
              MatchesRegex(
                  std::string(R"(\{"type":"tool_call","value":\{"args":\{\},"toolCallId":"tool-)") +
                  kUuid + R"(","toolName":"tool"\}\}
)"));
}

}  // namespace
}  // namespace kovra::gateway::chat
