/*
 * Turns the events of an assistant's reply into two line-based text streams, and gRPC statuses
 * into JSON error answers. `DataStreamTranslator` keeps state for one reply: the caller feeds it
 * each event through `translate`, writes the returned lines, and calls `finish` for the closing
 * lines when the step says so. It remembers the open message id, whether text was sent and the
 * token sums. `ui_stream_step` keeps no state and gives at most one line per event. Both streams
 * build tool members with the same helpers, so a tool call has the same content in each.
 */
#include "gateway/chat/data_stream.h"

#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "schema/vocabulary.h"
#include "util/json.h"
#include "util/text.h"
#include "util/uuid.h"

namespace kovra::gateway::chat {
namespace {

using nlohmann::json;
using records::SessionMessagePart;

// nlohmann::json keeps object members in a std::map of std::string: byte order of the names,
// which is the order both streams promise.
std::string compact(const json& value) {
  // An indent of -1 puts the value on one line, and newlines inside strings are escaped, so a
  // newline can end the record. The `replace` handler swaps invalid UTF-8 for U+FFFD, where the
  // default handler would throw in the middle of a stream.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A stored payload as JSON, or {} when it does not parse.
json payload_or_empty(const std::string& payload) {
  json parsed = util::parse_json_or_discarded(payload, util::WhenTooDeep::discard);
  if (parsed.is_discarded()) return json::object();
  // Valid JSON is returned whatever its type, so a payload of 7 stays 7.
  return parsed;
}

// The tool-call members both streams write: the step's id and input, or a fresh id and {}.
json tool_call_value(const SessionMessagePart& part) {
  std::optional<ToolStepPayload> step = extract_tool_part_payload(part);
  json value = json::object();
  value["toolName"] = part.name().empty() ? "tool" : part.name();
  if (step) {
    value["toolCallId"] = std::move(step->tool_call_id);
    value["args"] = std::move(step->input);
  } else {
    value["toolCallId"] = "tool-" + util::new_uuid_v7();
    value["args"] = json::object();
  }
  return value;
}

// A counter of a stored usage payload: 0 unless it is a non-negative integer.
std::uint64_t usage_counter(const json& usage, const char* name) {
  const auto found = usage.find(name);
  // The parser stores non-negative integers as unsigned, so -1, 1.5 and "7" all count as 0.
  return found != usage.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

// a + b, held at the largest value instead of wrapping.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // Compares with max - b, which cannot wrap, whereas a + b could. With a = max - 1 and b = 2, a
  // exceeds max - 2 and the result is max.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::optional<json> tool_result_value(const SessionMessagePart& part) {
  std::optional<ToolStepPayload> step = extract_tool_part_payload(part);
  // A result without an id is dropped. A made-up id, as used for calls, would match no call the
  // client has seen.
  if (!step) return std::nullopt;
  json value = json::object();
  value["result"] = std::move(step->output);
  value["toolCallId"] = std::move(step->tool_call_id);
  return value;
}

}  // namespace

// One record is the code, a colon, compact JSON and a newline: code 0 with the text Hel gives
// 0:"Hel".
std::string data_stream_line(std::string_view code, const json& value) {
  std::string line(code);
  line += ':';
  line += compact(value);
  line += '\n';
  return line;
}

HttpAnswer response_with_status(unsigned status, std::string_view message) {
  json body = json::object();
  body["error"] = std::string(message);
  HttpAnswer answer;
  answer.status = status;
  answer.headers.add("content-type", "application/json");
  answer.body = compact(body);
  return answer;
}

unsigned http_status_of(grpc::Code code) noexcept {
  switch (code) {
    case grpc::Code::invalid_argument:
      return 400;
    case grpc::Code::not_found:
      return 404;
    case grpc::Code::permission_denied:
      return 403;
    // A busy session is reported as 409, a conflict with the turn in progress. Codes not listed
    // here become 500.
    case grpc::Code::resource_exhausted:
      return 409;
    case grpc::Code::unauthenticated:
      return 401;
    default:
      return 500;
  }
}

HttpAnswer status_response(const grpc::CallStatus& status) {
  return response_with_status(http_status_of(status.code), status.message);
}

std::optional<ToolStepPayload> extract_tool_part_payload(const SessionMessagePart& part) {
  json payload = util::parse_json_or_discarded(part.payload_json(), util::WhenTooDeep::discard);
  if (payload.is_discarded() || !payload.is_object()) return std::nullopt;
  const auto id = payload.find("tool_call_id");
  // Without a non-empty string id the payload is not taken as a tool step, and each caller chooses
  // its own fallback.
  if (id == payload.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  ToolStepPayload step;
  step.tool_call_id = id->get<std::string>();
  step.tool_name = part.name().empty() ? "tool" : part.name();
  const auto input = payload.find("input");
  step.input = input != payload.end() ? std::move(*input) : json::object();
  const auto output = payload.find("output");
  // Without an `output` member the part's content is used as a JSON string, so content that looks
  // like an object is still sent as text.
  step.output = output != payload.end() ? std::move(*output) : json(part.content());
  return step;
}

std::optional<std::string> latest_assistant_message_text(const SessionResponse& session) {
  // Goes from the newest message back. An assistant message whose text parts are blank when joined
  // is passed over in favour of an older one.
  for (int i = session.messages_size() - 1; i >= 0; --i) {
    const records::SessionMessage& message = session.messages(i);
    if (message.role() != schema::kRoleAssistant) continue;
    std::string text;
    for (const SessionMessagePart& part : message.parts()) {
      if (part.part_type() == schema::kTextPart) text += part.content();
    }
    if (!util::is_blank(text)) return text;
  }
  return std::nullopt;
}

void DataStreamTranslator::open_step(std::string id, std::vector<std::string>& lines) {
  json value = json::object();
  value["messageId"] = id;
  // Moved only after the id has been copied into the line. `translate` compares later ids with
  // this field to notice a new message.
  message_id_ = std::move(id);
  lines.push_back(data_stream_line("f", value));
}

// Usage payloads are the worker's JSON of one model call's counts; a turn with tool calls reports
// one per call, so the reply's usage is their sum.
void DataStreamTranslator::count_usage(const json& usage) {
  // Anything but an object leaves `usage_counted_` unset, so `finish` writes no usage. An object
  // without counters still sets it and reports zeros.
  if (!usage.is_object()) return;
  usage_counted_ = true;
  prompt_tokens_ = add_saturating(prompt_tokens_, usage_counter(usage, "input_tokens"));
  completion_tokens_ = add_saturating(completion_tokens_, usage_counter(usage, "output_tokens"));
}

DataStreamTranslator::Step DataStreamTranslator::translate(
    const events::SessionMessagePartEvent& event) {
  Step step;
  const std::string& id = event.message_id();
  // The first event other than done opens a step, with a fresh id if it has none. A done event
  // without an id opens nothing here, so that `finish` can use the stored message's id. Later on,
  // an empty id keeps the current step and a different one opens another.
  if (!step_started_ && event.kind() != schema::kReplyDone) {
    step_started_ = true;
    open_step(id.empty() ? util::new_uuid_v7() : id, step.lines);
  } else if (!id.empty() && id != message_id_) {
    open_step(id, step.lines);
  }

  if (event.kind() == schema::kReplyDone) {
    step.next = Next::finish;
    return step;
  }
  const SessionMessagePart& part = event.part();
  if (event.kind() == schema::kReplyError) {
    const std::string message =
        event.has_part() && !part.content().empty() ? part.content() : std::string(kStreamError);
    // If no text was sent, the message also goes out as text. `Next::end` then closes the stream
    // without the lines from `finish`.
    if (!text_seen_) step.lines.push_back(data_stream_line("0", message));
    step.lines.push_back(data_stream_line("3", message));
    step.next = Next::end;
    return step;
  }
  if (!event.has_part()) return step;
  switch (part.part_type()) {
    case schema::kTextPart:
      if (!part.content().empty()) {
        // Set only for non-empty text, so a reply made of empty text parts is still read back in
        // `finish`.
        text_seen_ = true;
        step.lines.push_back(data_stream_line("0", part.content()));
      }
      break;
    case schema::kReasoningPart:
      if (!part.content().empty()) step.lines.push_back(data_stream_line("g", part.content()));
      break;
    case schema::kToolCallPart:
      step.lines.push_back(data_stream_line("9", tool_call_value(part)));
      break;
    case schema::kToolResultPart:
      if (std::optional<json> value = tool_result_value(part)) {
        step.lines.push_back(data_stream_line("a", *value));
      }
      break;
    case schema::kUsagePart: {
      const json usage =
          util::parse_json_or_discarded(part.payload_json(), util::WhenTooDeep::discard);
      // An unreadable payload is shown as {} and left out of the sums.
      if (usage.is_discarded()) {
        step.lines.push_back(data_stream_line("h", json::object()));
        break;
      }
      count_usage(usage);
      step.lines.push_back(data_stream_line("h", usage));
      break;
    }
    default:
      break;
  }
  return step;
}

std::vector<std::string> DataStreamTranslator::finish(
    const std::optional<SessionResponse>& read_back) {
  std::vector<std::string> lines;
  // The stored session matters only if no text was streamed; otherwise its text would be sent
  // twice.
  if (!text_seen_ && read_back) {
    if (std::optional<std::string> text = latest_assistant_message_text(*read_back)) {
      if (!step_started_) {
        std::optional<std::string> id;
        for (const records::SessionMessage& message : read_back->messages()) {
          // Overwritten at each match, so the last assistant message gives the id.
          if (message.role() == schema::kRoleAssistant) id = message.id();
        }
        step_started_ = true;
        open_step(id.value_or(util::new_uuid_v7()), lines);
      }
      text_seen_ = true;
      lines.push_back(data_stream_line("0", *text));
    }
  }
  json finish_step = {{"finishReason", "stop"}, {"isContinued", false}};
  json finish_message = {{"finishReason", "stop"}};
  if (usage_counted_) {
    const json usage = {{"completionTokens", completion_tokens_}, {"promptTokens", prompt_tokens_}};
    finish_step["usage"] = usage;
    finish_message["usage"] = usage;
  }
  // The step is closed before the message, and both lines carry the same usage sums.
  lines.push_back(data_stream_line("e", finish_step));
  lines.push_back(data_stream_line("d", finish_message));
  return lines;
}

std::string ui_stream_line(std::string_view type, const json& value) {
  json line = json::object();
  line["type"] = std::string(type);
  line["value"] = value;
  return compact(line) + "\n";
}

UiStreamStep ui_stream_step(const events::SessionMessagePartEvent& event) {
  UiStreamStep step;
  const SessionMessagePart& part = event.part();
  if (event.kind() == schema::kReplyError) {
    const std::string message =
        event.has_part() && !part.content().empty() ? part.content() : std::string(kStreamError);
    // The error line also ends the stream; a done event ends it without a line.
    step.line = ui_stream_line("error", message);
    step.ends = true;
    return step;
  }
  if (event.kind() == schema::kReplyDone) {
    step.ends = true;
    return step;
  }
  switch (part.part_type()) {
    case schema::kTextPart:
      if (!part.content().empty()) step.line = ui_stream_line("text", part.content());
      break;
    case schema::kReasoningPart:
      if (!part.content().empty()) step.line = ui_stream_line("reasoning", part.content());
      break;
    case schema::kToolCallPart:
      step.line = ui_stream_line("tool_call", tool_call_value(part));
      break;
    case schema::kToolResultPart:
      if (std::optional<json> value = tool_result_value(part)) {
        step.line = ui_stream_line("tool_result", *value);
      }
      break;
    case schema::kUsagePart:
      // Passes on one model call's counts as they are; unlike the translator, this stream adds
      // nothing up.
      step.line = ui_stream_line("usage", payload_or_empty(part.payload_json()));
      break;
    default:
      break;
  }
  return step;
}

}  // namespace kovra::gateway::chat
