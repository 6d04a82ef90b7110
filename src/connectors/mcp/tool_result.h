#pragma once

// The text that the model sees for the result of an MCP tool call.

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kovra::connectors::mcp {

// Results longer than this many bytes are cut at a character boundary and marked.
inline constexpr std::size_t kMaxToolResultBytes = 30000;
inline constexpr std::string_view kTruncationMarker =
    "\n\n...[CONTENT TRUNCATED DUE TO LENGTH LIMIT]";

// `content` (the result's content items, a JSON array) and its `structured_content` as text:
// each text item's text, each embedded resource in a <resource uri="..."> block, every other
// item as pretty JSON, each followed by a blank line; then the structured content in a fenced
// json block. When that gives no text, `fallback` as pretty JSON. The result's error flag is not
// an input: an error result reads like any other. Throws nlohmann::json::exception when a value
// cannot be written as JSON (text that is not UTF-8).
std::string format_tool_result(const nlohmann::json& content,
                               const std::optional<nlohmann::json>& structured_content,
                               const nlohmann::json& fallback);

// `text` cut to at most `limit` bytes at the last UTF-8 character boundary, with the marker
// appended, when it is longer than `limit`; otherwise unchanged.
std::string truncate_tool_result(std::string text, std::size_t limit = kMaxToolResultBytes);

}  // namespace kovra::connectors::mcp
