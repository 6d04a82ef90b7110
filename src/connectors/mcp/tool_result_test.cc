/*
 * Checks the formatted text of tool results against exact strings, then the length limit and the
 * failure on bytes that are not UTF-8. Most cases go through a local helper that supplies the
 * fallback; the exact-limit check calls the truncation directly.
 */
#include "connectors/mcp/tool_result.h"

#include <gtest/gtest.h>

#include "util/base64.h"
#include "util/text.h"

namespace kovra::connectors::mcp {
namespace {

using nlohmann::json;

// Passes the content as its own fallback, which is why an empty array without structured content
// is expected to give "[]".
std::string format(const json& content, std::optional<json> structured = std::nullopt) {
  return format_tool_result(content, structured, content);
}

TEST(FormatToolResult, RendersEachKindOfItem) {
  const struct {
    json content;
    std::optional<json> structured;
    std::string expected;
  } cases[] = {
      {json::array({{{"type", "text"}, {"text", "one"}}, {{"type", "text"}, {"text", "two"}}}),
       std::nullopt, "one\n\ntwo\n\n"},
      {json::array({{{"type", "text"}, {"text", "t"}}}), json{{"a", 1}},
       "t\n\n```json\n{\n  \"a\": 1\n}\n```\n\n"},
      {json::array(
           {{{"type", "resource"}, {"resource", {{"uri", "file:///a"}, {"text", "body"}}}}}),
       std::nullopt, "<resource uri=\"file:///a\">\nbody\n</resource>\n\n"},
      {json::array({{{"type", "resource"},
                     {"resource", {{"uri", "u"}, {"blob", util::base64::encode("héllo")}}}}}),
       std::nullopt, "<resource uri=\"u\">\nhéllo\n</resource>\n\n"},
      {json::array({{{"type", "resource"},
                     {"resource", {{"uri", "u"}, {"blob", util::base64::encode("\xFF\xFE")}}}}}),
       std::nullopt, "<resource uri=\"u\">\n//4=\n</resource>\n\n"},
      {json::array({{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}}}),
       std::nullopt,
       "{\n  \"data\": \"AAAA\",\n  \"mimeType\": \"image/png\",\n  \"type\": \"image\"\n}\n\n"},
      {json::array(), std::nullopt, "[]"},
      {json::array(), json{{"b", true}}, "```json\n{\n  \"b\": true\n}\n```\n\n"},
  };
  // The two blob rows differ in their bytes: "héllo" decodes to valid UTF-8 and is shown decoded,
  // while FF FE does not and stays as its base64 text, "//4=".
  for (const auto& row : cases) {
    EXPECT_EQ(format(row.content, row.structured), row.expected) << row.content.dump();
  }
}

TEST(FormatToolResult, CutsLongResultsAtACharacterBoundary) {
  // Each pass adds 5 bytes, so the loop ends at exactly 40000. Offset 30000 is a multiple of 5 and
  // starts an "é", so the cut needs no backing up here.
  std::string text;
  while (text.size() < 40000) text += "é€";  // two- and three-byte characters
  const std::string result = format(json::array({{{"type", "text"}, {"text", text}}}));
  ASSERT_TRUE(result.ends_with(kTruncationMarker));
  const std::string kept = result.substr(0, result.size() - kTruncationMarker.size());
  EXPECT_LE(kept.size(), kMaxToolResultBytes);
  // Backing out of a three-byte character gives up at most two bytes, so at least 29998 must
  // remain.
  EXPECT_GT(kept.size(), kMaxToolResultBytes - 3);
  EXPECT_TRUE(util::is_valid_utf8(kept));
  EXPECT_TRUE(text.starts_with(kept));

  // A text of exactly the limit must come back without the marker.
  const std::string exact(kMaxToolResultBytes, 'a');
  EXPECT_EQ(truncate_tool_result(exact), exact);
}

// An image item is written with `dump`, which throws on invalid UTF-8; a text item's string is
// appended without that check.
TEST(FormatToolResult, TextThatIsNotUtf8FailsToSerialise) {
  EXPECT_THROW(format(json::array({{{"type", "image"}, {"data", "\xFF"}}})), json::exception);
}

}  // namespace
}  // namespace kovra::connectors::mcp
