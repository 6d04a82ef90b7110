#include "llm/openai/stream_chunk.h"

#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "testing/openai_chunk_tree.h"
#include "util/json.h"

namespace kovra::llm::openai {
namespace {

using namespace std::string_literals;

// What a reader made of one text: its reading and items, or that it was too deep.
struct Outcome {
  std::optional<ChunkReading> reading;  // nullopt: JsonTooDeep
  std::deque<ChatStreamEvent> items;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

template <typename Read>
Outcome outcome_of(Read read, std::string_view text) {
  Outcome outcome;
  try {
    outcome.reading = read(text, outcome.items);
  } catch (const util::JsonTooDeep&) {
    outcome.items.clear();
  }
  return outcome;
}

std::string describe(const Outcome& outcome) {
  if (!outcome.reading) return "too deep";
  std::string text = *outcome.reading == ChunkReading::not_json ? "not JSON"
                     : *outcome.reading == ChunkReading::error  ? "error"
                                                                : "items";
  for (const ChatStreamEvent& item : outcome.items) {
    if (const auto* token = std::get_if<Token>(&item)) text += " Token{" + token->text + "}";
    if (const auto* reasoning = std::get_if<Reasoning>(&item)) {
      text += " Reasoning{" + reasoning->text + "}";
    }
    if (const auto* call = std::get_if<ToolCallDelta>(&item)) {
      text += " ToolCallDelta{" + std::to_string(call->index) + "," + call->id.value_or("-") + "," +
              call->name.value_or("-") + "," + call->arguments.value_or("-") + "}";
    }
    if (const auto* usage = std::get_if<Usage>(&item)) {
      text += " Usage{" + std::to_string(usage->usage.input_tokens) + "," +
              std::to_string(usage->usage.output_tokens) + "," +
              std::to_string(usage->usage.reasoning_tokens) + "," +
              std::to_string(usage->usage.total_tokens) + "}";
    }
  }
  return text;
}

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

struct Case {
  std::string text;
  std::string expected;  // describe() of the outcome; empty: only compared with the tree
};

// Each text is read by both readers, which must agree; where a row gives the outcome, both must
// give that.
const std::vector<Case>& cases() {
  static const std::vector<Case> rows = {
      // The members that carry items, and their variants.
      {R"({"choices":[{"index":0,"delta":{"content":"Hi"}}]})", "items Token{Hi}"},
      {R"({"choices":[{"delta":{"content":""}}]})", "items Token{}"},
      {R"({"choices":[{"delta":{"content":null}}]})", "items"},
      {R"({"choices":[{"delta":{"content":7}}]})", "items"},
      {R"({"choices":[{"delta":{"role":"assistant","content":"a","refusal":null}}],"id":"x"})",
       "items Token{a}"},
      {R"({"choices":[{"delta":{"reasoning":"r","reasoning_content":"c","content":"t"}}]})",
       "items Token{t} Reasoning{r}"},
      {R"({"choices":[{"delta":{"reasoning":1,"reasoning_content":"c"}}]})", "items Reasoning{c}"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","type":"function",)"
       R"("function":{"name":"look","arguments":"{\"q\":"}}]}}]})",
       R"(items ToolCallDelta{1,c1,look,{"q":})"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1}]}}]})", "items"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"c"}]}}]})",
       "items ToolCallDelta{0,c,-,-}"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":-0,"id":"c"},{"index":1.0,"id":"d"},)"
       R"({"index":"2","id":"e"},{"index":18446744073709551615,"id":"f"},)"
       R"({"index":18446744073709551616,"id":"g"},{"index":3e0,"id":"h"}]}}]})",
       "items ToolCallDelta{0,c,-,-} ToolCallDelta{0,d,-,-} ToolCallDelta{0,e,-,-} "
       "ToolCallDelta{18446744073709551615,f,-,-} ToolCallDelta{0,g,-,-} "
       "ToolCallDelta{0,h,-,-}"},
      {R"({"choices":[{"delta":{"tool_calls":[{"function":"f","id":1},7,null,)"
       R"({"function":{"name":2,"arguments":"{}"}},{"function":{"name":"n"},"id":"i"}]}}]})",
       "items ToolCallDelta{0,-,-,{}} ToolCallDelta{0,i,n,-}"},
      {R"({"choices":[{"delta":{"tool_calls":{"index":0,"id":"c"}}}]})", "items"},
      {R"({"choices":[],"usage":null})", "items Usage{0,0,0,0}"},
      {R"({"choices":[7,{"delta":{"content":"second"}}]})", "items"},
      {R"({"choices":[{"delta":"text"}]})", "items"},
      {R"({"choices":{"delta":{"content":"x"}}})", "items"},
      {R"({"choices":[{"delta":{"content":"x"}},{"delta":{"content":"y"}}]})", "items Token{x}"},
      // Usage in its forms.
      {R"({"usage":{"prompt_tokens":5,"completion_tokens":2}})", "items Usage{5,2,0,7}"},
      {R"({"usage":{"input_tokens":5,"output_tokens":2,"total_tokens":9}})",
       "items Usage{5,2,0,9}"},
      {R"({"usage":{"prompt_tokens":"5","input_tokens":4,"completion_tokens":-1,)"
       R"("output_tokens":3,"total_tokens":-1}})",
       "items Usage{0,0,0,0}"},
      {R"({"usage":{"reasoning_tokens":3,"thinking_tokens":4,)"
       R"("completion_tokens_details":{"reasoning_tokens":5}}})",
       "items Usage{0,0,3,0}"},
      {R"({"usage":{"thinking_tokens":null,"completion_tokens_details":{"reasoning_tokens":5}}})",
       "items Usage{0,0,0,0}"},
      {R"({"usage":{"completion_tokens_details":{"reasoning_tokens":5},"total_tokens":-0}})",
       "items Usage{0,0,5,0}"},
      {R"({"usage":{"completion_tokens_details":[5],"total_tokens":1.5,"prompt_tokens":1e2}})",
       "items Usage{0,0,0,0}"},
      {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1}})",
       "items Usage{18446744073709551615,1,0,18446744073709551615}"},
      {R"({"usage":[1,2]})", "items Usage{0,0,0,0}"},
      {R"({"choices":[{"delta":{"content":"end"}}],"usage":{"prompt_tokens":1}})",
       "items Token{end} Usage{1,0,0,1}"},
      // Error chunks.
      {R"({"error":{"message":"overloaded"}})", "error"},
      {R"({"error":"x","choices":[{"delta":{"content":"a"}}]})", "error"},
      {R"({"error":null,"choices":[{"delta":{"content":"a"}}]})", "items Token{a}"},
      {R"({"error":false})", "error"},
      {R"({"error":1,"error":null})", "items"},
      {R"({"error":null,"error":[]})", "error"},
      // Duplicate members: the last counts, wholly.
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"reasoning":"b"}}]})",
       "items Reasoning{b}"},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":7})", "items"},
      {R"({"choices":[{"delta":{"content":"a"},"delta":{"reasoning":"b"}}]})",
       "items Reasoning{b}"},
      {R"({"choices":[{"delta":{"content":"a","content":5}}]})", "items"},
      {R"({"choices":[{"delta":{"content":5,"content":"b"}}]})", "items Token{b}"},
      {R"({"choices":[{"delta":{"tool_calls":[{"id":"a"}],"tool_calls":[]}}]})", "items"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":2,"index":"x","id":"a"}]}}]})",
       "items ToolCallDelta{0,a,-,-}"},
      {R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"n"},"function":)"
       R"({"arguments":"x"}}]}}]})",
       "items ToolCallDelta{0,-,-,x}"},
      {R"({"usage":{"prompt_tokens":1},"usage":{"completion_tokens":2}})", "items Usage{0,2,0,2}"},
      {R"({"usage":{"completion_tokens_details":{"reasoning_tokens":5},)"
       R"("completion_tokens_details":{}}})",
       "items Usage{0,0,0,0}"},
      // Any other JSON value is a chunk without items.
      {"[]", "items"},
      {"null", "items"},
      {R"("text")", "items"},
      {"-12.5e-3", "items"},
      {R"({"choices":[{"delta":{"content":"a"}}]})"
       " \t\r\n",
       "items Token{a}"},
      {"\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"bom\"}}]}", "items Token{bom}"},
      // Escapes and UTF-8.
      {R"({"choices":[{"delta":{"content":"\u00e9\ud83d\ude00 \"\\\/\b\f\n\r\t"}}]})",
       "items Token{\xC3\xA9\xF0\x9F\x98\x80 \"\\/\b\f\n\r\t}"},
      {R"({"choices":[{"delta":{"content":"nul\u0000x"}}]})", "items Token{nul\0x}"s},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"}}]}",
       "items Token{\xE2\x82\xAC \xF0\x9F\x98\x80 \x7F}"},
      {R"({"choices":[{"\u0064elta":{"con\u0074ent":"escaped keys"}}]})",
       "items Token{escaped keys}"},
      {R"({"choices":[{"delta":{"content":"\ud83d"}}]})", "not JSON"},
      {R"({"choices":[{"delta":{"content":"\ud83dx"}}]})", "not JSON"},
      {R"({"choices":[{"delta":{"content":"\ud83d\u0041"}}]})", "not JSON"},
      {R"({"choices":[{"delta":{"content":"\ude00"}}]})", "not JSON"},
      {R"({"choices":[{"delta":{"content":"\u12"}}]})", "not JSON"},
      {R"({"choices":[{"delta":{"content":"\u12g4"}}]})", "not JSON"},
      {R"({"choices":[{"delta":{"content":"\x41"}}]})", "not JSON"},
      {"{\"a\":\"\x01\"}", "not JSON"},
      {"{\"a\":\"\xC0\x80\"}", "not JSON"},
      {"{\"a\":\"\xC2\"}", "not JSON"},
      {"{\"a\":\"\xE0\x9F\x80\"}", "not JSON"},
      {"{\"a\":\"\xED\xA0\x80\"}", "not JSON"},
      {"{\"a\":\"\xF0\x8F\x80\x80\"}", "not JSON"},
      {"{\"a\":\"\xF4\x90\x80\x80\"}", "not JSON"},
      {"{\"a\":\"\xF5\x80\x80\x80\"}", "not JSON"},
      {"{\"a\":\"\xE2\x82\"}", "not JSON"},
      {"{\"a\":\"\x80\"}", "not JSON"},
      {"{\"\xFF\":1}", "not JSON"},
      {"\xEF\xBB{}", "not JSON"},
      {" \xEF\xBB\xBF{}", "not JSON"},
      {"{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\0 ] x"s, "items Token{a}"},
      {"\0{}"s, "not JSON"},
      {"{\"a\":\0}"s, "not JSON"},
      // Numbers: the grammar, and values that do not stay finite.
      {R"({"a":1e400})", "not JSON"},
      {R"({"a":-1e400})", "not JSON"},
      {R"({"a":1e-400,"usage":{}})", "items Usage{0,0,0,0}"},
      {"{\"a\":" + std::string(400, '9') + "}", "not JSON"},
      {"{\"usage\":{\"prompt_tokens\":" + std::string(300, '9') + "}}", "items Usage{0,0,0,0}"},
      {R"({"a":-9223372036854775808,"b":-9223372036854775809,"usage":{"total_tokens":0}})",
       "items Usage{0,0,0,0}"},
      {R"({"a":01})", "not JSON"},
      {R"({"a":1.})", "not JSON"},
      {R"({"a":.5})", "not JSON"},
      {R"({"a":-})", "not JSON"},
      {R"({"a":1e})", "not JSON"},
      {R"({"a":1e+})", "not JSON"},
      {R"({"a":+1})", "not JSON"},
      {R"({"a":0x10})", "not JSON"},
      {R"({"a":1E+2,"b":0.0e-0})", "items"},
      // Text that is not JSON.
      {"", "not JSON"},
      {"  ", "not JSON"},
      {"{", "not JSON"},
      {R"({"choices":[})", "not JSON"},
      {R"({"choices":[{"delta":{"content":"a"}}],})", "not JSON"},
      {R"({"a":[1,]})", "not JSON"},
      {R"({"a":[,1]})", "not JSON"},
      {R"({} x)", "not JSON"},
      {R"({}})", "not JSON"},
      {R"({} {})", "not JSON"},
      {R"({'a':1})", "not JSON"},
      {R"({a:1})", "not JSON"},
      {R"({"a" 1})", "not JSON"},
      {R"({"a":1 "b":2})", "not JSON"},
      {R"({"a":tru})", "not JSON"},
      {R"({"a":nul})", "not JSON"},
      {R"({"a":True})", "not JSON"},
      {R"({"a":/* c */1})", "not JSON"},
      {R"({"error":nul})", "not JSON"},
      {R"({"choices":[{"delta":{"content":"open)", "not JSON"},
      {R"({"choices":[{"delta":{"content":"a"}}]]})", "not JSON"},
      {R"([{"a":1]})", "not JSON"},
      // The depth bound, on the read members and on passed-over ones.
      {"{\"a\":" + nested(util::kDefaultJsonMaxDepth - 1) + "}", "items"},
      {"{\"a\":" + nested(util::kDefaultJsonMaxDepth) + "}", "too deep"},
      {nested(util::kDefaultJsonMaxDepth), "items"},
      {nested(util::kDefaultJsonMaxDepth + 1), "too deep"},
      {"{\"usage\":{\"completion_tokens_details\":{\"x\":" +
           nested(util::kDefaultJsonMaxDepth - 3) + "}}}",
       "items Usage{0,0,0,0}"},
      {"{\"usage\":{\"completion_tokens_details\":{\"x\":" +
           nested(util::kDefaultJsonMaxDepth - 2) + "}}}",
       "too deep"},
      {"{\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":" +
           nested(util::kDefaultJsonMaxDepth) + "}}]}}]}",
       "too deep"},
      {"{\"a\":1,," + nested(util::kDefaultJsonMaxDepth + 1) + "}", "not JSON"},
      {"{\"a\":" + nested(util::kDefaultJsonMaxDepth + 1) + ",,}", "too deep"},
      {"{\"a\":" + std::string(util::kDefaultJsonMaxDepth, '['), "too deep"},
      {"{\"a\":" + std::string(util::kDefaultJsonMaxDepth - 1, '['), "not JSON"},
      {"{\"a\":[{\"b\":[{\"c\":[1,{\"d\":{}}]}]}],\"choices\":[{\"delta\":{\"content\":\"z\"}}]}",
       "items Token{z}"},
  };
  return rows;
}

TEST(StreamChunkTest, ReadsEveryTextAsTheJsonTreeDoes) {
  for (const Case& row : cases()) {
    const Outcome in_place = outcome_of(read_stream_chunk, row.text);
    const Outcome tree = outcome_of(testing::read_stream_chunk_as_tree, row.text);
    EXPECT_EQ(describe(in_place), describe(tree)) << row.text;
    EXPECT_TRUE(in_place == tree) << row.text;
    if (!row.expected.empty()) EXPECT_EQ(describe(in_place), row.expected) << row.text;
  }
}

// The bound is the process's setting, not a constant of the reader.
TEST(StreamChunkTest, FollowsTheDepthSetting) {
  util::set_json_max_depth(3);
  const Outcome shallow = outcome_of(read_stream_chunk, R"({"choices":[{"delta":{}}]})");
  const Outcome deeper = outcome_of(read_stream_chunk, R"({"a":[[1]]})");
  util::set_json_max_depth(util::kDefaultJsonMaxDepth);
  EXPECT_EQ(describe(shallow), "too deep");
  EXPECT_EQ(describe(deeper), "items");
}

}  // namespace
}  // namespace kovra::llm::openai
