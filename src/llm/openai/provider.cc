/*
 * Sends a chat request over HTTP and turns the answer into a ChatResponse or a stream of items.
 * Both chat calls serialise the request once into a Prepared and pass it to send_chat_request,
 * which decides from each refusal's text whether a reduced form is worth another attempt.
 * attempt() builds one payload, posts it and gives back either the open response or the refusal's
 * body. A whole reply is then read and parsed in one go, while a streamed one is wrapped with a
 * parser that keeps its state between pieces. Refusal texts stay raw for the retry rules and lose
 * the key only on their way into logs and errors.
 */
#include "llm/openai/provider.h"

#include <deque>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "llm/openai/request.h"
#include "llm/openai/stream_parser.h"
#include "llm/sse_stream.h"
#include "net/client.h"
#include "telemetry/log.h"
#include "util/error.h"
#include "util/json.h"
#include "util/redaction.h"

namespace kovra::llm::openai {
namespace {

namespace asio = boost::asio;
namespace http = net;
using nlohmann::json;
using telemetry::field;

constinit telemetry::LogTarget kLog{"kovra::llm::openai"};

constexpr std::size_t kEmbeddingDimensions = 768;
// Bounds payload_preview and error_text in the log; the complete texts are logged only with
// debug_requests.
constexpr std::size_t kLogPreviewChars = 4000;

// Any other status counts as a refusal, so a 302 that arrives here is handled like a 400.
bool is_success(int status) { return status >= 200 && status <= 299; }

// The stream's events, inside a span of the stream's call.
void log_stream_signals(const StreamParser::Signals& signals, const std::string& shown_base_url,
                        const std::string& model) {
  // The span in stream_chat_completion is a local of that coroutine and is gone once the stream
  // has been handed back, so these events need a span of their own with the same name and fields.
  telemetry::Span span(kLog, "OpenAiCompatibleProvider.stream_chat_completion",
                       {field("provider_base_url", shown_base_url), field("model", model)});
  if (signals.first_chunk) KOVRA_INFO(kLog, "OpenAI-compatible LLM stream first chunk");
  if (signals.completed) KOVRA_INFO(kLog, "OpenAI-compatible LLM stream completed");
}

// Only a body that is not JSON throws. JSON of an unexpected shape, such as {"no":"choices"},
// gives empty content and no tool calls.
ChatResponse parse_response(const std::string& body) {
  json parsed;
  try {
    parsed = util::parse_json(body);
  } catch (const json::exception& error) {
    throw Error(error.what());
  }
  ChatResponse response;
  // Points into `parsed`, which therefore has to outlive its uses below. Only the first choice is
  // looked at; further ones are ignored.
  const json* message = nullptr;
  if (parsed.is_object()) {
    if (const auto choices = parsed.find("choices"); choices != parsed.end() &&
                                                     choices->is_array() && !choices->empty() &&
                                                     (*choices)[0].is_object()) {
      if (const auto found = (*choices)[0].find("message");
          found != (*choices)[0].end() && found->is_object()) {
        message = &*found;
      }
    }
  }
  if (message) {
    // The content may be null, for example beside tool calls; it then stays the empty string.
    if (const auto content = message->find("content");
        content != message->end() && content->is_string()) {
      response.content = content->get<std::string>();
    }
    if (const auto calls = message->find("tool_calls");
        calls != message->end() && calls->is_array()) {
      for (const json& call : *calls) {
        // A call is taken only when its id, name and arguments are all strings. An incomplete one
        // is dropped by itself and the others are kept, so arguments sent as the object {"a":1}
        // instead of a string lose just that call.
        if (!call.is_object()) continue;
        const auto id = call.find("id");
        const auto function = call.find("function");
        if (id == call.end() || !id->is_string() || function == call.end() ||
            !function->is_object()) {
          continue;
        }
        const auto name = function->find("name");
        const auto arguments = function->find("arguments");
        if (name == function->end() || !name->is_string() || arguments == function->end() ||
            !arguments->is_string()) {
          continue;
        }
        response.tool_calls.push_back(
            {id->get<std::string>(), name->get<std::string>(), arguments->get<std::string>()});
      }
    }
  }
  response.usage = extract_usage(parsed);
  return response;
}

}  // namespace

// Filled by the two chat calls and read-only from then on, since the attempts get it as a pointer
// to const. The request is kept beside its serialised form because the retry rules look at its
// messages and tools, and the payload needs its thinking setting.
struct OpenAiCompatibleProvider::Prepared {
  ChatRequest request;
  SerializedRequest serialized;
  bool stream = false;
};

// Without a response the attempt was refused, even if error_text is empty. A transport failure
// gives no Attempt at all: its exception passes through send_chat_request and ends the retries.
struct OpenAiCompatibleProvider::Attempt {
  std::optional<http::ResponseStream> response;  // set for a 2xx status
  std::string error_text;                        // the body of a refusal, as received
};

// Members are initialised in the order of their declaration in the class. shown_base_url_ and url_
// are computed from base_url_, so it must stay declared before them.
OpenAiCompatibleProvider::OpenAiCompatibleProvider(std::string api_key, std::string base_url,
                                                   std::string model, ModelCallSettings settings,
                                                   std::shared_ptr<http::Client> client)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      shown_base_url_(util::display_url(base_url_)),
      url_(chat_completions_url(base_url_)),
      model_(std::move(model)),
      settings_(settings),
      client_(std::move(client)) {}

asio::awaitable<std::vector<float>> OpenAiCompatibleProvider::generate_embedding(std::string) {
  co_return std::vector<float>(kEmbeddingDimensions, 0.0f);
}

asio::awaitable<ChatResponse> OpenAiCompatibleProvider::chat_completion(ChatRequest request) {
  telemetry::Span span(kLog, "OpenAiCompatibleProvider.chat_completion",
                       {field("provider_base_url", shown_base_url_), field("model", model_)});
  auto prepared = std::make_shared<Prepared>();
  // Has to come before the next statement, which moves the request away.
  prepared->serialized = serialize_request(request);
  prepared->request = std::move(request);
  http::ResponseStream response = co_await send_chat_request(std::move(prepared));
  co_return parse_response(co_await response.read_all());
}

asio::awaitable<std::unique_ptr<ChatStream>> OpenAiCompatibleProvider::stream_chat_completion(
    ChatRequest request) {
  telemetry::Span span(kLog, "OpenAiCompatibleProvider.stream_chat_completion",
                       {field("provider_base_url", shown_base_url_), field("model", model_)});
  auto prepared = std::make_shared<Prepared>();
  prepared->serialized = serialize_request(request);
  prepared->request = std::move(request);
  // Besides asking for a streamed reply, this flag is what allows the retry without stream
  // options; chat_completion leaves it false.
  prepared->stream = true;
  http::ResponseStream response = co_await send_chat_request(std::move(prepared));
  // The callback owns copies of the URL, model and key instead of using `this`, because the stream
  // may outlive the provider. It is mutable since the parser carries unfinished lines and other
  // state from one piece to the next.
  co_return std::make_unique<SseChatStream>(
      std::move(response), [parser = StreamParser(settings_.max_reply_bytes),
                            shown_base_url = shown_base_url_, model = model_, key = api_key_](
                               std::string_view bytes, std::deque<ChatStreamEvent>& out) mutable {
        const StreamParser::Signals signals = parser.feed(bytes, out);
        if (signals.first_chunk || signals.completed) {
          log_stream_signals(signals, shown_base_url, model);
        }
        std::optional<std::string> error;
        // Reported mid-stream, with a success status: it fails the call as a refusal does.
        if (signals.error) {
          error = fmt::format("OpenAI API error: {}", util::scrub_token(*signals.error, key));
        }
        return error;
      });
}

// Tries the full request first and then at most two reduced ones. For example, a refusal of the
// stream options followed by a Novita refusal of the tools gives three attempts: full, without
// options, without options or tools. If the last one fails too, the error quotes the text of each
// attempt. `prepared` is held by value, so the reference to its request stays valid across
// suspensions.
asio::awaitable<http::ResponseStream> OpenAiCompatibleProvider::send_chat_request(
    std::shared_ptr<const Prepared> prepared) {
  const ChatRequest& request = prepared->request;
  const bool stream = prepared->stream;
  telemetry::Span span(
      kLog, "OpenAiCompatibleProvider.send_chat_request",
      {field("provider_base_url", shown_base_url_), field("model", model_), field("stream", stream),
       field("message_count", request.messages.size()), field("tool_count", request.tools.size())});
  const bool include_tools = !request.tools.empty();

  Attempt initial = co_await attempt(prepared, std::string(kInitial), include_tools, true);
  if (initial.response) co_return std::move(*initial.response);

  // Stream options are checked before tools. A first refusal that matches this rule does not reach
  // the tools rule further down; only the second refusal's text can then lead to dropping the
  // tools.
  if (supports_stream_options_retry(stream, initial.error_text)) {
    Attempt second =
        co_await attempt(prepared, std::string(kRetryWithoutStreamOptions), include_tools, false);
    if (second.response) co_return std::move(*second.response);
    if (supports_tool_retry_without_tools(include_tools, base_url_, request.messages,
                                          second.error_text)) {
      // The stream options stay out here, as putting them back would repeat what the first attempt
      // was refused for.
      Attempt third =
          co_await attempt(prepared, std::string(kRetryWithoutStreamOptionsOrTools), false, false);
      if (third.response) co_return std::move(*third.response);
      throw Error(
          "OpenAI API error after retry_without_stream_options_or_tools: initial={}, "
          "retry_without_stream_options={}, retry_without_stream_options_or_tools={}",
          without_key(initial.error_text), without_key(second.error_text),
          without_key(third.error_text));
    }
    throw Error(
        "OpenAI API error after retry_without_stream_options: initial={}, "
        "retry_without_stream_options={}",
        without_key(initial.error_text), without_key(second.error_text));
  }
  if (supports_tool_retry_without_tools(include_tools, base_url_, request.messages,
                                        initial.error_text)) {
    // The first refusal did not point at the stream options, so they are kept and only the tools
    // go.
    Attempt second = co_await attempt(prepared, std::string(kRetryWithoutTools), false, true);
    if (second.response) co_return std::move(*second.response);
    throw Error(
        "OpenAI API error after Novita retry_without_tools: initial={}, retry_without_tools={}",
        without_key(initial.error_text), without_key(second.error_text));
  }
  throw Error("OpenAI API error: {}", without_key(initial.error_text));
}

asio::awaitable<OpenAiCompatibleProvider::Attempt> OpenAiCompatibleProvider::attempt(
    std::shared_ptr<const Prepared> prepared, std::string label, bool include_tools,
    bool include_stream_options) {
  const ChatRequest& request = prepared->request;
  const SerializedRequest& serialized = prepared->serialized;
  const bool stream = prepared->stream;
  // Callers may pass include_stream_options as true for a whole reply as well; the conjunction
  // with `stream` keeps the options out of that payload.
  std::string payload = build_payload(model_, serialized, request.thinking,
                                      {.stream = stream,
                                       .include_tools = include_tools,
                                       .include_stream_options = stream && include_stream_options});
  // Taken now because the payload is moved into the request before the failure event is logged. It
  // counts bytes, so a two-byte UTF-8 character adds 2.
  const std::uint64_t payload_chars = payload.size();

  // The attempt's fields, shared by its two events.
#define KOVRA_OPENAI_ATTEMPT_FIELDS                                                               \
  field("provider_base_url", shown_base_url_), field("model", model_), field("attempt", label),   \
      field("include_tools", include_tools), field("stream", stream),                             \
      field("message_count", request.messages.size()), field("tool_count", request.tools.size()), \
      field("message_chars", serialized.message_chars),                                           \
      field("tool_schema_chars", serialized.tool_schema_chars),                                   \
      field("payload_chars", payload_chars)

  if (settings_.debug_requests) {
    KOVRA_INFO(kLog, "Sending OpenAI-compatible LLM request", KOVRA_OPENAI_ATTEMPT_FIELDS,
               field("payload_json", payload),
               field("payload_preview", truncate_for_log(payload, kLogPreviewChars)));
  } else {
    KOVRA_INFO(kLog, "Sending OpenAI-compatible LLM request", KOVRA_OPENAI_ATTEMPT_FIELDS);
  }

  http::Request http_request{
      .method = "POST",
      .url = url_,
      .headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}},
      .body = std::move(payload)};
  settings_.apply(http_request);
  http::ResponseStream response = co_await client_->send_streaming(std::move(http_request));
  // The body is still unread at this point, which lets the caller stream it or read it whole.
  if (is_success(response.status())) co_return Attempt{std::move(response), {}};

  // The retry rules read the body as the service wrote it; only what is shown loses the key.
  std::string error_text = co_await response.read_all();
  // The key is hidden before the text is shortened. In the other order the cut could fall inside
  // the key, and the remaining part would no longer match as a whole token.
  const std::string shown = without_key(error_text);
  if (settings_.debug_requests) {
    KOVRA_WARN(kLog, "OpenAI-compatible LLM request failed", KOVRA_OPENAI_ATTEMPT_FIELDS,
               field("status", response.status()),
               field("error_text", truncate_for_log(shown, kLogPreviewChars)),
               field("error_text_full", shown));
  } else {
    KOVRA_WARN(kLog, "OpenAI-compatible LLM request failed", KOVRA_OPENAI_ATTEMPT_FIELDS,
               field("status", response.status()),
               field("error_text", truncate_for_log(shown, kLogPreviewChars)));
  }
#undef KOVRA_OPENAI_ATTEMPT_FIELDS
  co_return Attempt{std::nullopt, std::move(error_text)};
}

std::string OpenAiCompatibleProvider::without_key(std::string_view text) const {
  return util::scrub_token(text, api_key_);
}

}  // namespace kovra::llm::openai
