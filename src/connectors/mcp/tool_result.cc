/*
 * Turns an MCP tool call's result into one string. Items are appended to a single buffer in order,
 * then the structured content; the fallback is used only if the buffer is still empty, and
 * truncation comes last, so it applies to the fallback too.
 */
#include "connectors/mcp/tool_result.h"

#include "util/base64.h"
#include "util/text.h"

namespace kovra::connectors::mcp {
namespace {

using nlohmann::json;

// The pointer refers into `object` and is valid only while that value lives unchanged. Null covers
// a non-object, a missing key and a non-string value alike.
const std::string* string_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The text of an embedded resource: its text, or its blob decoded when that gives UTF-8 text,
// else the blob as written.
std::string resource_text(const json& resource) {
  if (const std::string* text = string_member(resource, "text")) return *text;
  if (const std::string* blob = string_member(resource, "blob")) {
    if (auto decoded = util::base64::decode(*blob); decoded && util::is_valid_utf8(*decoded)) {
      return std::move(*decoded);
    }
    return *blob;
  }
  return {};
}

void append_item(std::string& out, const json& item) {
  const std::string* type = string_member(item, "type");
  if (type && *type == "text") {
    if (const std::string* text = string_member(item, "text")) {
      out += *text;
      out += "\n\n";
      return;
    }
  }
  if (type && *type == "resource" && item.contains("resource") && item["resource"].is_object()) {
    const json& resource = item["resource"];
    const std::string* uri = string_member(resource, "uri");
    out += "<resource uri=\"";
    out += uri ? *uri : std::string();
    out += "\">\n";
    out += resource_text(resource);
    out += "\n</resource>\n\n";
    return;
  }
  // Also reached by a text item without string text, or a resource item whose resource is not an
  // object.
  out += item.dump(2);
  out += "\n\n";
}

}  // namespace

std::string format_tool_result(const json& content, const std::optional<json>& structured_content,
                               const json& fallback) {
  std::string out;
  if (content.is_array()) {
    for (const json& item : content) append_item(out, item);
  }
  if (structured_content) {
    out += "```json\n";
    out += structured_content->dump(2);
    out += "\n```\n\n";
  }
  // An item with empty text still adds its blank line, so it keeps the fallback out.
  if (out.empty()) out = fallback.dump(2);
  return truncate_tool_result(std::move(out));
}

std::string truncate_tool_result(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // `text[cut]` is the first byte dropped; while it is a continuation byte, the cut would split a
  // character. With limit 4, "é€" (2 + 3 bytes) backs up to 2 and keeps "é".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += kTruncationMarker;
  return text;
}

}  // namespace kovra::connectors::mcp
