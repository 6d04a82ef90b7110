/*
 * Checks how a stored session becomes the message list that a turn starts from, and how an agent
 * runtime is built around that list. Small builders make stored messages and the loop messages
 * expected from them; the history tests hand these to history_from_entries directly or, through a
 * store, to read_history. Paged and digest-backed reads are judged against a full or digest-free
 * read of the same data, so most expected histories are computed rather than written out. The
 * build tests seed a fake store, adjust the fixture's members and then call build(), which takes
 * those members as they stand at that moment.
 */
#include "worker/runtime.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "core/context_budget/context_budget.h"
#include "knowledge/kv_knowledge_book.h"
#include "knowledge/tool_kind.h"
#include "native_tools/schedule_tools.h"
#include "schema/vocabulary.h"
#include "sessions/session_labels.h"
#include "testing/async.h"
#include "testing/fake_mcp_tool_client.h"
#include "testing/fake_publisher.h"
#include "testing/fake_scheduler.h"
#include "testing/fake_store.h"
#include "testing/forwarding_store.h"
#include "util/error.h"
#include "util/runtime.h"
#include "worker/history_digests.h"
#include "worker/mcp_registry.h"
#include "worker/mcp_tools.h"
#include "worker/sink.h"

namespace kovra::worker {
namespace {

using core::LoopMessage;
using records::SessionMessage;
using records::SessionMessagePart;
using ::testing::UnorderedElementsAreArray;

// The names appear again as literals in the error texts that the build tests expect, such as
// "Agent 'helper' not found in ns 'default'", so a change here has to be made there too.
constexpr const char* kNs = "default";
constexpr const char* kAgent = "helper";
constexpr const char* kSession = "s1";

// Sets all four fields whatever the type. Texts go into content, while tool calls and results
// carry the tool's name and a JSON payload with input or output and the call's id.
SessionMessagePart part(std::int32_t type, std::string content, std::string name = "",
                        std::string payload = "") {
  SessionMessagePart out;
  out.set_part_type(type);
  out.set_content(std::move(content));
  out.set_name(std::move(name));
  out.set_payload_json(std::move(payload));
  return out;
}

// The parts keep the order given, which decides how texts are joined and in which order tool calls
// and results come out. An empty list stands for a reply slot that has no reply in it yet.
SessionMessage stored(std::int32_t role, std::vector<SessionMessagePart> parts) {
  SessionMessage message;
  message.set_role(role);
  for (SessionMessagePart& p : parts) *message.add_parts() = std::move(p);
  return message;
}

// Pairs the message's key in the test session with its encoded bytes. Tests that need a value that
// does not decode build the Entry by hand instead.
control::kv::Entry entry(const std::string& id, const SessionMessage& message) {
  return {control::keys::session_message(kNs, kAgent, kSession, id), codec::encode_to_vec(message)};
}

// Every message of a turn's conversation, oldest first, copied.
std::vector<LoopMessage> conversation(const core::ExecutionContext& context) {
  std::vector<LoopMessage> out;
  for (const LoopMessage* message : context.all()) out.push_back(*message);
  return out;
}

// The messages a history read hands over, oldest first, copied.
std::vector<LoopMessage> messages_of(const TurnHistory& history) {
  // Goes through an ExecutionContext so that a history read and a built runtime are flattened by
  // the same all(), and the two can be compared with the same expected lists.
  return conversation(core::ExecutionContext{.history = history.runs});
}

LoopMessage loop(std::string role, std::string content) {
  return LoopMessage{.role = std::move(role), .content = std::move(content)};
}

// The expected content is run through tool_result_preview with default limits, the same limits
// that the table test passes as {}. The 5000-character output is thus expected in whatever form
// the preview gives it, without the test repeating the limits.
LoopMessage tool(std::string call_id, std::string_view output) {
  return LoopMessage{.role = "tool",
                     .content = core::context_budget::tool_result_preview(output, {}),
                     .tool_call_id = std::move(call_id)};
}

// An assistant message that asks for tools. Its calls carry their arguments as JSON text, so an
// expected value has to match the converter's spelling exactly, key order and spacing included.
LoopMessage asking(std::string content, std::vector<llm::ToolCall> calls) {
  return LoopMessage{.role = "assistant", .content = std::move(content), .tool_calls = calls};
}

// Has neither user_message_id nor reply_id, so a read for it leaves no message out. Tests that
// play a real turn copy it and fill in both ids.
const SessionTurn kTurn{.ns = kNs, .agent = kAgent, .session_id = kSession};

// The kind of tool that a built runtime asks first: the turn's MCP tools.
const McpToolKind& mcp_kind(const core::AgentExecutor& executor) {
  // at(0) throws when the executor has no kinds, and a first kind of another type throws below, so
  // a caller never gets a null. The returned reference stays valid as long as the executor holds
  // its kinds, since the local pointer is one more owner.
  const auto kind = std::dynamic_pointer_cast<const McpToolKind>(executor.tool_kinds.at(0));
  if (!kind) throw Error("the first kind of tool is not the MCP tools");
  return *kind;
}

// Hands entries straight to history_from_entries, with no store between, so the table pins down
// the conversion alone: roles, joining of parts, order, and what yields nothing.
TEST(RuntimeHistory, StoredMessagesBecomeLoopMessages) {
  // The input's keys are stored as z, then a, and the cases expect {"a":[true],"z":1}, which shows
  // that the arguments are written anew with sorted keys and not copied from the payload.
  const SessionMessagePart call_part = part(schema::kToolCallPart, "", "search",
                                            R"({"input":{"z":1,"a":[true]},"tool_call_id":"c1"})");
  // The part's content says "ignored" while the payload has an output. A conversion that took the
  // content first would show that word in the tool message.
  const SessionMessagePart result_part = part(schema::kToolResultPart, "ignored", "search",
                                              R"({"output":"found it","tool_call_id":"c1"})");
  struct Case {
    const char* name;
    std::vector<control::kv::Entry> entries;
    std::vector<LoopMessage> expected;
  };
  const std::string long_output(5000, 'x');
  const Case cases[] = {
      {"roles: 3 is system, 2 assistant, every other role user; text parts joined as they are",
       {entry("m1", stored(3, {part(schema::kTextPart, "be "), part(schema::kTextPart, "brief")})),
        entry("m2", stored(1, {part(schema::kTextPart, "hi")})),
        entry("m3", stored(2, {part(schema::kTextPart, "hello")})),
        entry("m4", stored(0, {part(schema::kTextPart, "zero")})),
        entry("m5", stored(7, {part(schema::kTextPart, "seven")}))},
       {loop("system", "be brief"), loop("user", "hi"), loop("assistant", "hello"),
        loop("user", "zero"), loop("user", "seven")}},
      {"key order, not store order",
       {entry("m3", stored(1, {part(schema::kTextPart, "third")})),
        entry("m1", stored(1, {part(schema::kTextPart, "first")})),
        entry("m2", stored(2, {part(schema::kTextPart, "second")}))},
       {loop("user", "first"), loop("assistant", "second"), loop("user", "third")}},
      {"a value that is not a message is left out, the messages around it stay",
       {entry("m1", stored(1, {part(schema::kTextPart, "before")})),
        {control::keys::session_message(kNs, kAgent, kSession, "m2"), "\xff\xff\xff"},
        entry("m3", stored(1, {part(schema::kTextPart, "after")}))},
       {loop("user", "before"), loop("user", "after")}},
      {"an assistant's tool call and result: the call with its input as compact sorted JSON, "
       "then the tool message",
       {entry("m1", stored(2, {part(schema::kTextPart, "let me look"), call_part, result_part}))},
       {asking("let me look", {{"c1", "search", R"({"a":[true],"z":1})"}}),
        tool("c1", "found it")}},
      {"alternating calls and results: one assistant message with both calls, then the results "
       "in stored order",
       {entry("m1", stored(2, {call_part, result_part,
                               part(schema::kToolCallPart, "", "fetch",
                                    R"({"input":"u","tool_call_id":"c2"})"),
                               part(schema::kToolResultPart, "", "fetch",
                                    R"({"output":"page","tool_call_id":"c2"})")}))},
       {asking("", {{"c1", "search", R"({"a":[true],"z":1})"}, {"c2", "fetch", R"("u")"}}),
        tool("c1", "found it"), tool("c2", "page")}},
      {"a call without input has arguments null, one without a string id an empty id",
       {entry("m1",
              stored(2, {part(schema::kToolCallPart, "", "a", R"({"tool_call_id":"c1"})"),
                         part(schema::kToolCallPart, "", "b", R"({"input":{},"tool_call_id":7})"),
                         part(schema::kToolCallPart, "", "c", "not json")}))},
       {asking("", {{"c1", "a", "null"}, {"", "b", "{}"}, {"", "c", "null"}})}},
      {"a result prefers output_preview, then output, then the part's content; without a string "
       "id it yields nothing",
       {entry("m1",
              stored(2, {part(schema::kToolResultPart, "content", "t",
                              R"({"output":"full","output_preview":"short","tool_call_id":"a"})"),
                         part(schema::kToolResultPart, "content b", "t", R"({"tool_call_id":"b"})"),
                         part(schema::kToolResultPart, "content", "t", R"({"output":"x"})"),
                         part(schema::kToolResultPart, "content", "t", "not json"),
                         part(schema::kToolResultPart, "", "t",
                              R"({"output":")" + long_output + R"(","tool_call_id":"d"})")}))},
       {loop("assistant", ""), tool("a", "short"), tool("b", "content b"), tool("d", long_output)}},
      {"reasoning, usage and error parts never reach the history",
       {entry("m1",
              stored(2, {part(schema::kReasoningPart, "thinking"), part(schema::kUsagePart, "{}"),
                         part(schema::kErrorPart, "Error: x")}))},
       {loop("assistant", "")}},
      {"tool parts of user and system messages are ignored",
       {entry("m1", stored(1, {part(schema::kTextPart, "u"), call_part, result_part})),
        entry("m2", stored(3, {call_part, part(schema::kTextPart, "s")}))},
       {loop("user", "u"), loop("system", "s")}},
  };
  // The trace puts the case's name into a failure, as the comparison itself does not tell which
  // row it came from.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(history_from_entries(c.entries, kTurn, {}), c.expected);
  }
}

// By the time a turn reads its history, its own user message and an empty reply are already
// stored. The reader must drop both by id, or the model would see the new message twice and an
// empty answer after it.
TEST(RuntimeHistory, LeavesOutTheTurnsOwnUserMessageAndReplySlot) {
  const std::vector<control::kv::Entry> entries = {
      entry("m1", stored(1, {part(schema::kTextPart, "earlier")})),
      entry("m2", stored(2, {part(schema::kTextPart, "answer")})),
      entry("m3", stored(1, {part(schema::kTextPart, "now")})),
      entry("m4", stored(2, {})),
  };
  // With these ids m3 and m4 go and m1 and m2 stay. The check with plain kTurn below counts four
  // messages, so the empty reply then counts as a message too.
  SessionTurn turn = kTurn;
  turn.user_message_id = "m3";
  turn.reply_id = "m4";
  EXPECT_EQ(history_from_entries(entries, turn, {}),
            (std::vector<LoopMessage>{loop("user", "earlier"), loop("assistant", "answer")}));
  // Without the ids (an event from elsewhere) nothing is left out.
  EXPECT_EQ(history_from_entries(entries, kTurn, {}).size(), 4u);
}

// A history of `count` stored messages of every shape that the budget treats apart, drawn from
// `seed`: texts of all sizes (some with two-byte characters), tool calls answered, unanswered,
// answered by the wrong id or not asked for, system messages, values that are no message, and
// messages of nothing but reasoning; then the turn's own user message and reply slot.
std::vector<control::kv::Entry> varied_history(unsigned seed, int count) {
  // The seed fixes the engine's output, but the standard leaves the mapping done by
  // uniform_int_distribution to the library. A seed therefore gives the same history on each run
  // of one build, though not necessarily under another standard library.
  std::mt19937 random(seed);
  // Draws a length from 0 to `most` bytes, so empty texts occur as well.
  const auto text = [&](std::size_t most) {
    std::string out(std::uniform_int_distribution<std::size_t>(0, most)(random), 'a');
    // Swaps two one-byte letters for one two-byte character at every seventh byte, which keeps the
    // byte length but lowers the character count. The bound keeps the pair inside the text: with 9
    // bytes the pairs at 0 and 7 are replaced, with 8 bytes just the one at 0.
    for (std::size_t i = 0; i + 1 < out.size(); i += 7) out.replace(i, 2, "\xc3\xa9");
    return out;
  };
  const auto call = [](const std::string& id) {
    return part(schema::kToolCallPart, "", "search",
                R"({"input":{"q":"x"},"tool_call_id":")" + id + R"("})");
  };
  // Draws its output's size from the same engine as the texts. The calls sit in braced lists,
  // which C++ evaluates from left to right, so the order of the draws is fixed.
  const auto result = [&](const std::string& id) {
    return part(schema::kToolResultPart, "", "search",
                R"({"output":")" + text(300) + R"(","tool_call_id":")" + id + R"("})");
  };
  std::vector<control::kv::Entry> entries;
  for (int i = 0; i < count; ++i) {
    // Padding to four digits makes the names sort in the order of creation for up to 10000
    // messages. The call ids are derived from the name, so a result cannot match a call of another
    // message by accident.
    const std::string id = fmt::format("m{:04}", i);
    const std::string c1 = id + "-c1";
    const std::string c2 = id + "-c2";
    // Twelve equally likely draws: a user text in three of them, an assistant text in two, and
    // each of the seven other shapes in one. Changing a case shifts the history that a given seed
    // yields.
    switch (std::uniform_int_distribution<int>(0, 11)(random)) {
      case 0:
      case 1:
      case 2:
        entries.push_back(entry(id, stored(1, {part(schema::kTextPart, text(500))})));
        break;
      case 3:
      case 4:
        entries.push_back(entry(id, stored(2, {part(schema::kTextPart, text(500))})));
        break;
      case 5:  // answered calls
        // The results are stored in the reverse of the order of the calls, so matching has to go
        // by id and not by position.
        entries.push_back(entry(id, stored(2, {part(schema::kTextPart, text(50)), call(c1),
                                               call(c2), result(c2), result(c1)})));
        break;
      case 6:  // a call never answered
        entries.push_back(entry(id, stored(2, {call(c1)})));
        break;
      case 7:  // answered by another id
        // The result names c2, which this message never called, so the call stays unanswered and
        // the result has no call, both within one message.
        entries.push_back(entry(id, stored(2, {call(c1), result(c2)})));
        break;
      case 8:  // results that no call asked for
        entries.push_back(
            entry(id, stored(2, {part(schema::kTextPart, "r"), result(c1), result(c2)})));
        break;
      case 9:
        entries.push_back(entry(id, stored(3, {part(schema::kTextPart, text(120))})));
        break;
      case 10:
        // The key is a normal one, so a listing hands the entry over and it takes up room in a
        // page, yet it yields no message.
        entries.push_back({control::keys::session_message(kNs, kAgent, kSession, id), "\xff\xff"});
        break;
      default:
        entries.push_back(entry(id, stored(2, {part(schema::kReasoningPart, text(80))})));
        break;
    }
  }
  // "u-turn" and "v-reply" sort after all the "m" names, which makes them the newest two messages.
  // Callers that bring turn ids of their own either drop these two or let them count as ordinary
  // history.
  entries.push_back(entry("u-turn", stored(1, {part(schema::kTextPart, "now")})));
  entries.push_back(entry("v-reply", stored(2, {})));
  return entries;
}

// Checks that the loop, continuing from `read` and appending what a turn appends (an answered
// call, then the final text), sends at every model call what it sends continuing from the whole
// history of `entries`. Returns whether `read` left older messages out.
bool expect_sends_the_whole_history(const TurnHistory& read,
                                    const std::vector<control::kv::Entry>& entries,
                                    const SessionTurn& turn,
                                    const core::context_budget::ContextBudget& budget) {
  // The tool output of 900 characters and the final text of 400 are both above the limits that
  // history_budget sets, 200 and 300, so the messages a turn appends are themselves subject to
  // shortening.
  const std::vector<LoopMessage> appended = {asking("checking", {{"t1", "search", R"({"q":"y"})"}}),
                                             tool("t1", std::string(900, 'z')),
                                             loop("assistant", std::string(400, 'w'))};
  // Both lists open with the same system message, as a real turn's conversation does; from there
  // on `whole` continues with the full conversion and `held` with what the read gave.
  std::vector<LoopMessage> whole = {loop("system", "Answer briefly.")};
  std::vector<LoopMessage> held = whole;
  for (LoopMessage& m : history_from_entries(entries, turn, budget)) whole.push_back(std::move(m));
  for (LoopMessage& m : messages_of(read)) held.push_back(std::move(m));
  // A read that reports messages left out must really hold fewer, and one that reports none must
  // hold exactly the full list. A wrong `earlier` is thus noticed even where compaction would hide
  // it.
  if (read.earlier > 0) {
    EXPECT_LT(held.size(), whole.size());
  } else {
    EXPECT_EQ(held, whole);
  }
  // The turn's own message comes after the history in both lists, because the read leaves it out
  // by id.
  whole.push_back(loop("user", "now"));
  held.push_back(loop("user", "now"));
  // Runs once before anything is appended and once after each of the three appended messages, so
  // four model calls are compared. The budget's window moves as the list grows, so agreement at
  // the first call would not prove the later ones.
  for (std::size_t step = 0; step <= appended.size(); ++step) {
    if (step > 0) {
      whole.push_back(appended[step - 1]);
      held.push_back(appended[step - 1]);
    }
    // The shorter list is compacted with read.earlier, which tells the compaction about the
    // messages it cannot see. EXPECT is used because the ASSERT macros return without a value,
    // which a function returning bool does not allow.
    EXPECT_EQ(core::context_budget::compact_history_for_llm(held, budget, read.earlier),
              core::context_budget::compact_history_for_llm(whole, budget))
        << "after " << step << " appended";
  }
  return read.earlier > 0;
}

// Only the limit for the whole history varies between tests. The fixed limits lie below the
// largest texts (500 bytes) and tool outputs (300 bytes) that varied_history draws, so some
// messages are shortened and others are not.
core::context_budget::ContextBudget history_budget(std::size_t history_max) {
  core::context_budget::ContextBudget budget;
  budget.history_max_chars = history_max;
  budget.message_max_chars = 300;
  budget.tool_result_max_chars = 200;
  return budget;
}

// Runs 12 seeds, 5 budgets and 3 page sizes, 180 reads in all. A page of 1 makes every message a
// page boundary, while 7 lets boundaries fall at changing places among tool calls and system
// messages.
TEST(RuntimeHistory, ThePagedReadSendsWhatTheWholeHistorySends) {
  util::Runtime runtime({.threads = 1, .blocking_threads = 1});
  SessionTurn turn = kTurn;
  turn.user_message_id = "u-turn";
  turn.reply_id = "v-reply";
  // Guards against an empty success: if every read returned the full history, all comparisons
  // would hold and the cutting would never have been tried.
  bool cut = false;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    const std::vector<control::kv::Entry> entries = varied_history(seed, 60);
    auto store = std::make_shared<testing::FakeStore>();
    for (const control::kv::Entry& e : entries) store->put(e.key, e.value);
    // The limits run from nothing, through less than one full-length message, up to 2^30
    // characters, which 60 messages of at most some hundreds of bytes cannot fill.
    for (const std::size_t history_max : {std::size_t{0}, std::size_t{200}, std::size_t{1500},
                                          std::size_t{6000}, std::size_t{1} << 30}) {
      const core::context_budget::ContextBudget budget = history_budget(history_max);
      for (const std::uint64_t page : {std::uint64_t{1}, std::uint64_t{7}, kHistoryPageSize}) {
        SCOPED_TRACE(
            fmt::format("seed {}, history_max_chars {}, page {}", seed, history_max, page));
        const TurnHistory read =
            testing::run_bounded(runtime, read_history(*store, turn, budget, page));
        if (expect_sends_the_whole_history(read, entries, turn, budget)) cut = true;
        // Stops at the first combination that fails, so that the output shows one trace instead of
        // the same fault repeated over the remaining reads.
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  EXPECT_TRUE(cut);  // the small budgets left the older messages unread
}

// Counts the entries that the paged listings hand out.
class CountingStore final : public testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Counts after the inner store has answered, so a listing that throws is not counted. An empty
  // page still adds to `listings`, though nothing to `listed`.
  Awaitable<std::vector<control::kv::Entry>> list_entries_page(control::keys::ResourceList list,
                                                               std::optional<std::string> before,
                                                               std::uint64_t limit) override {
    std::vector<control::kv::Entry> entries =
        co_await inner_->list_entries_page(std::move(list), std::move(before), limit);
    listed += entries.size();
    ++listings;
    co_return entries;
  }
  // Passed on without touching the counters, so a read that learns of changes this way instead of
  // by listing leaves both at zero.
  Awaitable<std::optional<control::kv::WritesSince>> writes_since(
      control::keys::ResourceList list, std::optional<control::kv::WriteMark> since) override {
    return inner_->writes_since(std::move(list), since);
  }
  // The counters run on until a test sets them back, so a test that measures one read has to reset
  // them right before it.
  std::size_t listed = 0;
  std::size_t listings = 0;
};

// A session that goes on turn after turn, its history read with the digests that the turns
// before kept, while its stored messages change between turns in every way the digest must
// notice: each turn still sends what the whole history sends, and once a digest is kept a turn
// over a small budget lists only a few of the session's messages, in one listing whatever the
// page size.
TEST(RuntimeHistory, ADigestKeptBetweenTurnsSendsWhatTheWholeHistorySends) {
  util::Runtime runtime({.threads = 1, .blocking_threads = 1});
  // One engine serves all combinations, so the replies differ from one to the next, while the
  // seeded histories they are added to do not.
  std::mt19937 random(7);
  // The reply a turn leaves: a text, or a text with an answered call.
  const auto reply = [&](const std::string& id) {
    if (std::uniform_int_distribution<int>(0, 2)(random) == 0) {
      return stored(2, {part(schema::kTextPart, std::string(90, 'r')),
                        part(schema::kToolCallPart, "", "search",
                             R"({"input":{},"tool_call_id":")" + id + R"("})"),
                        part(schema::kToolResultPart, "", "search",
                             R"({"output":"o","tool_call_id":")" + id + R"("})")});
    }
    return stored(
        2, {part(schema::kTextPart,
                 std::string(std::uniform_int_distribution<std::size_t>(0, 400)(random), 'r'))});
  };
  // What happens to the stored messages before a turn.
  enum class Change { none, end_rewritten, history_replaced, turn_sorts_first, budget_raised };
  // The first read has no digest to start from and the second is the first to use one. Each kind
  // of change is followed by at least one plain turn, so the digest kept by the read after the
  // change is itself put to use.
  const Change changes[] = {Change::none,
                            Change::none,
                            Change::end_rewritten,
                            Change::none,
                            Change::history_replaced,
                            Change::none,
                            Change::none,
                            Change::turn_sorts_first,
                            Change::none,
                            Change::none,
                            Change::budget_raised,
                            Change::none,
                            Change::none};
  std::size_t few_listed = 0;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    for (const std::size_t history_max : {std::size_t{0}, std::size_t{200}, std::size_t{1500}}) {
      for (const std::uint64_t page : {std::uint64_t{1}, std::uint64_t{7}, kHistoryPageSize}) {
        auto inner = std::make_shared<testing::FakeStore>();
        // Writes go to `inner` and the reads under test go through the counting wrapper. Store,
        // rows and digests are new for each combination, so no digest outlives the history it was
        // made from.
        CountingStore store(inner);
        // The stored history in key order, as the store holds it.
        std::map<control::keys::ResourceKey, std::string> rows;
        // Keeps the store and `rows` in step. The full history that a read is checked against is
        // built from `rows`, so a write that went to the store alone would look like a fault in
        // the read.
        const auto put_entry = [&](const control::kv::Entry& e) {
          inner->put(e.key, e.value);
          rows[e.key] = e.value;
        };
        // The last two entries, "u-turn" and "v-reply", are ordinary history here, because the
        // turns below have ids of their own.
        for (const control::kv::Entry& e : varied_history(seed, 80)) put_entry(e);
        HistoryDigests digests;
        // The name under which the test looks up the session's digest. It has to be the one that
        // read_history keeps it under, or `kept` would stay null and the checks on the number of
        // listings would be skipped.
        const std::string session =
            control::keys::session_message_prefix(kNs, kAgent, kSession).canonical_prefix();
        for (std::size_t t = 0; t < std::size(changes); ++t) {
          SCOPED_TRACE(fmt::format("seed {}, history_max_chars {}, page {}, turn {}", seed,
                                   history_max, page, t));
          // Made anew for each turn, so the raised budget below lasts for one turn and the next is
          // back to the small one.
          core::context_budget::ContextBudget budget = history_budget(history_max);
          SessionTurn turn = kTurn;
          // The names "x000-a", "x000-b", "x001-a" and so on sort after all the history's names,
          // with a turn's user message before its reply, as long as there are no more than 1000
          // turns.
          turn.user_message_id = fmt::format("x{:03}-a", t);
          turn.reply_id = fmt::format("x{:03}-b", t);
          // Looked up before the read, so it is the digest left by the turn before. The shared
          // pointer keeps it available for the checks after the read, which may have stored a
          // newer one by then.
          const std::shared_ptr<const HistoryDigest> kept = digests.find(session);
          switch (changes[t]) {
            case Change::none:
              break;
            case Change::end_rewritten:
              if (kept) {
                put_entry(entry(kept->through, stored(3, {part(schema::kTextPart, "new rule")})));
              }
              break;
            case Change::history_replaced:
              // The session deleted and its messages stored again, under other names.
              for (const auto& [key, value] : rows)
                testing::run_bounded(runtime, inner->remove(key));
              // Cleared after the loop and not within it, since the loop's keys are references
              // into `rows`.
              rows.clear();
              // Another seed gives other contents, and the "n" in front gives names that the old
              // history did not have. They still sort before the "x" names of the turns, so a
              // digest's old end now names a message that does not exist.
              for (control::kv::Entry e : varied_history(seed + 100, 80)) {
                e.key.name = "n" + e.key.name;
                put_entry(e);
              }
              break;
            case Change::turn_sorts_first:
              // "a-early" sorts before the whole history, while the reply keeps its usual name at
              // the end. The message stays stored, so for later turns it is simply the session's
              // oldest.
              turn.user_message_id = "a-early";
              break;
            case Change::budget_raised:
              // Far more than the session can fill, so the turn needs the old messages in full,
              // where the digest was made for a budget that left most of them unread.
              budget = history_budget(std::size_t{1} << 30);
              break;
          }
          // Both go in before the read, as in a real turn, so the read has to leave them out by
          // their ids. The reply is still empty here and is written over once the turn ends.
          put_entry(entry(turn.user_message_id, stored(1, {part(schema::kTextPart, "now")})));
          put_entry(entry(turn.reply_id, stored(2, {})));
          std::vector<control::kv::Entry> entries;
          for (const auto& [key, value] : rows) entries.emplace_back(key, value);

          // Set back after the changes and right before the read, so the counts belong to this one
          // read.
          store.listed = 0;
          store.listings = 0;
          const TurnHistory read =
              testing::run_bounded(runtime, read_history(store, turn, budget, page, &digests));
          expect_sends_the_whole_history(read, entries, turn, budget);
          if (::testing::Test::HasFailure()) return;
          // Limited to turns with nothing changed and a digest that has an end. After a change the
          // read may have to go further back, and then the number of listings is not fixed. One
          // listing is expected even with a page size of 1.
          if (kept && !kept->through.empty() && changes[t] == Change::none) {
            EXPECT_EQ(store.listings, 1u);
          }
          if (kept && !kept->through.empty() && changes[t] == Change::none && history_max == 200 &&
              page == 1) {
            // On turn 1, for example, the store holds 82 messages from the start and two for each
            // of turns 0 and 1, 86 in all. 86 / 4 is 21, so at most 20 may be listed.
            EXPECT_LT(store.listed, entries.size() / 4);
            ++few_listed;
          }
          // The turn ends with its reply written.
          put_entry(entry(turn.reply_id, reply(turn.reply_id)));
        }
      }
    }
  }
  // The bound above is checked under several conditions at once. This shows that they were met at
  // least once and the bound was really tried.
  EXPECT_GT(few_listed, 0u);
}

// The digests change how much a read lists and converts, never what it gives: a session goes
// on turn after turn on two nodes, each with its own digests over the same store, while its
// stored messages change between turns, and every read gives what a read without digests gives.
// Over the fake, which gathers each page, and over SQLite, which hands the rows over in place.
TEST(RuntimeHistory, ReadsWithDigestsWhatItReadsWithout) {
  util::Runtime runtime({.threads = 1, .blocking_threads = 1});
  control::kv::sqlite::testing::TempDir dir;
  // Numbers the SQLite files, so each combination opens a database of its own and finds no rows of
  // an earlier one.
  int databases = 0;
  // What happens before a turn, and which node runs it.
  enum class Change {
    none,
    newest_edited,    // the newest stored message, inside what the budget keeps, rewritten
    window_edited,    // one in the middle of what the node converted last, rewritten
    end_edited,       // the message the digest ends at, outside the budget, made a system message
    window_deleted,   // one in the middle of what the node converted last, deleted
    end_deleted,      // the message the digest ends at, deleted
    turn_sorts_first  // the turn's own message stored under a name below the digest's end
  };
  struct Step {
    Change change;
    char node;
  };
  // Node b runs turns 2, 6 and 11. Its first has no digest although a has read the session, and
  // its later ones meet edits and deletions that happened during a's turns, so its digest is
  // several turns behind the store.
  const Step steps[] = {
      {Change::none, 'a'},          {Change::none, 'a'},           {Change::none, 'b'},
      {Change::none, 'a'},  // b's turn is new to a
      {Change::newest_edited, 'a'}, {Change::window_edited, 'a'},  {Change::none, 'b'},
      {Change::end_edited, 'a'},    {Change::window_deleted, 'a'}, {Change::none, 'a'},
      {Change::end_deleted, 'a'},   {Change::none, 'b'},           {Change::turn_sorts_first, 'a'},
      {Change::none, 'a'}};
  // Not among them: another node's turn whose message sorts below this node's digest end. Names
  // are time-ordered ids, so that takes a clock behind by more than the budget's span of
  // messages, and the digest would miss it until the session is read in full again.
  // 0 stands for a budget that the newest messages fill exactly (full only at the next).
  for (const bool sqlite : {false, true}) {
    for (const std::size_t history_max : {std::size_t{0}, std::size_t{200}, std::size_t{1500},
                                          std::size_t{6000}, std::size_t{1} << 30}) {
      for (const std::uint64_t page : {std::uint64_t{1}, std::uint64_t{7}, kHistoryPageSize}) {
        std::shared_ptr<control::kv::KeyValueStore> store;
        if (sqlite) {
          store = testing::run_bounded(
              runtime, control::kv::sqlite::SqliteKvStore::create(
                           runtime,
                           control::kv::sqlite_url_for_path(dir.path() /
                                                            fmt::format("kv{}.db", ++databases)),
                           "kv_store"));
        } else {
          store = std::make_shared<testing::FakeStore>();
        }
        // The test's copy of the stored messages. All belong to one session, so the name alone
        // identifies them, and the map's order gives the newest as its last element.
        std::map<std::string, control::kv::Entry> rows;  // by name
        // Writes through the store's own interface, as both kinds of store have to be served.
        // insert_or_assign matters for the edits, because a plain insert would keep the old entry
        // under a name that exists.
        const auto put_entry = [&](const control::kv::Entry& e) {
          testing::run_bounded(runtime, store->set(e.key, e.value));
          rows.insert_or_assign(e.key.name, e);
        };
        // Takes the key from `rows` before erasing it there. at() throws on a name that is not
        // stored, so a mistaken deletion cannot pass as one that did nothing.
        const auto remove = [&](const std::string& name) {
          testing::run_bounded(runtime, store->remove(rows.at(name).key));
          rows.erase(name);
        };
        std::vector<control::kv::Entry> history = varied_history(3, 80);
        history.resize(history.size() - 2);  // its own turn's messages
        for (const control::kv::Entry& e : history) put_entry(e);
        core::context_budget::ContextBudget budget = history_budget(history_max);
        // Adds up the costs of the six newest entries, each converted by itself, and makes the sum
        // the limit. On turn 0 those six then reach the limit without passing it, the case in
        // which a read could stop one message too early or too late.
        if (history_max == 0) {
          std::size_t cost = 0;
          for (auto it = history.rbegin(); it != history.rbegin() + 6; ++it) {
            cost += core::context_budget::weigh_history(history_from_entries({*it}, kTurn, budget),
                                                        budget)
                        .cost;
          }
          budget.history_max_chars = cost;
        }
        // Each node has its own digests, as two processes would. try_emplace builds them in place,
        // so HistoryDigests need be neither copied nor moved.
        std::map<char, HistoryDigests> digests;
        digests.try_emplace('a');
        digests.try_emplace('b');
        const std::string session =
            control::keys::session_message_prefix(kNs, kAgent, kSession).canonical_prefix();
        for (std::size_t t = 0; t < std::size(steps); ++t) {
          SCOPED_TRACE(fmt::format("{}, history_max_chars {}, page {}, turn {}",
                                   sqlite ? "SQLite" : "fake", budget.history_max_chars, page, t));
          const Step& step = steps[t];
          SessionTurn turn = kTurn;
          turn.user_message_id = fmt::format("x{:03}-a", t);
          turn.reply_id = fmt::format("x{:03}-b", t);
          const std::shared_ptr<const HistoryDigest> kept = digests.at(step.node).find(session);
          // Needs a digest with at least one recent message, so the cases that use it check that
          // first. With 5 recent messages it picks index 2, away from both edges of what was
          // converted.
          const auto middle = [&] { return kept->recent.at(kept->recent.size() / 2)->name; };
          switch (step.change) {
            case Change::none:
              break;
            case Change::newest_edited:
              // Runs before this turn's own messages are stored, so the last row is still the
              // reply of the turn before: on turn 4 that is "x003-b".
              put_entry(entry(std::prev(rows.end())->first,
                              stored(2, {part(schema::kTextPart, std::string(70, 'e'))})));
              break;
            case Change::window_edited:
              // A failed ASSERT leaves the test at once, so middle() is not reached with a null
              // digest or an empty list.
              ASSERT_TRUE(kept && !kept->recent.empty());
              put_entry(entry(middle(), stored(1, {part(schema::kTextPart, "edited")})));
              break;
            case Change::end_edited:
              // A digest with an empty `through` has no end that could be rewritten. The turn then
              // runs as an unchanged one, and its two reads are compared all the same.
              if (kept && !kept->through.empty()) {
                put_entry(entry(kept->through, stored(3, {part(schema::kTextPart, "new rule")})));
              }
              break;
            case Change::window_deleted:
              ASSERT_TRUE(kept && !kept->recent.empty());
              remove(middle());
              break;
            case Change::end_deleted:
              if (kept && !kept->through.empty()) remove(kept->through);
              break;
            case Change::turn_sorts_first:
              // The message stays stored after its turn, so the last turn, which changes nothing
              // more, must find it at the very start of the session.
              turn.user_message_id = "a-early";
              break;
          }
          put_entry(entry(turn.user_message_id, stored(1, {part(schema::kTextPart, "now")})));
          put_entry(entry(turn.reply_id, stored(2, {})));

          // Both reads see the same stored state, with no write between them. This one is given no
          // digests, so it neither uses nor alters those of the node.
          const TurnHistory without =
              testing::run_bounded(runtime, read_history(*store, turn, budget, page));
          const TurnHistory with = testing::run_bounded(
              runtime, read_history(*store, turn, budget, page, &digests.at(step.node)));
          EXPECT_EQ(messages_of(with), messages_of(without));
          // The messages alone are not enough: compaction also takes `earlier`, so a different
          // number would change what is sent even with equal messages.
          EXPECT_EQ(with.earlier, without.earlier);
          if (::testing::Test::HasFailure()) return;
          // The turn ends with its reply written.
          put_entry(entry(turn.reply_id,
                          stored(2, {part(schema::kTextPart, fmt::format("reply {}", t))})));
        }
        // Closes the SQLite database before the next combination opens another. The fake is closed
        // through the same interface, which saves a case of its own.
        testing::run_bounded(runtime, store->close());
      }
    }
  }
}

// Evicted sessions are read in full again, and read the same.
TEST(RuntimeHistory, ASessionWhoseDigestWasEvictedReadsInFull) {
  util::Runtime runtime({.threads = 1, .blocking_threads = 1});
  auto inner = std::make_shared<testing::FakeStore>();
  CountingStore store(inner);
  const std::vector<std::string> sessions = {"s1", "s2", "s3"};
  for (const std::string& s : sessions) {
    // The same seed for all three sessions gives them equal contents under different keys. That is
    // why the number listed for s2 can later be compared with the number listed for s1.
    for (control::kv::Entry e : varied_history(5, 40)) {
      e.key = control::keys::session_message(kNs, kAgent, s, e.key.name);
      inner->put(e.key, e.value);
    }
  }
  const core::context_budget::ContextBudget budget = history_budget(1500);
  // Returns the history with the number of entries that this one read listed. The counter is reset
  // inside, so the reads can follow one another without affecting each other's numbers.
  const auto read = [&](const std::string& s, HistoryDigests* digests) {
    SessionTurn turn = kTurn;
    turn.session_id = s;
    store.listed = 0;
    TurnHistory history =
        testing::run_bounded(runtime, read_history(store, turn, budget, 7, digests));
    return std::pair(std::move(history), store.listed);
  };
  // Room for two sessions: the third read evicts the least recently used.
  HistoryDigests digests({.sessions = 2});
  // Read without digests, so it leaves nothing behind in them and serves as the measure of both
  // the content and the cost of a full read.
  const auto [whole, listed_in_full] = read("s1", nullptr);
  read("s1", &digests);
  read("s2", &digests);
  // Besides being measured, this read makes s1 the more recently used of the two. Without it, s1
  // would be the one evicted when s3 comes in.
  const auto [again, listed_again] = read("s1", &digests);
  EXPECT_LT(listed_again, listed_in_full);
  read("s3", &digests);  // evicts s2
  EXPECT_EQ(
      digests.find(control::keys::session_message_prefix(kNs, kAgent, "s2").canonical_prefix()),
      nullptr);
  const auto [evicted, listed_evicted] = read("s2", &digests);
  EXPECT_EQ(listed_evicted, listed_in_full);
  // The histories are compared with that of s1 even for s2, which works because the two sessions
  // hold the same messages.
  for (const TurnHistory* history : {&again, &evicted}) {
    EXPECT_EQ(messages_of(*history), messages_of(whole));
    EXPECT_EQ(history->earlier, whole.earlier);
  }
}

// Over a store that names its own writes, a turn lists nothing: it reads again the messages
// written since its session's last read and gives what a read without digests gives. A write
// that the store cannot name (another connection's), or one at or below the digest's end, makes
// the next read list the session.
TEST(RuntimeHistory, AStoreThatNamesItsWritesSparesTheListing) {
  util::Runtime runtime({.threads = 1, .blocking_threads = 1});
  control::kv::sqlite::testing::TempDir dir;
  const std::string url = control::kv::sqlite_url_for_path(dir.path() / "kv.db");
  // Called twice for the same file, which gives two separate connections. A write through `other`
  // is then in the database without `inner` having made it.
  const auto open = [&] {
    return testing::run_bounded(
        runtime, control::kv::sqlite::SqliteKvStore::create(runtime, url, "kv_store"));
  };
  const std::shared_ptr<control::kv::KeyValueStore> inner = open();
  const std::shared_ptr<control::kv::KeyValueStore> other = open();  // the same file
  // Reads that go through this wrapper are counted; the test's own writes and the comparison reads
  // use `inner` directly.
  CountingStore store(inner);
  std::vector<control::kv::Entry> history = varied_history(3, 80);
  history.resize(history.size() - 2);
  for (const control::kv::Entry& e : history) {
    testing::run_bounded(runtime, inner->set(e.key, e.value));
  }
  const core::context_budget::ContextBudget budget = history_budget(1500);
  HistoryDigests digests;
  const std::string session =
      control::keys::session_message_prefix(kNs, kAgent, kSession).canonical_prefix();

  // Each step says what happens before the turn and whether its read has to list. The first must,
  // having no digest yet, and each step that forces a listing later is followed by one that lists
  // nothing, so the read is seen to recover.
  enum class Change { none, window_edited, window_deleted, edited_elsewhere, end_edited };
  struct Step {
    Change change;
    bool lists;
  };
  const Step steps[] = {{Change::none, true},           {Change::none, false},
                        {Change::window_edited, false}, {Change::window_deleted, false},
                        {Change::edited_elsewhere, true}, {Change::none, false},
                        {Change::end_edited, true},     {Change::none, false}};
  for (std::size_t t = 0; t < std::size(steps); ++t) {
    SCOPED_TRACE(fmt::format("turn {}", t));
    SessionTurn turn = kTurn;
    turn.user_message_id = fmt::format("x{:03}-a", t);
    turn.reply_id = fmt::format("x{:03}-b", t);
    const std::shared_ptr<const HistoryDigest> kept = digests.find(session);
    const auto middle = [&] { return kept->recent.at(kept->recent.size() / 2)->name; };
    const auto put = [&](control::kv::KeyValueStore& to, const control::kv::Entry& e) {
      testing::run_bounded(runtime, to.set(e.key, e.value));
    };
    switch (steps[t].change) {
      case Change::none:
        break;
      case Change::window_edited:
        // The edited message lies above the digest's end and was written through `inner`, so the
        // store can name it and the read fetches it again without a listing.
        put(*inner, entry(middle(), stored(1, {part(schema::kTextPart, "edited")})));
        break;
      case Change::window_deleted:
        // With a newest message that fills the budget alone, so that it is still full at the
        // digest's end.
        testing::run_bounded(runtime, inner->remove(entry(middle(), stored(1, {})).key));
        // "x003-0" sorts after "x002-b" and before "x003-a", since '0' comes before 'a'. The long
        // message is thus the newest of the history, right before the turn's own two.
        put(*inner, entry(fmt::format("x{:03}-0", t),
                          stored(2, {part(schema::kTextPart, std::string(1600, 'l'))})));
        break;
      case Change::edited_elsewhere:
        put(*other, entry(middle(), stored(2, {part(schema::kTextPart, "from elsewhere")})));
        break;
      case Change::end_edited:
        ASSERT_FALSE(kept->through.empty());
        put(*inner, entry(kept->through, stored(3, {part(schema::kTextPart, "new rule")})));
        break;
    }
    // Also writes made since the last read. On turn 1 there are three of them: the finished reply
    // of turn 0 and this turn's two messages, and still no listing is expected.
    put(*inner, entry(turn.user_message_id, stored(1, {part(schema::kTextPart, "now")})));
    put(*inner, entry(turn.reply_id, stored(2, {})));

    // Goes to `inner` and is given no digests, so it is neither counted nor able to refresh the
    // digest that the next read starts from.
    const TurnHistory without = testing::run_bounded(runtime, read_history(*inner, turn, budget));
    store.listings = 0;
    const TurnHistory with =
        testing::run_bounded(runtime, read_history(store, turn, budget, 7, &digests));
    EXPECT_EQ(messages_of(with), messages_of(without));
    EXPECT_EQ(with.earlier, without.earlier);
    // Checks both directions: a listing where none is needed fails, and so does a missing one
    // where the digest can no longer be relied on. How many listings are made is left open.
    EXPECT_EQ(store.listings > 0, steps[t].lists);
    put(*inner, entry(turn.reply_id, stored(2, {part(schema::kTextPart, fmt::format("r{}", t))})));
  }
  // Both connections are closed while the temporary directory still exists, as `dir` is destroyed
  // at the end of the test.
  testing::run_bounded(runtime, other->close());
  testing::run_bounded(runtime, inner->close());
}

TEST(RuntimeChannelFlag, FollowsTheChannelAndReplyModeLabels) {
  namespace labels = sessions::session_labels;
  struct Case {
    std::vector<std::pair<std::string_view, std::string>> labels;
    bool channel;
  };
  // A session counts as a channel session when it has the channel label and its reply mode is not
  // exactly "none". "None" with a capital does not match, so that row is true, and a reply mode
  // without a channel is not enough.
  const Case cases[] = {
      {{}, false},
      {{{labels::kChannel, "news"}}, true},
      {{{labels::kChannel, "news"}, {labels::kChannelReplyMode, "none"}}, false},
      {{{labels::kChannel, "news"}, {labels::kChannelReplyMode, "None"}}, true},
      {{{labels::kChannel, "news"}, {labels::kChannelReplyMode, "thread"}}, true},
      {{{labels::kChannelReplyMode, "thread"}}, false},
      {{{"other/channel", "news"}}, false},
  };
  for (const Case& c : cases) {
    records::Session session;
    // Collects the labels as text for the failure message, as the rows have no names. The first
    // row has no labels and shows as an empty text.
    std::string shown;
    for (const auto& [key, value] : c.labels) {
      (*session.mutable_labels())[std::string(key)] = value;
      shown += std::string(key) + "=" + value + " ";
    }
    EXPECT_EQ(is_channel_session(session), c.channel) << shown;
  }
}

// The stored agent, session and messages of one turn, over the fake store.
class RuntimeBuildTest : public ::testing::Test {
 protected:
  RuntimeBuildTest() {
    // A provider that is never called: construction does not connect.
    config::proto::KovraConfig config;
    config.providers.emplace(
        "local", config::proto::LlmProviderConfig{config::proto::GenericConfig{
                     "http://127.0.0.1:9/v1", "model-a", config::Secret::literal("sk-test")}});
    config.provider_order.push_back("local");
    // Kept as a pointer to a const config, so a test that wants another config replaces the whole
    // pointer before it builds and leaves the old object alone.
    config_ = std::make_shared<const config::proto::KovraConfig>(std::move(config));
  }

  // Fills the effective spec, which is the one the build reads, and not the definition. Calling it
  // again overwrites the agent, which lets a test build twice with different specs.
  void store_agent(const manifests::AgentSpec& spec) {
    records::Agent agent;
    agent.set_name(kAgent);
    *agent.mutable_effective_spec() = spec;
    put(control::keys::agent(kNs, kAgent), agent);
  }

  template <typename M>
  void put(control::keys::ResourceKey key, const M& message) {
    // Writes to store_ and not to plane_.kv, so a test may put a wrapper into the plane and still
    // seed the store beneath it.
    testing::run_bounded(runtime_, control::kv::set_msg(*store_, std::move(key), message));
  }

  // Reads config_, settings_ and plane_ at the time of the call, so whatever a test changes has to
  // be changed before. The default turn has no message ids and therefore keeps all stored messages
  // in its history.
  AgentRuntime build(SessionTurn turn = kTurn) {
    return testing::run_bounded(runtime_,
                                AgentRuntime::build(plane_, config_, mcp_registry_, turn,
                                                    TurnToolKinds::standard(), settings_));
  }

  // Turns a failed build into its message. A build that succeeds gives "<built>", which shows
  // plainly in a failed comparison, and exceptions of other types pass through and fail the test.
  std::string build_error() {
    try {
      build();
    } catch (const Error& error) {
      return error.what();
    }
    return "<built>";
  }

  std::vector<std::string> tool_names(const AgentRuntime& runtime) {
    std::vector<std::string> names;
    // The lambda is a coroutine, so it captures nothing: captures would live in the lambda object,
    // while parameters are kept in the coroutine's own frame. The output vector is passed by
    // pointer and stays alive, as run_bounded returns after the coroutine is done.
    auto collect = [](std::shared_ptr<core::SharedToolRegistry> registry,
                      std::vector<std::string>* out) -> boost::asio::awaitable<void> {
      for (const llm::Tool& tool : (co_await registry->read())->to_provider_tools()) {
        out->push_back(tool.name);
      }
    };
    testing::run_bounded(runtime_, collect(runtime.executor.tool_registry, &names));
    return names;
  }

  // Asks the built runtime's own assembler, so a test can expect the assembled prompt without
  // spelling out its text.
  std::string assembled_prompt(const AgentRuntime& runtime) {
    return testing::run_bounded(runtime_, runtime.executor.context_assembler.assemble());
  }

  // Members are initialized in the order declared, which matters here: plane_ is made from store_,
  // and mcp_registry_ from mcp_client_. The runtime comes first and is therefore destroyed last,
  // after the objects whose work ran on it.
  util::Runtime runtime_{{.threads = 1, .blocking_threads = 1}};
  RuntimeSettings settings_;
  std::shared_ptr<testing::FakeStore> store_ = std::make_shared<testing::FakeStore>();
  control::ControlPlane plane_{store_, std::make_shared<testing::FakePublisher>(),
                               std::make_shared<testing::FakeScheduler>()};
  std::shared_ptr<const config::proto::KovraConfig> config_;
  std::shared_ptr<testing::FakeMcpToolClient> mcp_client_ =
      std::make_shared<testing::FakeMcpToolClient>();
  std::shared_ptr<McpRegistry> mcp_registry_ = std::make_shared<McpRegistry>(mcp_client_);
};

// Covers two steps: first nothing is stored, then an agent that has a spec in its definition but
// no effective one. The second shows that the build does not fall back on the definition.
TEST_F(RuntimeBuildTest, MissingAgentOrSpecFails) {
  EXPECT_EQ(build_error(), "Agent 'helper' not found in ns 'default'");
  records::Agent agent;
  agent.set_name(kAgent);
  agent.mutable_definition()->mutable_agent_spec()->set_system_prompt("only a definition");
  put(control::keys::agent(kNs, kAgent), agent);
  EXPECT_EQ(build_error(), "Agent 'helper' has no effective spec");
}

TEST_F(RuntimeBuildTest, TheProviderChoicesErrorEndsTheBuild) {
  store_agent({});
  // Replaces the fixture's config by an empty one, so the provider chosen for a spec that names
  // none cannot be found. The test expects that error's text unchanged from the build.
  config_ = std::make_shared<const config::proto::KovraConfig>();
  EXPECT_EQ(build_error(), "LLM provider 'novita' not found in config");
}

TEST_F(RuntimeBuildTest, TheSystemPromptOpensEveryTurn) {
  // First turn: no earlier messages; the agent sets no prompt, so the assembled one opens.
  store_agent({});
  put(control::keys::session_message(kNs, kAgent, kSession, "m1"),
      stored(1, {part(schema::kTextPart, "first")}));
  SessionTurn first = kTurn;
  first.user_message_id = "m1";
  first.reply_id = "m2";
  put(control::keys::session_message(kNs, kAgent, kSession, "m2"), stored(2, {}));
  AgentRuntime runtime = build(first);
  // m1 and m2 are this turn's own messages and are left out by id, so the system prompt stands
  // alone.
  EXPECT_EQ(conversation(runtime.context),
            (std::vector<LoopMessage>{loop("system", assembled_prompt(runtime))}));

  // A later turn: the spec's own prompt, then the earlier messages without this turn's own.
  manifests::AgentSpec spec;
  spec.set_system_prompt("You are terse.");
  store_agent(spec);
  // Stored under the same key as the empty reply slot above, which it replaces: the first turn has
  // now been answered, and its reply is history for the second.
  put(control::keys::session_message(kNs, kAgent, kSession, "m2"),
      stored(2, {part(schema::kTextPart, "one")}));
  put(control::keys::session_message(kNs, kAgent, kSession, "m3"),
      stored(1, {part(schema::kTextPart, "second")}));
  put(control::keys::session_message(kNs, kAgent, kSession, "m4"), stored(2, {}));
  SessionTurn second = kTurn;
  second.user_message_id = "m3";
  second.reply_id = "m4";
  runtime = build(second);
  // Of the four stored messages the first two follow the prompt; m3 and m4 are the second turn's
  // own.
  EXPECT_EQ(conversation(runtime.context),
            (std::vector<LoopMessage>{loop("system", "You are terse."), loop("user", "first"),
                                      loop("assistant", "one")}));
  EXPECT_EQ(runtime.context.agent_id, kAgent);
}

TEST_F(RuntimeBuildTest, FillsTheExecutorForTheTurn) {
  manifests::AgentSpec spec;
  spec.set_system_prompt("p");
  // This capability is what adds list_schedules and get_schedule to the tools expected at the end.
  // The channel test stores an agent without it and expects just the knowledge tools as its base.
  auto& schedules = (*spec.mutable_capabilities())["schedules"];
  schedules.add_values()->set_string_value("inspect");
  store_agent(spec);

  // No session record: still a runtime, without channel tools.
  settings_.context_budget.message_max_chars = 7;
  AgentRuntime runtime = build();
  const core::AgentExecutor& executor = runtime.executor;
  EXPECT_EQ(executor.context_budget, settings_.context_budget);
  EXPECT_EQ(executor.namespace_name, kNs);
  EXPECT_EQ(executor.agent_name, kAgent);
  EXPECT_EQ(executor.session_id, kSession);
  EXPECT_EQ(executor.agent_spec.system_prompt(), "p");
  EXPECT_EQ(executor.context_assembler.base_dir(), ".");
  // Ends the test on a null config, since the checks below dereference it.
  ASSERT_NE(executor.config, nullptr);
  EXPECT_NE(executor.config.get(), config_.get());  // a copy of its own
  EXPECT_EQ(executor.config->providers, config_->providers);
  EXPECT_NE(executor.provider, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<knowledge::KvKnowledgeBook>(executor.tool_services.knowledge),
            nullptr);
  // Compares pointers: the tools must work on the control plane's own store, publisher and
  // scheduler, not on others of the same type.
  EXPECT_EQ(executor.tool_services.store, plane_.kv);
  EXPECT_EQ(executor.tool_services.publisher, plane_.publisher);
  EXPECT_EQ(executor.tool_services.scheduler, plane_.scheduler);
  // The turn's MCP tools first (none here), then the built-in and the knowledge tools.
  ASSERT_EQ(executor.tool_kinds.size(), 3u);
  EXPECT_TRUE(mcp_kind(executor).table().empty());
  EXPECT_NE(std::dynamic_pointer_cast<const native_tools::BuiltinTools>(executor.tool_kinds[1]),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const knowledge::KnowledgeToolKind>(executor.tool_kinds[2]),
            nullptr);
  // Compared without regard to order, so the test fixes which tools are offered and not how the
  // registry arranges them.
  EXPECT_THAT(tool_names(runtime),
              UnorderedElementsAreArray({"knowledge_write", "knowledge_search", "knowledge_get",
                                         "knowledge_list", "list_schedules", "get_schedule"}));
}

TEST_F(RuntimeBuildTest, AChannelSessionIsOfferedTheChannelTools) {
  namespace labels = sessions::session_labels;
  store_agent({});
  const std::vector<std::string> base = {"knowledge_write", "knowledge_search", "knowledge_get",
                                         "knowledge_list"};
  std::vector<std::string> with_channel = base;
  with_channel.push_back("channel_publish");
  with_channel.push_back("channel_skip_reply");
  struct Case {
    std::optional<std::string> reply_mode;  // nullopt: no reply-mode label
    std::vector<std::string> tools;
  };
  // No reply mode and a mode other than "none" both give the two channel tools, and "none" takes
  // them away although the channel label is still there.
  for (const Case& c :
       {Case{std::nullopt, with_channel}, Case{"tool", with_channel}, Case{"none", base}}) {
    records::Session session;
    session.set_id(kSession);
    (*session.mutable_labels())[std::string(labels::kChannel)] = "alerts";
    if (c.reply_mode)
      (*session.mutable_labels())[std::string(labels::kChannelReplyMode)] = *c.reply_mode;
    // Overwrites the session of the round before, so a round sees just its own labels.
    put(control::keys::session(kNs, kAgent, kSession), session);
    EXPECT_THAT(tool_names(build()), UnorderedElementsAreArray(c.tools))
        << c.reply_mode.value_or("<none>");
  }
}

// Lists a session's messages in the reverse of key order.
class ReversingStore final : public testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Reversed along with the paged listing below, so the order is wrong whichever of the two the
  // history read uses.
  Awaitable<std::vector<control::kv::Entry>> list_entries(
      control::keys::ResourceList list) override {
    std::vector<control::kv::Entry> entries = co_await inner_->list_entries(std::move(list));
    std::reverse(entries.begin(), entries.end());
    co_return entries;
  }
  // Reverses the entries within a page after the inner store has chosen them. The page still holds
  // the right messages and `before` still works; just the order inside the page is wrong.
  Awaitable<std::vector<control::kv::Entry>> list_entries_page(control::keys::ResourceList list,
                                                               std::optional<std::string> before,
                                                               std::uint64_t limit) override {
    std::vector<control::kv::Entry> entries =
        co_await inner_->list_entries_page(std::move(list), std::move(before), limit);
    std::reverse(entries.begin(), entries.end());
    co_return entries;
  }
};

TEST_F(RuntimeBuildTest, ReplaysTheHistoryInKeyOrderWhateverTheStoreGives) {
  store_agent({});
  for (const char* id : {"m1", "m2", "m3"}) {
    put(control::keys::session_message(kNs, kAgent, kSession, id),
        stored(1, {part(schema::kTextPart, id)}));
  }
  // Put in place after the messages are stored and before the build, which reads through plane_.kv
  // and so gets the reversed listings.
  plane_.kv = std::make_shared<ReversingStore>(store_);
  AgentRuntime runtime = build();
  const std::vector<LoopMessage> messages = conversation(runtime.context);
  // The system prompt and the three messages. Index 0 is the prompt, so m1 is expected at 1 and m3
  // at 3; a history replayed as listed would have them swapped.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], loop("user", "m1"));
  EXPECT_EQ(messages[3], loop("user", "m3"));
}

// The stored tool results come back as previews under the settings' budget.
TEST_F(RuntimeBuildTest, ReplaysToolResultsUnderTheSettingsBudget) {
  store_agent({});
  const std::string output(500, 'o');
  put(control::keys::session_message(kNs, kAgent, kSession, "m1"),
      stored(2, {part(schema::kToolCallPart, "", "search", R"({"input":{},"tool_call_id":"c1"})"),
                 part(schema::kToolResultPart, "", "search",
                      R"({"output":")" + output + R"(","tool_call_id":"c1"})")}));
  // The stored output has 500 characters, so a preview of 20 must be made when the history is
  // read. Here that leaves the first 20 letters.
  settings_.context_budget.tool_result_max_chars = 20;
  AgentRuntime runtime = build();
  const std::vector<LoopMessage> messages = conversation(runtime.context);
  // The prompt, the assistant's call and the tool's answer, in that order, although call and
  // answer are stored as parts of one message.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].content, std::string(20, 'o'));
}

TEST_F(RuntimeBuildTest, StoreErrorsEndTheBuild) {
  store_agent({});
  // Comes after store_agent, which writes to the same fake and needs it to be working.
  store_->fail_with("disk on fire");
  EXPECT_EQ(build_error(), "disk on fire");
}

TEST_F(RuntimeBuildTest, OffersTheToolsOfTheSpecsMcpServers) {
  manifests::McpServer server;
  server.mutable_metadata()->set_name("kovra-ops");
  server.mutable_spec()->set_transport("stdio");
  server.mutable_spec()->set_target("ops");
  put(control::keys::mcp_server("kovra-ops"), server);
  // Both tools are listed by the server, but the table below holds just get_agent. list_schedules,
  // a name that the schedules capability also offers, gets no entry.
  mcp_client_->set_tools("kovra-ops", {{.name = "list_schedules", .input_schema = {}},
                                       {.name = "get_agent", .input_schema = {}}});
  manifests::AgentSpec spec;
  // No server is stored under this name. The build still succeeds and takes the tools of the other
  // reference.
  spec.add_mcp_server_refs("missing");
  spec.add_mcp_server_refs("kovra-ops");
  store_agent(spec);

  AgentRuntime runtime = build();
  const McpToolTable& table = mcp_kind(runtime.executor).table();
  ASSERT_EQ(table.size(), 1u);
  // The key is made of "mcp", the server and the tool, with the hyphen of "kovra-ops" turned into
  // an underscore. The entry keeps the server's own name for the tool, "get_agent", as the next
  // check shows.
  const RegisteredMcpTool& entry = table.at("mcp_kovra_ops_get_agent");
  EXPECT_EQ(entry.tool_name, "get_agent");
  EXPECT_EQ(entry.config.agent_name, kAgent);
  EXPECT_EQ(entry.config.config_namespace, kNs);
  EXPECT_THAT(tool_names(runtime),
              UnorderedElementsAreArray({"knowledge_write", "knowledge_search", "knowledge_get",
                                         "knowledge_list", "mcp_kovra_ops_get_agent"}));

  // The same reference twice is served from the cache and qualifies to the same names.
  spec.add_mcp_server_refs("kovra-ops");
  store_agent(spec);
  // Two references to one server give two tools of the same qualified name, and the build refuses
  // them where it could have dropped one.
  EXPECT_EQ(build_error(),
            "Duplicate MCP tool 'mcp_kovra_ops_get_agent' registered in namespace "
            "'default'");
  // Counts over both builds: the registry belongs to the fixture and lives on between them, so
  // three references to the server led to a single listing by the client.
  EXPECT_EQ(mcp_client_->listed().size(), 1u);
}

}  // namespace
}  // namespace kovra::worker
