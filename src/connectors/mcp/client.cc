/*
 * Runs MCP sessions as JSON-RPC over a child process or streamable HTTP. `connect_configured`
 * builds the transport, resolving HTTP headers first, and performs the handshake; listing and
 * calling tools then go through `request`, which sends a message and reads until its own answer
 * arrives. The `_for_config` functions open a session for one operation and close it on success
 * and failure alike. A client must have one request in progress at a time, since `request`
 * discards answers that carry another id.
 */
#include "connectors/mcp/client.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "connectors/mcp/auth_broker.h"
#include "connectors/mcp/headers.h"
#include "connectors/mcp/http_transport.h"
#include "connectors/mcp/json_values.h"
#include "connectors/mcp/stdio_transport.h"
#include "connectors/mcp/tool_result.h"
#include "net/client.h"
#include "util/text.h"

namespace kovra::connectors::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr const char* kClientName = "kovra-node";
constexpr const char* kClientVersion = "0.1.0";

// Saturates instead of overflowing: a timeout such as `milliseconds::max()` gives
// `Deadline::max()`, that is, no limit in practice. The remaining range is cast down to
// milliseconds because comparing in the clock's finer unit could overflow the timeout itself.
Deadline deadline_after(std::chrono::milliseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  return timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now)
             ? Deadline::max()
             : now + timeout;
}

// A missing, null or string id never matches, so "1" is not an answer to request 1.
bool same_id(const json& message, std::int64_t id) {
  const auto it = message.find("id");
  return it != message.end() && it->is_number_integer() && it->get<std::int64_t>() == id;
}

// The HTTP client of every streamable-HTTP connection, with default settings. One for the
// process rather than one per connection: building one loads the system's trust store, which
// cost about as much as a whole call to a local server.
std::shared_ptr<net::Client> shared_http_client() {
  // Initialization of a function-local static is thread-safe, and if `create` throws, the next
  // call tries again.
  static const std::shared_ptr<net::Client> client = net::Client::create();
  return client;
}

// Runs `body(&client)` on a freshly connected session and closes it whatever happens.
template <typename T, typename Body>
asio::awaitable<T> with_session(McpConnectionConfig config, McpClientSettings settings,
                                AuthBrokerTokens& tokens, Body body) {
  // `tokens` is held by reference across suspensions and must outlive the session. A failure to
  // connect leaves through here with nothing to close, as `connect_configured` cleans up after
  // itself.
  McpClient client = co_await connect_configured(std::move(config), settings, tokens);
  // `co_await` is not allowed inside a catch handler, so the exception is kept, the session
  // closed, and the exception rethrown afterwards.
  std::exception_ptr failure;
  std::optional<T> result;
  try {
    result.emplace(co_await body(&client));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await client.close();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

// Keeps settings but no connection: each operation opens its own session, while broker tokens are
// shared through the process-wide cache.
class Connector final : public McpToolClient {
 public:
  explicit Connector(McpClientSettings settings) : settings_(std::move(settings)) {}

  asio::awaitable<std::vector<McpTool>> list_tools(McpConnectionConfig config) override {
    // The settings are copied into the returned coroutine, so it does not refer to this object.
    // `instance()` runs when the method is called, so its error is thrown there and not at the
    // `co_await`.
    return list_tools_for_config(std::move(config), settings_, AuthBrokerTokens::instance());
  }

  asio::awaitable<std::string> call_tool(McpConnectionConfig config, std::string tool_name,
                                         json arguments) override {
    return call_tool_for_config(std::move(config), std::move(tool_name), std::move(arguments),
                                settings_, AuthBrokerTokens::instance());
  }

 private:
  McpClientSettings settings_;
};

}  // namespace

McpClient::McpClient(std::string server_name, std::unique_ptr<McpTransport> transport,
                     McpClientSettings settings)
    : server_name_(std::move(server_name)),
      transport_(std::move(transport)),
      settings_(std::move(settings)) {}
McpClient::McpClient(McpClient&&) noexcept = default;
McpClient& McpClient::operator=(McpClient&&) noexcept = default;
McpClient::~McpClient() = default;

// One deadline covers the send, each receive and the replies to the server, so a server that keeps
// sending notifications cannot extend the wait.
asio::awaitable<json> McpClient::request(std::string method, json params, Deadline deadline) {
  const std::int64_t id = ++next_id_;
  json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Null means no parameters, and the member is then left out rather than sent as null.
  if (!params.is_null()) message["params"] = std::move(params);
  try {
    co_await transport_->send(std::move(message), deadline);
    for (;;) {
      json reply = co_await transport_->receive(deadline);
      // This test must come before the id comparison. The server numbers its requests itself, so
      // its ping with id 1 may arrive while request 1 is pending and would otherwise be taken for
      // the answer.
      if (reply.contains("method")) {
        // A request of the server's own (ping, sampling, roots) or a notification.
        if (reply.contains("id")) co_await answer_server_request(reply, deadline);
        continue;
      }
      if (!same_id(reply, id)) continue;  // an answer to a request given up on earlier
      // Malformed errors are still reported: {"code":-32601,"message":"x"} gives "MCP error
      // -32601: x", while a bare string "bad" gives "?" as the code and the dumped JSON as the
      // text.
      if (const auto error = reply.find("error"); error != reply.end()) {
        const json* text =
            error->is_object() && error->contains("message") && (*error)["message"].is_string()
                ? &(*error)["message"]
                : nullptr;
        // `value` throws on anything but an object, hence the check before it.
        const json code = error->is_object() ? error->value("code", json()) : json();
        throw Error("MCP error {}: {}", code.is_number_integer() ? code.dump() : "?",
                    text ? text->get<std::string>() : error->dump());
      }
      const auto result = reply.find("result");
      if (result == reply.end()) throw Error("unexpected response to {}: no result", method);
      co_return std::move(*result);
    }
  } catch (const TimeoutError&) {
    // The transport's timeout is replaced by one naming the server and method; other errors pass
    // through unchanged.
    throw TimeoutError("MCP server '{}' did not answer {} in time", server_name_, method);
  }
}

// The id is echoed as received, whatever its type. Refusing everything except ping agrees with the
// empty capabilities sent in `initialize`; the refusal lets the server go on instead of waiting
// for an answer.
asio::awaitable<void> McpClient::answer_server_request(json request, Deadline deadline) {
  json answer{{"jsonrpc", "2.0"}, {"id", request["id"]}};
  if (request["method"] == "ping") {
    answer["result"] = json::object();
  } else {
    answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  co_await transport_->send(std::move(answer), deadline);
}

// Must finish before any other request on the session. The first known version is offered, but the
// server may answer with any version in `kProtocolVersions`.
asio::awaitable<void> McpClient::initialize(Deadline deadline) {
  json params{{"protocolVersion", kProtocolVersions[0]},
              {"capabilities", json::object()},
              {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
  json result = co_await request("initialize", std::move(params), deadline);
  if (!result.is_object() || !result.contains("protocolVersion") ||
      !result["protocolVersion"].is_string()) {
    throw Error("unexpected response to initialize: no protocol version");
  }
  const std::string version = result["protocolVersion"].get<std::string>();
  if (std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), version) ==
      std::end(kProtocolVersions)) {
    throw Error("MCP server '{}' speaks protocol version '{}', which this client does not",
                server_name_, version);
  }
  // Stored only once the version is accepted, so a refused handshake leaves no server info behind.
  server_info_ = std::move(result);
  // A notification has no id and gets no answer, so it is sent directly and not through `request`.
  co_await transport_->send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                            deadline);
}

asio::awaitable<std::vector<json>> McpClient::list_tools() {
  // Set once for the whole listing, so all pages share the timeout.
  const Deadline deadline = deadline_after(settings_.list_timeout);
  std::vector<json> tools;
  std::size_t listed_bytes = 0;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    // Checked before a page is requested. With a limit of 3, pages 0 to 2 are read, and the error
    // comes only if the third still names a next cursor.
    if (page == settings_.max_list_pages) {
      throw Error("MCP server '{}' listed more than {} pages of tools", server_name_,
                  settings_.max_list_pages);
    }
    json params = cursor ? json{{"cursor", *cursor}} : json();
    json result = co_await request("tools/list", std::move(params), deadline);
    if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array()) {
      throw Error("unexpected response to tools/list");
    }
    for (json& tool : result["tools"]) {
      // Measures the tool's serialized size and adds it up across pages. A total equal to the
      // limit passes; the first tool to exceed it ends the listing with an error, not a shortened
      // list.
      listed_bytes += tool.dump().size();
      if (listed_bytes > settings_.max_list_bytes) {
        throw Error("MCP server '{}' listed more than {} bytes of tools ({})", server_name_,
                    settings_.max_list_bytes, kListMaxBytesVariable);
      }
      tools.push_back(std::move(tool));
    }
    // A missing or null cursor ends the listing. An empty string is still a cursor and asks for
    // another page.
    const auto next = result.find("nextCursor");
    if (next == result.end() || next->is_null()) break;
    if (!next->is_string()) throw Error("unexpected response to tools/list: nextCursor");
    cursor = next->get<std::string>();
  }
  co_return tools;
}

asio::awaitable<json> McpClient::call_tool(std::string name, json arguments) {
  json params{{"name", std::move(name)}};
  // Null arguments are left out; anything else that is not an object is refused before a message
  // is sent.
  if (arguments.is_object()) {
    params["arguments"] = std::move(arguments);
  } else if (!arguments.is_null()) {
    throw Error("invalid type: {}, expected a map", describe_json_value(arguments));
  }
  json result =
      co_await request("tools/call", std::move(params), deadline_after(settings_.call_timeout));
  // A result without content is accepted, and `call_tool_for_config` then treats it as an empty
  // list.
  if (!result.is_object() || (result.contains("content") && !result["content"].is_array())) {
    throw Error("unexpected response to tools/call");
  }
  co_return result;
}

asio::awaitable<void> McpClient::close() {
  // A client that has been moved from has no transport, so closing it does nothing.
  if (transport_) co_await transport_->close();
}

// Returns a client whose handshake is complete. Disabled servers and unknown transports are
// refused before a process is started or a request sent.
asio::awaitable<McpClient> connect_configured(McpConnectionConfig config,
                                              McpClientSettings settings,
                                              AuthBrokerTokens& tokens) {
  if (config.disabled) throw Error("MCP server '{}' is disabled", config.name);
  if (config.transport != "http" && config.transport != "stdio") {
    throw Error("Unsupported MCP transport '{}' for server '{}' (expected {})", config.transport,
                config.name, util::expected_words({"http", "stdio"}));
  }
  // Taken before the headers are resolved, so time spent fetching a broker token reduces what is
  // left for the handshake.
  const Deadline deadline = deadline_after(settings.connect_timeout);
  std::unique_ptr<McpTransport> transport;
  if (config.transport == "stdio") {
    if (settings.stdio_refusal) throw Error("{}", *settings.stdio_refusal);
    transport = StdioTransport::start(
        co_await asio::this_coro::executor,
        StdioCommand{config.target, config.args, settings.withheld_environment},
        settings.max_message_bytes);
  } else {
    const HeaderMap headers =
        co_await resolve_http_headers(config, tokens, settings.broker_signing_secret);
    validate_http_headers(headers);
    std::optional<std::string> token = authorization_bearer_token(headers);
    AuthenticatedHttpClient http_client(token, shared_http_client());
    transport = std::make_unique<StreamableHttpTransport>(
        config.target, token, std::move(http_client), settings.max_message_bytes,
        settings.close_timeout);
  }
  // The settings are moved only here because both branches above still read them.
  McpClient client(config.name, std::move(transport), std::move(settings));
  std::exception_ptr failure;
  try {
    co_await client.initialize(deadline);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The caller never receives a client whose handshake failed, so its transport has to be closed
    // here.
    co_await client.close();
    std::rethrow_exception(failure);
  }
  co_return client;
}

asio::awaitable<std::vector<McpTool>> list_tools_for_config(McpConnectionConfig config,
                                                            McpClientSettings settings,
                                                            AuthBrokerTokens& tokens) {
  return with_session<std::vector<McpTool>>(
      std::move(config), std::move(settings), tokens,
      [](McpClient* client) -> asio::awaitable<std::vector<McpTool>> {
        // Conversion runs inside the session body, so a tool that cannot be converted fails the
        // whole listing but the session is still closed. The lambda captures nothing, so its
        // coroutine depends only on the client pointer, which stays valid until the body ends.
        std::vector<McpTool> tools;
        for (const json& tool : co_await client->list_tools()) {
          tools.push_back(convert_mcp_tool(tool));
        }
        co_return tools;
      });
}

asio::awaitable<std::string> call_tool_for_config(McpConnectionConfig config, std::string tool_name,
                                                  json arguments, McpClientSettings settings,
                                                  AuthBrokerTokens& tokens) {
  McpClient client = co_await connect_configured(std::move(config), std::move(settings), tokens);
  std::exception_ptr failure;
  std::string text;
  try {
    json result = co_await client.call_tool(std::move(tool_name), std::move(arguments));
    const json content = result.value("content", json::array());
    std::optional<json> structured;
    // A null `structuredContent` is treated like an absent one.
    if (const auto it = result.find("structuredContent"); it != result.end() && !it->is_null()) {
      structured = *it;
    }
    try {
      text = format_tool_result(content, structured, content);
    } catch (const json::exception& error) {
      // Turns a JSON library exception into the Error type used here, keeping its text.
      throw Error("{}", error.what());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached on both paths; the saved exception is rethrown only after the session is closed.
  co_await client.close();
  if (failure) std::rethrow_exception(failure);
  co_return text;
}

std::shared_ptr<McpToolClient> make_mcp_tool_client(McpClientSettings settings) {
  return std::make_shared<Connector>(std::move(settings));
}

}  // namespace kovra::connectors::mcp
