#pragma once

// The lines of the chat API's reply streams and its JSON error answers.
//
// POST answers in the AI SDK data-stream protocol, version 1: each line is a one-character code,
// ":", one compact JSON value and "\n" ("0:\"Hello\"\n"). GET writes one JSON object per line,
// {"type": ..., "value": ...}. Every JSON object written here has its members in ascending byte
// order of their names, at every level, values taken from stored payloads included.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/grpc/status.h"
#include "gateway/http/fields.h"
#include "kovra/events/events.pb.h"
#include "kovra/gateway/sessions_and_channels.pb.h"
#include "kovra/records/records.pb.h"

namespace kovra::gateway::chat {

// The header every reply stream carries, and the content type of the streamed bodies.
inline constexpr std::string_view kDataStreamHeader = "x-vercel-ai-data-stream";
inline constexpr std::string_view kDataStreamVersion = "v1";
inline constexpr std::string_view kStreamContentType = "text/plain; charset=utf-8";

// What the POST stream writes when a failure event carries no text of its own.
inline constexpr std::string_view kStreamError = "Stream error";

// A whole (not streamed) HTTP answer.
struct HttpAnswer {
  unsigned status = 200;
  http::Fields headers;
  std::string body;
};

// The line `code`:`value`"\n", the value as compact JSON (UTF-8 as it is; bytes that are not
// valid UTF-8 are replaced by U+FFFD rather than fail).
std::string data_stream_line(std::string_view code, const nlohmann::json& value);

// `status` with "content-type: application/json" and the body {"error": message}.
HttpAnswer response_with_status(unsigned status, std::string_view message);

// The HTTP code of a gRPC status: INVALID_ARGUMENT 400, NOT_FOUND 404, PERMISSION_DENIED 403,
// RESOURCE_EXHAUSTED 409, UNAUTHENTICATED 401, every other code 500.
unsigned http_status_of(grpc::Code code) noexcept;

// response_with_status of the status's HTTP code and its message.
HttpAnswer status_response(const grpc::CallStatus& status);

// What a tool-call or tool-result part carries in its payload.
struct ToolStepPayload {
  std::string tool_call_id;  // never empty
  std::string tool_name;
  nlohmann::json input;
  nlohmann::json output;
};

// The tool step of `part`: nothing unless its payload_json is a JSON object with a non-empty
// string "tool_call_id". The name is the part's name, else "tool"; the input is the payload's
// "input" (any JSON value, null included), else {}; the output its "output", else the part's
// content as a JSON string.
std::optional<ToolStepPayload> extract_tool_part_payload(const records::SessionMessagePart& part);

// The text parts of the newest assistant message whose text is not blank, joined as they
// stand; nothing when no assistant message has any.
std::optional<std::string> latest_assistant_message_text(const SessionResponse& session);

// The POST stream's translation of part events into data-stream lines. One per reply stream;
// it remembers the current message id, whether a step line has been written and whether text
// has.
class DataStreamTranslator {
 public:
  // What an event asks of the stream after its lines.
  enum class Next {
    more,    // wait for the next event
    finish,  // the reply is complete: run the finishing steps
    end,     // the turn failed: end the stream after these lines
  };

  struct Step {
    std::vector<std::string> lines;
    Next next = Next::more;
  };

  Step translate(const events::SessionMessagePartEvent& event);

  // The finishing lines: when no text was written and `read_back` (the session's newest stored
  // message) holds an assistant text, the text (after a step line if none was written yet),
  // then the finish-step and finish-message lines. Once a usage part with an object payload has
  // been translated, both finish lines also carry "usage" {"completionTokens", "promptTokens"}: the
  // reply's counts added up, where AI SDK clients read a reply's usage (they take the "h" line
  // for a part of another kind).
  std::vector<std::string> finish(const std::optional<SessionResponse>& read_back);

  bool text_seen() const noexcept { return text_seen_; }

 private:
  void open_step(std::string id, std::vector<std::string>& lines);
  void count_usage(const nlohmann::json& usage);

  std::optional<std::string> message_id_;
  bool step_started_ = false;
  bool text_seen_ = false;
  // The token counts of the usage parts so far; counted once a usage payload is an object.
  bool usage_counted_ = false;
  std::uint64_t prompt_tokens_ = 0;
  std::uint64_t completion_tokens_ = 0;
};

// The GET stream's answer to one part event.
struct UiStreamStep {
  std::optional<std::string> line;  // {"type":...,"value":...}"\n", when the event gives one
  bool ends = false;                // the body ends after the line
};

// kind 3: an "error" line (the part's content, else "Stream error") that ends the body; kind 2:
// the end without a line; other kinds: the line of the part's type, if it has one.
UiStreamStep ui_stream_step(const events::SessionMessagePartEvent& event);

// The GET line of a failed item of the part stream: an "error" line with the status message.
std::string ui_stream_line(std::string_view type, const nlohmann::json& value);

}  // namespace kovra::gateway::chat
