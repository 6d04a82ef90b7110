/*
 * Turns a chat conversation into the JSON body of a chat-completions call, decides whether a
 * refused call may be tried again in a reduced form, and reads token usage from the reply.
 * serialize_request does the costly part once; build_payload then joins that text with the model,
 * thinking settings and switches, so another attempt needs only different switches. Its result
 * holds pointers into the SerializedRequest only while it runs. The retry predicates only inspect
 * the error text and the request, leaving the sending to their caller.
 */
#include "llm/openai/request.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "llm/usage_json.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kovra::llm::openai {
namespace {

using nlohmann::json;

// Compact text; a string that is not valid UTF-8 is written with U+FFFD in place of its bad
// bytes rather than failing the request.
std::string compact(const json& value) {
  // Indent -1 keeps the dump on one line, and ensure_ascii false leaves non-ASCII characters
  // unescaped. The default strict handler would throw on invalid UTF-8. Keys come out sorted
  // because nlohmann::json keeps its objects in an ordered map.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The size of the JSON array of `items` (each a JSON text), and the array written at the end of
// `out`.
std::size_t joined_array_size(const std::vector<std::string>& items) {
  // Two brackets plus one comma per item, which is one comma more than a non-empty array needs:
  // items of 3 and 4 bytes give 11 for the 10 bytes written.
  std::size_t size = 2 + items.size();
  for (const std::string& item : items) size += item.size();
  return size;
}

void append_joined_array(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(items[i]);
  }
  out.push_back(']');
}

json tool_json(const Tool& tool) {
  // nlohmann reads a braced list whose elements are all pairs starting with a string as an object,
  // so this is an object and not nested arrays. A tool without parameters gets "parameters":null.
  return {{"type", "function"},
          {"function",
           {{"name", tool.name},
            {"description", tool.description},
            {"parameters", tool.parameters ? *tool.parameters : json()}}}};
}

// The member of the first of `keys` that `object` has, or nullptr.
const json* first_present(const json& object, std::initializer_list<const char*> keys) {
  // The order of `keys` is the priority. A key that is present with a null value still wins over
  // the later ones.
  for (const char* key : keys) {
    const auto found = object.find(key);
    if (found != object.end()) return &*found;
  }
  return nullptr;
}

// About the size of message_json_text(message): its texts and their members' names.
std::size_t message_json_size(const ChatMessage& message) {
  // Only a reservation hint: the 32 covers the 24 bytes of fixed punctuation and names, but
  // escaping can make the text longer, in which case the string simply grows.
  std::size_t size = message.content.size() + message.role.size() + 32;
  if (message.tool_call_id) size += message.tool_call_id->size() + 20;
  if (message.tool_calls) {
    for (const ToolCall& call : *message.tool_calls) {
      size += call.id.size() + call.name.size() + call.arguments.size() + 80;
    }
  }
  return size;
}

// message_json_text(message) written at the end of `out`.
void append_message_json(std::string& out, const ChatMessage& message) {
  // The members in ascending key order, as the compact dump of the message's JSON tree writes them,
  // without building the tree: a request repeats the whole history at every model call.
  out.append(R"({"content":)");
  util::append_json_string(out, message.content);
  out.append(R"(,"role":)");
  util::append_json_string(out, message.role);
  if (message.tool_call_id) {
    out.append(R"(,"tool_call_id":)");
    util::append_json_string(out, *message.tool_call_id);
  }
  if (message.tool_calls) {
    out.append(R"(,"tool_calls":[)");
    for (std::size_t i = 0; i < message.tool_calls->size(); ++i) {
      const ToolCall& call = (*message.tool_calls)[i];
      if (i > 0) out.push_back(',');
      // Nothing sorts these members afterwards, so a new one must be placed by hand: "function"
      // before "id" before "type", and inside it "arguments" before "name".
      out.append(R"({"function":{"arguments":)");
      // Arguments are written as a JSON string, not as a nested object, so {"a":1} goes out as
      // "{\"a\":1}".
      util::append_json_string(out, call.arguments);
      out.append(R"(,"name":)");
      util::append_json_string(out, call.name);
      out.append(R"(},"id":)");
      util::append_json_string(out, call.id);
      out.append(R"(,"type":"function"})");
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace

std::string message_json_text(const ChatMessage& message) {
  std::string out;
  out.reserve(message_json_size(message));
  append_message_json(out, message);
  return out;
}

SerializedRequest serialize_request(const ChatRequest& request) {
  SerializedRequest out;
  std::size_t size = 2 + request.messages.size();
  for (const ChatMessage& message : request.messages) size += message_json_size(message);
  // The member starts as "[]", which would otherwise stay in front of the array built here.
  out.messages.clear();
  out.messages.reserve(size);
  out.messages.push_back('[');
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i > 0) out.messages.push_back(',');
    // Taken after the comma, so separators and brackets are not counted: messages of 40 and 60
    // bytes give 100 message_chars although the array is 103 bytes long.
    const std::size_t began = out.messages.size();
    append_message_json(out.messages, request.messages[i]);
    out.message_chars += out.messages.size() - began;
  }
  out.messages.push_back(']');
  out.tools.reserve(request.tools.size());
  for (const Tool& tool : request.tools) {
    out.tools.push_back(compact(tool_json(tool)));
    // The name and description count as raw bytes, before escaping, while the parameters count as
    // compact JSON; missing parameters add the 4 bytes of "null".
    out.tool_schema_chars += tool.name.size() + tool.description.size() +
                             compact(tool.parameters ? *tool.parameters : json()).size();
  }
  return out;
}

std::string build_payload(std::string_view model, const SerializedRequest& serialized,
                          const std::optional<manifests::ThinkingConfig>& thinking,
                          const PayloadSwitches& switches) {
  // A member's value is its text, the serialized text it names, or the array of `items` when it
  // has them: the messages are most of a request, and are copied once, into the payload.
  struct Member {
    std::string_view name;
    std::string value;
    const std::string* serialized = nullptr;
    const std::vector<std::string>* items = nullptr;
  };
  std::vector<Member> members;
  members.push_back({"model", compact(json(model))});
  members.push_back({"messages", {}, &serialized.messages});
  if (switches.stream) {
    members.push_back({"stream", "true"});
    if (switches.include_stream_options) {
      members.push_back({"stream_options", R"({"include_usage":true})"});
    }
  }
  // "tool_choice" goes only with a non-empty "tools", so a request without tools carries neither.
  if (switches.include_tools && !serialized.tools.empty()) {
    members.push_back({"tools", {}, nullptr, &serialized.tools});
    members.push_back({"tool_choice", R"("auto")"});
  }
  if (thinking && thinking->enabled()) {
    // Trimming only decides whether the effort is blank; the text sent keeps any surrounding
    // spaces.
    if (!util::trim(util::lossy_utf8(thinking->effort())).empty()) {
      members.push_back({"reasoning_effort", compact(json(thinking->effort()))});
    }
    // Computed in 32 bits, saturating, as the service's field is.
    std::uint32_t max_tokens = 5120;
    if (thinking->has_budget_tokens()) {
      // A budget of 1024 gives 5120, the same as no budget. A budget of 4294963200 would wrap to 0
      // when 4096 is added, so from there on the result stays at 4294967295.
      const std::uint32_t budget = thinking->budget_tokens();
      max_tokens = budget > std::numeric_limits<std::uint32_t>::max() - 4096
                       ? std::numeric_limits<std::uint32_t>::max()
                       : budget + 4096;
    }
    members.push_back({"max_completion_tokens", std::to_string(max_tokens)});
  }
  // Members may be added above in any order, since this sort sets the order of the output:
  // "messages" ends up before "model", and "tool_choice" before "tools" because '_' is less than
  // 's'.
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.name < b.name; });
  std::size_t size = 2;
  for (const Member& member : members) {
    // The 4 stands for two quotes, the colon and a comma.
    size += member.name.size() + 4 + member.value.size();
    if (member.serialized != nullptr) size += member.serialized->size();
    if (member.items != nullptr) size += joined_array_size(*member.items);
  }
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    out.append(members[i].name);
    out.append("\":");
    if (members[i].serialized != nullptr) {
      out.append(*members[i].serialized);
    } else if (members[i].items != nullptr) {
      append_joined_array(out, *members[i].items);
    } else {
      out.append(members[i].value);
    }
  }
  out.push_back('}');
  return out;
}

bool supports_stream_options_retry(bool stream, std::string_view error_text) {
  if (!stream) return false;
  // The hints are lower case, so "Unknown Parameter" matches only after this step.
  const std::string lower = util::ascii_lower(error_text);
  constexpr std::array<std::string_view, 5> kHints = {
      "stream_options", "include_usage", "unknown field", "unknown parameter", "unexpected field"};
  return std::any_of(kHints.begin(), kHints.end(),
                     [&](std::string_view hint) { return lower.find(hint) != std::string::npos; });
}

bool supports_tool_retry_without_tools(bool include_tools, std::string_view base_url,
                                       const std::vector<ChatMessage>& messages,
                                       std::string_view error_text) {
  // Both searches are case-sensitive, unlike the stream options check.
  if (!include_tools || base_url.find(kNovitaHost) == std::string_view::npos ||
      error_text.find("internal_server_error") == std::string_view::npos) {
    return false;
  }
  return std::any_of(messages.begin(), messages.end(), [](const ChatMessage& message) {
    // An empty tool_calls list does not make this a tool conversation, even though it is
    // serialized.
    return message.role == "tool" || (message.tool_calls && !message.tool_calls->empty());
  });
}

std::string truncate_for_log(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t chars = 0; chars < max_chars; ++chars) {
    // Reached only when the text has fewer than max_chars characters. Otherwise `at` ends on a
    // character boundary: "héllo" cut to 2 characters keeps 3 bytes, as é takes two.
    if (at >= text.size()) return std::string(text);
    at += util::utf8_sequence_length(text, at);
  }
  return std::string(text.substr(0, at));
}

std::optional<ChatUsage> extract_usage(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find("usage");
  if (found == object.end()) return std::nullopt;
  ChatUsage usage;
  const json& member = *found;
  // A "usage" that is present but not an object, such as null, yields default counters rather than
  // nullopt.
  if (!member.is_object()) return usage;
  if (const json* value = first_present(member, {"prompt_tokens", "input_tokens"})) {
    usage.input_tokens = usage_counter(*value);
  }
  if (const json* value = first_present(member, {"completion_tokens", "output_tokens"})) {
    usage.output_tokens = usage_counter(*value);
  }
  // A top-level count takes precedence, even when it is zero; the nested details are consulted
  // only if neither name is present.
  if (const json* value = first_present(member, {"reasoning_tokens", "thinking_tokens"})) {
    usage.reasoning_tokens = usage_counter(*value);
  } else if (const auto details = member.find("completion_tokens_details");
             details != member.end() && details->is_object()) {
    if (const auto nested = details->find("reasoning_tokens"); nested != details->end()) {
      usage.reasoning_tokens = usage_counter(*nested);
    }
  }
  const auto total = member.find("total_tokens");
  // The reported total is preferred as it stands, even if it differs from input plus output; the
  // sum is used when it is absent or not a valid counter.
  usage.total_tokens = total != member.end() && is_usage_counter(*total)
                           ? usage_counter(*total)
                           : add_counters(usage.input_tokens, usage.output_tokens);
  return usage;
}

std::string chat_completions_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

}  // namespace kovra::llm::openai
