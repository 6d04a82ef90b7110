/*
 * Pins down, through table-driven tests, how the context budget bounds one model request: the
 * cutting of text and JSON, the repair of tool transcripts, and the choice of which messages
 * survive a tight history limit. The small builders at the top make messages whose unset fields
 * keep their defaults, so whole messages can be compared for equality. The tests climb from single
 * cuts through previews, normalising and summaries to the full compaction, and later expectations
 * lean on the helpers tested earlier, such as truncate_middle. Expected sizes are exact, so a
 * change to the wording of a marker or notice shifts them.
 */
#include "core/context_budget/context_budget.h"

#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/scoped_env.h"

namespace kovra::core::context_budget {
namespace {

using nlohmann::json;

// "0123456789" repeated: a text whose head and tail show where a cut was made.
std::string digits(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('0' + i % 10);
  return text;
}

// "abcdefghij" repeated: the same, but never taken for a JSON document.
std::string letters(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 10);
  return text;
}

// `n` counts units, not bytes: repeat("é", 10) is ten characters but twenty bytes, which is what
// tells the character limits from the byte budget.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += unit;
  return text;
}

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so the two bytes of "é"
// (C3 A9) count once. The result is a character count only for valid UTF-8; a stray continuation
// byte would add nothing here, while truncate_middle counts it as one.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

LoopMessage msg(std::string role, std::string content) {
  return {.role = std::move(role), .content = std::move(content)};
}

// Sets the call list even when `tool_calls` is empty, so calls({}) is a message with an explicit
// empty list. The tests rely on that to show that such a message is handled as a plain one.
LoopMessage calls(std::vector<llm::ToolCall> tool_calls, std::string content = "") {
  return {.role = "assistant", .content = std::move(content), .tool_calls = std::move(tool_calls)};
}

// Takes an optional id because an answer without one is a case of its own: it can match no call.
LoopMessage answer(std::optional<std::string> id, std::string content = "ok") {
  return {.role = "tool", .content = std::move(content), .tool_call_id = std::move(id)};
}

llm::ToolCall call(std::string id, std::string name) {
  return {.id = std::move(id), .name = std::move(name), .arguments = "{}"};
}

// compact_history_for_llm of `history` read where it is held, as a turn's context hands it over.
std::vector<LoopMessage> compact_pointed(const std::vector<LoopMessage>& history,
                                         const ContextBudget& budget) {
  // The pointers lead into `history` and the span views `pointed`; both outlive the call, and the
  // result holds messages by value.
  std::vector<const LoopMessage*> pointed;
  for (const LoopMessage& message : history) pointed.push_back(&message);
  return compact_history_for_llm(std::span<const LoopMessage* const>(pointed), budget);
}

// Listed in the order of the fields of ContextBudget. ReadsEachLimitFromItsVariable gives entry i
// the value i + 1 and compares with a budget initialised by position, so a new limit must take the
// same place in both.
const char* const kAllVariables[] = {
    "KOVRA_LLM_HISTORY_MAX_CHARS",     "KOVRA_LLM_MESSAGE_MAX_CHARS",
    "KOVRA_LLM_TOOL_RESULT_MAX_CHARS", "KOVRA_LLM_TOOL_ARGUMENT_MAX_CHARS",
    "KOVRA_LLM_JSON_STRING_MAX_CHARS", "KOVRA_LLM_JSON_OBJECT_MAX_ENTRIES",
    "KOVRA_LLM_JSON_ARRAY_MAX_ITEMS",  "KOVRA_LLM_JSON_MAX_DEPTH",
};

TEST(TruncateMiddleTest, CutsCharactersAroundAMarkerOfTheExcess) {
  struct Case {
    std::string text;
    std::size_t max_chars;
    std::string expected;
  };
  const std::string hundred = digits(100);
  // In the first case the marker for 50 omitted characters takes 26 of the 50, leaving 24: 16 from
  // the head and 8 from the tail, which is substr(92) of 100. Limits of 32 or less get the head
  // alone, hence 33 digits cut to 32 show no marker. In the last case E2 82 starts a three-byte
  // character that "b" breaks off, so each of the two bytes counts as one and the text has five
  // characters, of which three stay.
  const Case cases[] = {
      {hundred, 50, hundred.substr(0, 16) + "\n...[50 chars omitted]...\n" + hundred.substr(92)},
      {hundred, 0, ""},
      {digits(40), 20, digits(20)},
      {digits(10), 10, digits(10)},
      {digits(33), 32, digits(32)},
      {"", 5, ""},
      // Characters, not bytes: each "é" is two bytes and one character, never split.
      {repeat("é", 10), 10, repeat("é", 10)},
      {repeat("é", 40), 20, repeat("é", 20)},
      {repeat("é", 100), 50, repeat("é", 16) + "\n...[50 chars omitted]...\n" + repeat("é", 8)},
      {repeat("\xF0\x9F\x98\x80", 3), 2, repeat("\xF0\x9F\x98\x80", 2)},
      // A byte outside any valid character counts as one character.
      {repeat("\xFF", 40), 20, repeat("\xFF", 20)},
      {"a\xE2\x82"
       "bc",
       3, "a\xE2\x82"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_middle(c.text, c.max_chars), c.expected)
        << ::testing::PrintToString(c.text) << " to " << c.max_chars;
  }
  // 24 kept characters and the 26 of the marker make 50, although the text is 74 bytes long.
  EXPECT_EQ(code_points(truncate_middle(repeat("é", 100), 50)), 50u);
  // The number in the marker has four digits here, which makes it 28 characters; the kept room has
  // to shrink with it for the total to stay exact.
  EXPECT_EQ(truncate_middle(digits(9000), 8000).size(), 8000u);
}

TEST(ContextBudgetTest, ReadsOnlyAPositiveDecimalInteger) {
  struct Case {
    std::optional<std::string> value;
    std::size_t expected;
  };
  // The two long numbers are the edges of a 64-bit size_t: 18446744073709551615 is its maximum and
  // is taken, one more overflows and gives the default rather than wrapping to 0 or clamping. A
  // leading "+" and leading zeros are accepted, blanks on either side are not.
  const Case cases[] = {
      {std::nullopt, 96000},
      {"0", 96000},
      {"abc", 96000},
      {" 5", 96000},
      {"5 ", 96000},
      {"-5", 96000},
      {"", 96000},
      {"+", 96000},
      {"1.5", 96000},
      {"18446744073709551616", 96000},
      {"\xFF", 96000},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    env.set("KOVRA_LLM_HISTORY_MAX_CHARS", c.value);
    EXPECT_EQ(ContextBudget::from_env().history_max_chars, c.expected)
        << ::testing::PrintToString(c.value);
  }
}

TEST(ContextBudgetTest, ReadsEachLimitFromItsVariable) {
  testing::ScopedEnv env;
  // Cleared first so that limits set in the environment of the test run cannot stand in for the
  // defaults.
  for (const char* name : kAllVariables) env.unset(name);
  EXPECT_EQ(ContextBudget::from_env(), ContextBudget{});
  // Spells the defaults out. The comparison above would still hold if a default changed, since
  // both of its sides would change together.
  EXPECT_EQ(ContextBudget{}, (ContextBudget{96000, 12000, 8000, 4000, 512, 24, 8, 6}));

  // Gives each limit a different value, so two variables read into each other's fields would show.
  for (std::size_t i = 0; i < std::size(kAllVariables); ++i) {
    env.set(kAllVariables[i], std::to_string(i + 1));
  }
  EXPECT_EQ(ContextBudget::from_env(), (ContextBudget{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(CompactJsonValueTest, BoundsStringsContainersAndDepth) {
  json twenty = json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back(i);
  json thirty = json::object();
  // Two-digit keys make the sorted order of the keys equal the numeric one, so the 24 members kept
  // are k00 to k23; plain "k10" would sort before "k2".
  for (int i = 0; i < 30; ++i) thirty[fmt::format("k{:02}", i)] = i;
  json kept24 = json::object();
  for (int i = 0; i < 24; ++i) kept24[fmt::format("k{:02}", i)] = i;
  kept24["_truncated_keys"] = 6;
  const std::string long_string = digits(600);

  struct Case {
    const char* name;
    json value;
    std::size_t depth;
    json expected;
  };
  // The notes are added beyond the limits: 20 items become 8 and a ninth element that counts the
  // other 12. At depth 6, the default json_max_depth, a container gives way to its type and size,
  // and a string is cut to 128 characters instead of 512, while numbers pass at any depth. The
  // child case starts at depth 5, so the object itself is kept and the array inside it, at 6, is
  // summarised.
  const Case cases[] = {
      {"array of 20", twenty, 0, json{0, 1, 2, 3, 4, 5, 6, 7, {{"_truncated_items", 12}}}},
      {"array of 8", json{1, 2, 3, 4, 5, 6, 7, 8}, 0, json{1, 2, 3, 4, 5, 6, 7, 8}},
      {"object of 30", thirty, 0, kept24},
      {"string", long_string, 0, truncate_middle(long_string, 512)},
      {"scalars", json{nullptr, true, -3, 2.5, 18446744073709551615u}, 5,
       json{nullptr, true, -3, 2.5, 18446744073709551615u}},
      {"array at depth 6", json{1, 2, 3}, 6, json{{"_items", 3}, {"_type", "array"}}},
      {"object at depth 6", json{{"a", 1}, {"b", 2}}, 6, json{{"_keys", 2}, {"_type", "object"}}},
      {"string at depth 6", long_string, 6, truncate_middle(long_string, 128)},
      {"scalar at depth 9", 7, 9, 7},
      {"children one level deeper", json{{"a", json{1}}}, 5,
       json{{"a", json{{"_items", 1}, {"_type", "array"}}}}},
      {"empty containers", json{{"a", json::array()}, {"b", json::object()}}, 0,
       json{{"a", json::array()}, {"b", json::object()}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_json_value(c.value, ContextBudget{}, c.depth), c.expected) << c.name;
  }

  // An array nested six levels below the root, and a string beside it.
  const json nested = json::parse(R"([[[[[[[1,2,3], ")" + long_string + R"("]]]]]])");
  // The innermost pair as it should come out: both elements sit at depth 6, so the array is
  // summarised and the string gets the shorter cut.
  json inner = json::array(
      {json::object({{"_items", 3}, {"_type", "array"}}), truncate_middle(long_string, 128)});
  // Wraps the pair, itself at depth 5, in the arrays of depths 4 to 0. json::array is spelled out
  // because compilers differ on whether braces around a single json value copy it or make an array
  // of it.
  for (int i = 0; i < 5; ++i) inner = json::array({inner});
  EXPECT_EQ(compact_json_value(nested, ContextBudget{}, 0), inner);
}

TEST(ToolResultPreviewTest, IndentsJsonWithSortedKeysAndCutsText) {
  ContextBudget small;
  small.tool_result_max_chars = 40;
  struct Case {
    const char* name;
    std::string text;
    ContextBudget budget;
    std::string expected;
  };
  // Only a text that is one whole JSON document is rewritten; "1 2" and the unfinished object come
  // back as they were. The byte-order mark case matters because nlohmann's parser skips such a
  // mark, so parsing alone would turn the text into "{}". The last case is written as exactly 40
  // characters, the limit of `small`, and is not cut. For the 9000 letters the marker takes 28
  // characters, leaving 7972: 5314 from the head and 2658 from the tail.
  const Case cases[] = {
      {"plain text over the limit",
       letters(9000),
       {},
       letters(9000).substr(0, 5314) + "\n...[1000 chars omitted]...\n" +
           letters(9000).substr(9000 - 2658)},
      {"plain text", "done", {}, "done"},
      {"object re-indented, keys sorted",
       R"({"b": 1, "a": "x"})",
       {},
       "{\n  \"a\": \"x\",\n  \"b\": 1\n}"},
      {"surrounding blanks",
       " \n\t[1, {\"k\": []}, {}]\r\n",
       {},
       "[\n  1,\n  {\n    \"k\": []\n  },\n  {}\n]"},
      {"bare number", " 42 ", {}, "42"},
      {"bare string", R"("a\nb\u0001")", {}, R"("a\nb\u0001")"},
      {"bare literal", "null", {}, "null"},
      {"not JSON", R"({"a": )", {}, R"({"a": )"},
      {"two documents", "1 2", {}, "1 2"},
      {"byte-order mark", "\xEF\xBB\xBF{}", {}, "\xEF\xBB\xBF{}"},
      {"written JSON within the limit", R"({"beta": "bbbbbbbbbb", "alpha": 1})", small,
       "{\n  \"alpha\": 1,\n  \"beta\": \"bbbbbbbbbb\"\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_result_preview(c.text, c.budget), c.expected) << c.name;
  }
  // The JSON text is cut after it is written: 56 characters to 40.
  EXPECT_EQ(tool_result_preview(R"({"alpha": "aaaaaaaaaa", "beta": "bbbbbbbbbbbbbbb"})", small),
            "{\n  \"alph\n...[16 chars omitted]...\nbb\"\n}");
}

TEST(ToolResultPreviewTest, FollowsTheBudgetItIsGiven) {
  EXPECT_EQ(tool_result_preview(letters(100), ContextBudget{}), letters(100));
  // Ten is below the size at which a marker is used, so the first ten letters are all that
  // remains.
  EXPECT_EQ(tool_result_preview(letters(100), ContextBudget{.tool_result_max_chars = 10}),
            letters(10));
  EXPECT_EQ(tool_result_preview("[1,2]", ContextBudget{.json_array_max_items = 1}),
            "[\n  1,\n  {\n    \"_truncated_items\": 1\n  }\n]");
}

TEST(NormalizeLoopMessageTest, BoundsContentByRoleAndCutsArguments) {
  ContextBudget budget;
  budget.message_max_chars = 10;
  budget.tool_result_max_chars = 30;
  budget.tool_argument_max_chars = 5;
  const std::string long_text = digits(50);
  struct Case {
    const char* name;
    LoopMessage message;
    LoopMessage expected;
  };
  // Arguments are cut as plain text, not as JSON: five characters of {"query": "x"} leave {"que,
  // which no longer parses. The tool result is previewed first and then measured, its 22 written
  // characters staying under 30. "System" is not the system role, so its text is cut like a
  // user's.
  const Case cases[] = {
      {"system kept whole", msg("system", long_text), msg("system", long_text)},
      {"user cut", msg("user", long_text), msg("user", digits(10))},
      {"role compared exactly", msg("System", long_text), msg("System", digits(10))},
      {"tool previewed", answer("c1", R"({"b":1,"a":2})"),
       answer("c1", "{\n  \"a\": 2,\n  \"b\": 1\n}")},
      {"tool text cut", answer(std::nullopt, letters(50)), answer(std::nullopt, letters(30))},
      {"arguments cut, id and name kept",
       calls({{"id-long-1", "name-long", R"({"query": "x"})"}}, long_text),
       calls({{"id-long-1", "name-long", R"({"que)"}}, digits(10))},
      {"empty call list stays present", calls({}), calls({})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_loop_message(c.message, budget), c.expected) << c.name;
  }
}

TEST(ToolSegmentSummaryTest, NamesTheCallsOrNotesTheOrphan) {
  // Left without its closing bracket, since the note ends either with the names of the calls or
  // directly with "]".
  const std::string omitted =
      "[Prior tool interaction omitted to preserve a valid tool transcript.";
  struct Case {
    const char* name;
    std::optional<LoopMessage> assistant;
    std::size_t dropped;
    std::size_t max_chars;
    LoopMessage expected;
  };
  // Blank content is left out along with the empty line that would follow it. With neither calls
  // nor dropped results there is nothing to note, and the content stands alone, even when empty.
  // Content gets at most half of `max_chars`, so 100 digits under 80 are cut to 40; the joined
  // text is then cut to the whole limit, which in the last case ends the note mid-word at 20
  // characters.
  const Case cases[] = {
      {"content and calls", calls({call("c1", "a"), call("c2", "b")}, "Let me look."), 1, 12000,
       msg("assistant", "Let me look.\n\n" + omitted + " Tool calls: a, b.]")},
      {"blank content", calls({call("c1", "a")}, " \n\t"), 0, 12000,
       msg("assistant", omitted + " Tool calls: a.]")},
      {"orphan", std::nullopt, 1, 12000,
       msg("assistant",
           "[Prior orphaned tool result omitted to preserve a valid tool transcript.]")},
      {"nothing said, results dropped", msg("assistant", ""), 2, 12000,
       msg("assistant", omitted + "]")},
      {"nothing said, nothing dropped", msg("assistant", ""), 0, 12000, msg("assistant", "")},
      {"the assistant's role is kept", msg("user", "hi"), 0, 12000, msg("user", "hi")},
      {"content cut to half, then the whole", msg("assistant", digits(100)), 0, 80,
       msg("assistant", truncate_middle(digits(100), 40))},
      {"whole cut to max", calls({call("c1", "a")}, "x"), 0, 20,
       msg("assistant", "x\n\n[Prior tool inter")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_segment_summary(c.assistant, c.dropped, c.max_chars), c.expected) << c.name;
  }
}

TEST(ForceFitMessageTest, CutsToTheMessageLimitFlooredAt512AndCappedByHistory) {
  struct Case {
    std::size_t message_max;
    std::size_t history_max;
    LoopMessage message;
    std::size_t expected_chars;
  };
  // A system text passes normalising whole and meets only the second cut: max(100, 512) = 512, or
  // 300 where the history limit is lower. The user text is already cut to 100 by normalising, so
  // the floor of 512 does not give it more. The tool text fits its preview limit of 8000 and is
  // then cut to 512.
  const Case cases[] = {
      {100, 96000, msg("system", digits(1000)), 512},
      {100, 300, msg("system", digits(1000)), 300},
      {2000, 96000, msg("system", digits(3000)), 2000},
      {100, 96000, msg("user", digits(1000)), 100},
      {100, 96000, answer("c1", letters(1000)), 512},
  };
  for (const Case& c : cases) {
    ContextBudget budget;
    budget.message_max_chars = c.message_max;
    budget.history_max_chars = c.history_max;
    const LoopMessage fitted = force_fit_message(c.message, budget);
    EXPECT_EQ(code_points(fitted.content), c.expected_chars) << c.message.role;
    EXPECT_EQ(fitted.role, c.message.role);
    EXPECT_EQ(fitted.tool_call_id, c.message.tool_call_id);
  }
}

TEST(FlattenSegmentsTest, YieldsEachInteractionsCallBeforeItsAnswers) {
  // Both answers carry the same id: flattening keeps the order it is given and does not match
  // answers to calls.
  const std::vector<HistorySegment> segments = {
      {HistorySegment::Single{msg("user", "u")}},
      {HistorySegment::ToolInteraction{calls({call("c1", "a")}),
                                       {answer("c1", "1"), answer("c1", "2")}}},
      {HistorySegment::Single{msg("assistant", "done")}},
  };
  EXPECT_EQ(flatten_segments(segments),
            (std::vector<LoopMessage>{msg("user", "u"), calls({call("c1", "a")}), answer("c1", "1"),
                                      answer("c1", "2"), msg("assistant", "done")}));
  EXPECT_TRUE(flatten_segments({}).empty());
}

TEST(MessageSizeTest, SumsUtf8BytesOfEveryField) {
  EXPECT_EQ(message_size(msg("user", "é")), 6u);
  LoopMessage full = calls({{"id", "nm", "{}"}, {"i", "n", ""}}, "abc");
  full.tool_call_id = "xyz";
  // In order: "assistant" 9, content 3, the first call 2 + 2 + 2, the second 1 + 1 with empty
  // arguments, and the tool_call_id 3.
  EXPECT_EQ(message_size(full), 9u + 3 + 6 + 2 + 3);
}

const std::string kOrphanNote =
    "[Prior orphaned tool result omitted to preserve a valid tool transcript.]";
// Ends where the names begin; each expectation adds them and the closing ".]".
const std::string kInteractionNote =
    "[Prior tool interaction omitted to preserve a valid tool transcript. Tool calls: ";

TEST(CompactHistoryTest, RepairsTheToolTranscriptWhateverTheSize) {
  struct Case {
    const char* name;
    std::vector<LoopMessage> history;
    std::vector<LoopMessage> expected;
  };
  // An interaction survives only if the ids called and the ids answered are the same set: a
  // missing answer, an extra one or one without an id replaces the call and all its answers with a
  // single note. Sets ignore repeats, so two calls and two answers sharing "c1" pass. The answers
  // must follow the call directly; after the user message, "c1" is an orphan although it was
  // called before, and orphans get one note each.
  const Case cases[] = {
      {"fits unchanged",
       {msg("system", "s"), msg("user", "u"), calls({call("c1", "a")}), answer("c1"),
        msg("assistant", "done")},
       {msg("system", "s"), msg("user", "u"), calls({call("c1", "a")}), answer("c1"),
        msg("assistant", "done")}},
      {"calls awaiting answers",
       {msg("user", "u"), calls({call("c1", "a"), call("c2", "b")}, "Checking.")},
       {msg("user", "u"), msg("assistant", "Checking.\n\n" + kInteractionNote + "a, b.]")}},
      {"orphan at the start",
       {answer("c1"), msg("user", "u")},
       {msg("assistant", kOrphanNote), msg("user", "u")}},
      {"orphan after a plain message",
       {msg("user", "u"), answer("c1"), answer("c2")},
       {msg("user", "u"), msg("assistant", kOrphanNote), msg("assistant", kOrphanNote)}},
      {"one call unanswered",
       {calls({call("c1", "a"), call("c2", "b")}), answer("c1"), msg("user", "u")},
       {msg("assistant", kInteractionNote + "a, b.]"), msg("user", "u")}},
      {"an answer to another call",
       {calls({call("c1", "a"), call("c2", "b")}), answer("c1"), answer("c2"), answer("c3")},
       {msg("assistant", kInteractionNote + "a, b.]")}},
      {"an answer without an id",
       {calls({call("c1", "a")}), answer("c1"), answer(std::nullopt)},
       {msg("assistant", kInteractionNote + "a.]")}},
      {"duplicates on either side",
       {calls({call("c1", "a"), call("c1", "a")}), answer("c1", "1"), answer("c1", "2")},
       {calls({call("c1", "a"), call("c1", "a")}), answer("c1", "1"), answer("c1", "2")}},
      {"the run ends at another role",
       {calls({call("c1", "a")}), answer("c1"), msg("user", "u"), answer("c1")},
       {calls({call("c1", "a")}), answer("c1"), msg("user", "u"), msg("assistant", kOrphanNote)}},
      {"an empty call list is a plain message",
       {calls({}, "x"), answer("c1")},
       {calls({}, "x"), msg("assistant", kOrphanNote)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_history_for_llm(c.history, ContextBudget{}), c.expected) << c.name;
    EXPECT_EQ(compact_pointed(c.history, ContextBudget{}), c.expected) << c.name;
  }
}

TEST(CompactHistoryTest, KeepsSystemMessagesANoticeAndTheNewestThatFit) {
  // `n` counts messages left out, not segments, and system messages are not among them because
  // they are kept.
  const auto notice = [](int n) {
    return msg(
        "system",
        fmt::format("[{} earlier messages omitted to stay within Kovra context budget.]", n));
  };
  // Sizes for the budgets below, role included: `system` 26 bytes, `u1` and `u2` 34 each, `a1` 39.
  const LoopMessage system = msg("system", digits(20));
  const LoopMessage u1 = msg("user", digits(30));
  const LoopMessage a1 = msg("assistant", digits(30));
  const LoopMessage u2 = msg("user", digits(30));
  const LoopMessage big = msg("user", digits(3000));
  const LoopMessage interaction = calls({call("c1", "lookup")}, "Looking.");
  const LoopMessage result = answer("c1", letters(3000));

  ContextBudget fit_u2;  // S (26) + U2 (34) fit, U1 beside them does not
  fit_u2.history_max_chars = 26 + 34 + 33;
  // `interaction` alone is 27 bytes, but `result` is still 2006 after its preview is cut to 2000,
  // so the pair cannot fit in 100. With an answer of one byte the pair is 34 and fits.
  ContextBudget tight;
  tight.history_max_chars = 100;
  tight.message_max_chars = 100;
  tight.tool_result_max_chars = 2000;
  // Here the history limit decides the forced cut: min(max(5000, 512), 40) = 40 characters.
  ContextBudget history_below_floor;
  history_below_floor.history_max_chars = 40;
  history_below_floor.message_max_chars = 5000;

  struct Case {
    const char* name;
    std::vector<LoopMessage> history;
    ContextBudget budget;
    std::vector<LoopMessage> expected;
  };
  // The walk goes from the newest message back and stops at the first that does not fit, so "a" is
  // left out behind `big` even though its 5 bytes would fit beside `u2`. In the first case 93 - 26
  // - 34 leaves 33 bytes, too few for `a1`. The newest segment is never dropped: a single message
  // is cut, an interaction becomes a summary, here 99 characters under a limit of 100. The notice
  // appears only when something older was left out.
  const Case cases[] = {
      {"only the newest fits beside the system message",
       {system, u1, a1, u2},
       fit_u2,
       {system, notice(2), u2}},
      {"system messages move to the front", {u1, a1, system, u2}, fit_u2, {system, notice(2), u2}},
      {"an older message that would fit is not considered",
       {msg("user", "a"), big, u2},
       fit_u2,
       {notice(2), u2}},
      {"the newest alone too large",
       {u1, a1, big},
       history_below_floor,
       {notice(2), msg("user", truncate_middle(digits(3000), 40))}},
      {"the newest alone too large, nothing older",
       {big},
       history_below_floor,
       {msg("user", truncate_middle(digits(3000), 40))}},
      {"the newest alone too large after a system message",
       {system, big},
       history_below_floor,
       {system, msg("user", truncate_middle(digits(3000), 40))}},
      {"a too large interaction is summarised",
       {u1, interaction, result},
       tight,
       {notice(1), msg("assistant", "Looking.\n\n" + kInteractionNote + "lookup.]")}},
      {"an interaction kept whole",
       {big, interaction, answer("c1", "r")},
       tight,
       {notice(1), interaction, answer("c1", "r")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_history_for_llm(c.history, c.budget), c.expected) << c.name;
    EXPECT_EQ(compact_pointed(c.history, c.budget), c.expected) << c.name;
  }
}

TEST(CompactHistoryTest, SumsBytesAgainstTheHistoryBudget) {
  // Ten characters of twenty bytes: with its role, 24 bytes against a budget of 20.
  ContextBudget budget;
  // At 24 bytes the newest message is over the budget, but the forced cut counts characters, and
  // ten are within 20, so its text comes back whole.
  budget.history_max_chars = 20;
  const std::vector<LoopMessage> history = {msg("user", "x"), msg("user", repeat("é", 10))};
  EXPECT_EQ(compact_history_for_llm(history, budget),
            (std::vector<LoopMessage>{
                msg("system", "[1 earlier messages omitted to stay within Kovra context budget.]"),
                msg("user", repeat("é", 10))}));
  // 5 bytes for "x" with its role and 24 for the other make exactly 29: a history equal to the
  // budget is not over it.
  budget.history_max_chars = 29;
  EXPECT_EQ(compact_history_for_llm(history, budget), history);
}

TEST(CompactHistoryTest, FollowsTheBudgetItIsGivenAndLeavesTheInputAlone) {
  const std::vector<LoopMessage> history = {msg("user", digits(30)), msg("user", digits(30))};
  const std::vector<LoopMessage> copy = history;
  EXPECT_EQ(compact_history_for_llm(history, ContextBudget{}), history);
  // The two messages are 34 bytes each, so 68 exceed 50 and only the newest stays.
  const ContextBudget small{.history_max_chars = 50};
  EXPECT_EQ(compact_history_for_llm(history, small).size(), 2u);
  // The notice takes the place of the dropped message and the count is 2 as before, so the role of
  // the first message is what shows that compaction happened.
  EXPECT_EQ(compact_history_for_llm(history, small).front().role, "system");
  EXPECT_EQ(history, copy);
}

}  // namespace
}  // namespace kovra::core::context_budget
