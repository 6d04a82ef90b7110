/*
 * Turns environment variables and parts of the configuration into the settings a node starts with,
 * from thread counts and credentials to port limits and MCP client settings. Most functions take a
 * default-constructed struct and read each variable with the struct's own value as the fallback,
 * so the defaults stay defined with their types. The open file limit feeds the connection counts:
 * the number from raise_open_file_limit() is what both ports' limits and the shared connection
 * slots are derived from. The gateway credentials matter again when the warning about open ports
 * and the refusal of stdio MCP servers are worded.
 */
#include "bin/node/startup.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/secrets/variables.h"
#include "control/scheduler/selection.h"
#include "gateway/filters/browser_access.h"
#include "gateway/servers/rpc_server.h"
#include "sessions/session_lock.h"
#include "util/env.h"
#include "util/error.h"
#include "util/json.h"
#include "util/socket_address.h"
#include "util/text.h"

namespace kovra::node {
namespace {

namespace asio = boost::asio;
using config::proto::KovraConfig;
using config::proto::SchedulerCallbackAuthConfig;
using worker::SchedulerRequestAuthenticator;
namespace scheduler_auth = worker::scheduler_auth;

// The value of a credential variable, refused when it is set but holds nothing.
std::optional<std::string> credential(const char* name) {
  std::optional<std::string> value = util::env::var(name);
  // An unset variable gives nullopt, so the caller can try the next one. A blank value throws,
  // because skipping it would silently select another mode or no authentication at all.
  if (value && util::is_blank(*value)) {
    throw Error(std::string(name) + " is set but empty or blank");
  }
  return value;
}

// Walks down the optional levels and gives null as soon as one is missing. The result points into
// config and is valid only as long as config is.
const SchedulerCallbackAuthConfig* configured_callback_auth(const KovraConfig& config) {
  if (!config.control_plane || !config.control_plane->scheduler) return nullptr;
  const auto* cloud_tasks = config.control_plane->scheduler->cloud_tasks();
  if (cloud_tasks == nullptr || !cloud_tasks->callback_auth) return nullptr;
  return &*cloud_tasks->callback_auth;
}

// The variables of one port's bounds; null: the default of gateway::http::Limits stays.
struct PortLimitVariables {
  // A port names only the bounds it offers; a field left out stays null, and setting() then does
  // not look at the environment.
  const char* max_header_list_size = nullptr;
  const char* max_concurrent_streams = nullptr;
  const char* max_connection_buffer = nullptr;
  const char* max_port_buffer = nullptr;
  const char* max_connection_answer_buffer = nullptr;
  const char* max_connections = nullptr;
  const char* max_connections_per_peer = nullptr;            // none: no bound per peer
  const char* reserved_authenticated_connections = nullptr;  // none: no reserve
  const char* head_timeout = nullptr;
  const char* idle_timeout = nullptr;
  const char* body_timeout = nullptr;
  const char* answer_wait_timeout = nullptr;
};

// T is normally deduced from the fallback, so the number is parsed as the type of the field it
// fills. Where the field has another type than the variable, callers give T themselves.
template <typename T>
T setting(const char* name, T fallback) {
  return name == nullptr ? fallback : util::env::integer_or<T>(name, fallback);
}

// Unsigned 32 bits of milliseconds: up to 49 days, and never negative.
std::chrono::milliseconds milliseconds_setting(const char* name,
                                               std::chrono::milliseconds fallback) {
  // The fallback is cast to 32 bits as well, so a default must lie between 0 and 4,294,967,295 ms;
  // a longer or negative one would wrap.
  return std::chrono::milliseconds(
      setting<std::uint32_t>(name, static_cast<std::uint32_t>(fallback.count())));
}

// The descriptors left for connections: `open_files` less the reserve, at least 1.
std::uint64_t connection_descriptors(std::uint64_t open_files) {
  const std::uint64_t reserved = util::env::integer_or<std::uint64_t>(kReservedDescriptorsVariable,
                                                                      kDefaultReservedDescriptors);
  // Compared before subtracting, as the unsigned difference would wrap to a huge count. With a
  // reserve of 100, a limit of 1024 leaves 924, while a limit of 80, or the 0 that stands for an
  // unreadable limit, gives 1.
  return open_files > reserved ? open_files - reserved : 1;
}

// Clamps where size_t is narrower than 64 bits: there the largest 64-bit value, used for "no
// limit", becomes the largest size_t and is not cut to its low bits.
std::size_t as_size(std::uint64_t value) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::size_t>::max()));
}

// Fills one port's limits. max_connections must be settled before the last two bounds, which take
// their defaults from it. With 1000 descriptors left and no variable set, a port that offers all
// the bounds and requires a credential gets 1000 places, 500 per peer address and 100 in reserve.
gateway::http::Limits port_limits(const PortLimitVariables& names, std::uint64_t open_files,
                                  bool credential_required) {
  gateway::http::Limits limits;
  limits.max_header_list_size = setting(names.max_header_list_size, limits.max_header_list_size);
  limits.max_concurrent_streams =
      setting(names.max_concurrent_streams, limits.max_concurrent_streams);
  limits.max_connection_buffer = setting(names.max_connection_buffer, limits.max_connection_buffer);
  limits.max_port_buffer = setting(names.max_port_buffer, limits.max_port_buffer);
  limits.max_connection_answer_buffer =
      setting(names.max_connection_answer_buffer, limits.max_connection_answer_buffer);
  limits.head_timeout = milliseconds_setting(names.head_timeout, limits.head_timeout);
  limits.idle_timeout = milliseconds_setting(names.idle_timeout, limits.idle_timeout);
  limits.body_timeout = milliseconds_setting(names.body_timeout, limits.body_timeout);
  limits.answer_wait_timeout =
      milliseconds_setting(names.answer_wait_timeout, limits.answer_wait_timeout);

  std::uint64_t connections = connection_descriptors(open_files);
  // 0 means that no number was asked for. A configured number can only lower what the descriptors
  // allow: with 900 left, 200 gives 200 and 5000 gives 900.
  const std::uint64_t asked = setting<std::uint64_t>(names.max_connections, 0);
  if (asked != 0) connections = std::min(connections, asked);
  limits.max_connections = as_size(connections);
  // Half the places by default: one peer address cannot keep the others out.
  if (names.max_connections_per_peer != nullptr) {
    // The lower bound of 1 matters for a port with a single place, where 1 / 2 is 0 in integer
    // division.
    limits.max_connections_per_peer = setting<std::size_t>(
        names.max_connections_per_peer, std::max<std::size_t>(1, limits.max_connections / 2));
  }
  // A tenth of the places by default, for callers that showed their credentials; without a
  // credential to show no connection ever would.
  if (names.reserved_authenticated_connections != nullptr && credential_required) {
    // The outer min keeps a configured reserve within the port's places. By default 1000 places
    // reserve 100, and fewer than 10 places reserve none, as the division rounds down.
    limits.reserved_authenticated_connections = std::min(
        limits.max_connections, setting<std::size_t>(names.reserved_authenticated_connections,
                                                     limits.max_connections / 10));
  }
  return limits;
}

}  // namespace

// An unset variable gives 0, not a count chosen here; interpreting it is left to the runtime that
// receives the options.
util::RuntimeOptions runtime_options() {
  return util::RuntimeOptions{
      .threads = util::env::integer_or<std::size_t>(kRuntimeThreadsVariable, 0),
      .blocking_threads = util::env::integer_or<std::size_t>(kBlockingThreadsVariable, 0),
  };
}

// Picks one mode by precedence: JWT secret, then token, then password. The chain ends at the first
// variable that is set, so the later ones are not even read and a blank value among them raises no
// error. With none set, the mode stays as AuthConfig constructs it.
gateway::filters::AuthConfig select_auth_config() {
  gateway::filters::AuthConfig auth;
  if (std::optional<std::string> secret = credential(kJwtSecretVariable)) {
    auth.jwt_secret = std::move(secret);
    auth.mode = gateway::filters::AuthMode::kJwt;
  } else if (std::optional<std::string> token = credential(kTokenVariable)) {
    auth.tokens.push_back(std::move(*token));
    auth.mode = gateway::filters::AuthMode::kStaticToken;
  } else if (std::optional<std::string> password = credential(kPasswordVariable)) {
    auth.password = std::move(password);
    auth.mode = gateway::filters::AuthMode::kPassword;
  }
  return auth;
}

// The gRPC address comes first and the chat address second; both are strings, so the compiler
// would not notice a swap. The text is not parsed here.
std::pair<std::string, std::string> gateway_addresses() {
  return {util::env::var(kGrpcAddressVariable).value_or(kDefaultGrpcAddress),
          util::env::var(kChatAddressVariable).value_or(kDefaultChatAddress)};
}

// Raises the soft limit on open descriptors to the hard limit, which needs no privilege, and
// returns the limit then in force. 0 means that the limit could not be read. The change applies to
// the whole process, and the connection counts are computed from the result, so this has to run
// before them.
std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // limit takes the new value only when the call succeeds. After a failure the old soft limit is
    // returned, so connections are not counted on descriptors the process does not have.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // RLIM_INFINITY is a platform-defined marker; mapping it to the largest 64-bit value lets
  // callers compare and subtract it like a number.
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit.rlim_cur);
}

// The gRPC port offers a variable for every field of PortLimitVariables, so unlike the chat port
// it also bounds the connections of one peer address.
gateway::http::Limits grpc_port_limits(std::uint64_t open_files, bool credential_required) {
  return port_limits(
      {
          .max_header_list_size = kMaxHeaderListSizeVariable,
          .max_concurrent_streams = kMaxConcurrentStreamsVariable,
          .max_connection_buffer = kMaxConnectionBufferVariable,
          .max_port_buffer = kMaxPortBufferVariable,
          .max_connection_answer_buffer = kMaxConnectionAnswerBufferVariable,
          .max_connections = kMaxConnectionsVariable,
          .max_connections_per_peer = kMaxConnectionsPerPeerVariable,
          .reserved_authenticated_connections = kReservedAuthenticatedConnectionsVariable,
          .head_timeout = kHeadTimeoutVariable,
          .idle_timeout = kIdleTimeoutVariable,
          .body_timeout = kBodyTimeoutVariable,
          .answer_wait_timeout = kAnswerWaitTimeoutVariable,
      },
      open_files, credential_required);
}

// Each port's own limit starts from the same descriptor count, so two ports could together admit
// twice as many connections: with 900 left, 900 each. One semaphore of 900 slots shared between
// them bounds the sum.
std::shared_ptr<util::AsyncSemaphore> shared_connection_slots(std::uint64_t open_files) {
  return std::make_shared<util::AsyncSemaphore>(as_size(connection_descriptors(open_files)));
}

gateway::grpc::DispatchSettings grpc_dispatch_settings() {
  gateway::grpc::DispatchSettings settings;
  settings.max_status_message_size = util::env::integer_or<std::size_t>(
      kMaxStatusMessageSizeVariable, settings.max_status_message_size);
  settings.max_answer_size =
      util::env::integer_or<std::size_t>(kMaxAnswerMessageSizeVariable, settings.max_answer_size);
  return settings;
}

// Names no variables for concurrent streams, connection and answer buffers, the answer wait or
// connections per peer, so those keep the defaults of gateway::http::Limits. The body size and the
// reply idle timeout belong to the chat protocol and are set apart from the port limits.
gateway::ChatServerOptions chat_port_options(std::uint64_t open_files, bool credential_required) {
  gateway::ChatServerOptions options;
  options.limits = port_limits(
      {
          .max_header_list_size = kChatMaxHeaderListSizeVariable,
          .max_port_buffer = kChatMaxPortBufferVariable,
          .max_connections = kChatMaxConnectionsVariable,
          .reserved_authenticated_connections = kChatReservedAuthenticatedConnectionsVariable,
          .head_timeout = kChatHeadTimeoutVariable,
          .idle_timeout = kChatIdleTimeoutVariable,
          .body_timeout = kChatBodyTimeoutVariable,
      },
      open_files, credential_required);
  options.chat.max_body_bytes =
      util::env::integer_or<std::size_t>(kChatMaxBodyBytesVariable, options.chat.max_body_bytes);
  options.chat.reply_idle_timeout =
      milliseconds_setting(kChatReplyIdleTimeoutVariable, options.chat.reply_idle_timeout);
  return options;
}

gateway::HandlerLimits handler_limits() {
  gateway::HandlerLimits limits;
  limits.max_namespace_segments =
      setting(kNamespaceMaxSegmentsVariable, limits.max_namespace_segments);
  limits.max_namespace_bytes = setting(kNamespaceMaxBytesVariable, limits.max_namespace_bytes);
  limits.max_channel_subscriptions =
      setting(kChannelMaxSubscriptionsVariable, limits.max_channel_subscriptions);
  limits.max_routed_sessions =
      setting(kChannelMaxRoutedSessionsVariable, limits.max_routed_sessions);
  limits.max_stream_session_batch =
      setting(kStreamSessionBatchMaxVariable, limits.max_stream_session_batch);
  // Taken from the same function that other callers use, so the handlers cannot end up with
  // knowledge bounds of their own.
  limits.knowledge = knowledge_limits();
  // Both the variable and its default come from the sessions module, which keeps this timeout in
  // step with the one defined there.
  limits.session_processing_timeout_seconds = util::env::duration_from_env(
      sessions::kProcessingTimeoutVariable, sessions::kDefaultProcessingTimeoutSeconds);
  return limits;
}

// Bounds the number of tool calls, per answer and for the whole turn, and the size of their
// output. Each value is read on its own, with no check of one against another.
worker::TurnLimits turn_limits() {
  worker::TurnLimits limits;
  limits.tool_calls.per_answer =
      setting(core::kMaxToolCallsPerAnswerVariable, limits.tool_calls.per_answer);
  limits.tool_calls.per_turn =
      setting(core::kMaxToolCallsPerTurnVariable, limits.tool_calls.per_turn);
  limits.max_tool_output_bytes =
      setting(worker::kToolOutputMaxBytesVariable, limits.max_tool_output_bytes);
  limits.max_reply_tool_output_bytes =
      setting(worker::kReplyToolOutputMaxBytesVariable, limits.max_reply_tool_output_bytes);
  return limits;
}

// Both members read the environment themselves; their variables and defaults are defined with
// their types and not here.
worker::RuntimeSettings runtime_settings() {
  return worker::RuntimeSettings{.context_budget = core::context_budget::ContextBudget::from_env(),
                                 .providers = llm::ProviderSettings::from_environment()};
}

// Both bounds go through integer_or_keep_zero and not through setting(), so that an explicit 0
// reaches the cache.
worker::HistoryCacheLimits history_cache_limits() {
  worker::HistoryCacheLimits limits;
  // 0 is kept: it turns the digests off.
  limits.sessions =
      util::env::integer_or_keep_zero(worker::kHistoryCacheSessionsVariable, limits.sessions);
  limits.max_bytes =
      util::env::integer_or_keep_zero(worker::kHistoryCacheMaxBytesVariable, limits.max_bytes);
  return limits;
}

// The two artifact bounds are plain numbers, while the search budget is a time span given in
// milliseconds, like the port timeouts. handler_limits() includes this result.
knowledge::KnowledgeLimits knowledge_limits() {
  knowledge::KnowledgeLimits limits;
  limits.max_artifact_bytes =
      setting(kKnowledgeMaxArtifactBytesVariable, limits.max_artifact_bytes);
  limits.max_artifacts_per_namespace =
      setting(kKnowledgeMaxArtifactsVariable, limits.max_artifacts_per_namespace);
  limits.search_budget = milliseconds_setting(kKnowledgeSearchBudgetVariable, limits.search_budget);
  return limits;
}

util::RetryPolicy store_write_retry() {
  util::RetryPolicy policy;
  policy.attempts = setting(kStoreWriteRetryAttemptsVariable, policy.attempts);
  // The variable counts whole seconds. The default takes the same way through duration_cast, which
  // drops fractions, so only a default of whole seconds passes unchanged; 2500 ms would become 2
  // s.
  policy.total = std::chrono::seconds(setting<std::uint32_t>(
      kStoreWriteRetrySecondsVariable,
      static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(policy.total).count())));
  return policy;
}

std::size_t json_max_depth() {
  // The ceiling wins over the variable: a larger depth is lowered to it without an error.
  return std::min(setting(util::kJsonMaxDepthVariable, util::kDefaultJsonMaxDepth),
                  util::kJsonMaxDepthCeiling);
}

// Chooses how scheduler callbacks are authenticated. A callback_auth block in the configuration
// decides alone; only without one are the variables tried, the shared token before the audience.
// As this is a coroutine, its errors appear when it is awaited, and config and resolve, taken by
// reference, must live until it has finished.
asio::awaitable<SchedulerRequestAuthenticator> scheduler_request_authenticator(
    const KovraConfig& config, const control::scheduler::SecretResolver& resolve) {
  using control::scheduler::kSchedulerAudienceVariable;
  using control::scheduler::kSchedulerAuthTokenVariable;
  using control::scheduler::kSchedulerServiceAccountEmailVariable;

  if (const SchedulerCallbackAuthConfig* configured = configured_callback_auth(config)) {
    if (const config::Secret* secret = configured->shared_secret()) {
      // Resolving may suspend. An empty result is an error, because the configuration asked for a
      // shared secret and falling back to None would drop the check without a word.
      std::string token = co_await resolve(*secret);
      if (token.empty())
        throw Error("control_plane.scheduler.callback_auth shared secret is empty");
      co_return scheduler_auth::SharedSecret{std::move(token)};
    }
    if (const auto* oidc = configured->google_oidc()) {
      // The audience is required for this method, whereas the service account e-mail is optional.
      if (util::is_blank(oidc->audience)) {
        throw Error("control_plane.scheduler.callback_auth audience is blank");
      }
      co_return scheduler_auth::GoogleOidc{oidc->audience,
                                           scheduler_auth::non_empty(oidc->service_account_email)};
    }
    // Reached when callback_auth is present but sets neither method. Returning here keeps the
    // variables below from taking effect.
    co_return scheduler_auth::None{};
  }
  // A blank variable counts as unset here, unlike the gateway credentials, where credential()
  // throws.
  if (std::optional<std::string> token = util::env::non_blank(kSchedulerAuthTokenVariable)) {
    co_return scheduler_auth::SharedSecret{std::move(*token)};
  }
  // The e-mail variable is read only together with an audience; on its own it has no effect.
  if (std::optional<std::string> audience = util::env::non_blank(kSchedulerAudienceVariable)) {
    co_return scheduler_auth::GoogleOidc{
        std::move(*audience), util::env::non_blank(kSchedulerServiceAccountEmailVariable)};
  }
  co_return scheduler_auth::None{};
}

namespace {

bool is_loopback_listen_address(std::string_view address_text) {
  // The gRPC port refuses host names at start; "localhost" still names loopback, so the warning
  // given before that refusal does not say otherwise. The chat port resolves names: another
  // name counts as beyond loopback, whatever it resolves to.
  if (const std::optional<util::HostPort> parts = util::split_host_port(address_text);
      parts && !parts->bracketed && util::ascii_lower(parts->host) == "localhost") {
    return true;
  }
  try {
    return gateway::filters::is_loopback_address(
        gateway::parse_socket_address(address_text).address());
  } catch (const Error&) {
    // The port fails to start with its own error; until then nothing counts as loopback.
    return false;
  }
}

// The ports beyond loopback as a message names them: "the gRPC port (0.0.0.0:50051)" and the
// like, joined with " and "; and whether there are two.
std::pair<std::string, bool> ports_beyond_loopback(std::string_view grpc_address,
                                                   std::string_view chat_address) {
  std::vector<std::string> open;
  if (!is_loopback_listen_address(grpc_address)) {
    open.push_back(fmt::format("the gRPC port ({})", grpc_address));
  }
  if (!is_loopback_listen_address(chat_address)) {
    open.push_back(fmt::format("the chat port ({})", chat_address));
  }
  // With no open port the text is empty, and both callers test for that. The flag only serves the
  // grammar of their messages.
  return {fmt::format("{}", fmt::join(open, " and ")), open.size() > 1};
}

}  // namespace

// Gives the reason for refusing stdio MCP servers, or nullopt when they may run: either calls are
// authenticated or both ports stay on loopback. The result has the form that mcp_client_settings()
// takes as stdio_refusal.
std::optional<std::string> stdio_server_refusal(const gateway::filters::AuthConfig& auth,
                                                std::string_view grpc_address,
                                                std::string_view chat_address) {
  if (gateway::filters::authenticates(auth)) return std::nullopt;
  const auto [ports, several] = ports_beyond_loopback(grpc_address, chat_address);
  if (ports.empty()) return std::nullopt;
  return fmt::format(
      "MCP servers with the stdio transport are refused: gRPC calls are not authenticated and "
      "{} {} beyond loopback. Set {}, {} or {} to authenticate calls, or listen on loopback "
      "addresses ({}=127.0.0.1:50051, {}=127.0.0.1:50052)",
      ports, several ? "listen" : "listens", kJwtSecretVariable, kTokenVariable, kPasswordVariable,
      kGrpcAddressVariable, kChatAddressVariable);
}

// Unlike stdio_server_refusal(), this gives a text whenever calls are not authenticated: a short
// note while both ports stay on loopback, and the stronger warning, which also mentions the
// refusal, once a port is open. Both use the same port test, so they agree on which ports are
// open.
std::optional<std::string> unauthenticated_calls_warning(const gateway::filters::AuthConfig& auth,
                                                         std::string_view grpc_address,
                                                         std::string_view chat_address) {
  if (gateway::filters::authenticates(auth)) return std::nullopt;
  const auto [ports, several] = ports_beyond_loopback(grpc_address, chat_address);
  if (ports.empty()) {
    return fmt::format(
        "No gateway credential is configured ({}, {} or {}); gRPC calls are not authenticated",
        kJwtSecretVariable, kTokenVariable, kPasswordVariable);
  }
  return fmt::format(
      "gRPC calls are not authenticated and {} {} beyond loopback: anyone who reaches {} can "
      "read and change every resource. MCP servers with the stdio transport are refused; set "
      "{}, {} or {}, or listen on 127.0.0.1",
      ports, several ? "listen" : "listens", several ? "them" : "it", kJwtSecretVariable,
      kTokenVariable, kPasswordVariable);
}

// Reads a comma-separated list and returns the origins in normalized form, in the order given and
// with duplicates kept. An unset variable and one that holds only commas and blanks both give an
// empty list.
std::vector<std::string> cors_allowed_origins() {
  std::vector<std::string> origins;
  const std::optional<std::string> value = util::env::var(kCorsAllowedOriginsVariable);
  if (!value) return origins;
  std::string_view rest = *value;
  while (!rest.empty()) {
    // Without a further comma find() returns npos, which min turns into the length of the rest, so
    // the last entry is the whole remainder.
    const std::size_t comma = std::min(rest.find(','), rest.size());
    const std::string_view entry = util::trim(rest.substr(0, comma));
    // Steps over the comma but not past the end, which would be undefined. For a last entry "abc",
    // comma is 3 and 3 characters are removed, not 4, which empties rest and ends the loop.
    rest.remove_prefix(std::min(comma + 1, rest.size()));
    if (entry.empty()) continue;
    std::optional<std::string> origin = gateway::filters::normalize_origin(entry);
    // One bad entry fails the whole list with an error that quotes it, so a typing mistake does
    // not quietly leave an origin out.
    if (!origin) {
      throw Error("{}: \"{}\" is not an origin (scheme://host[:port])", kCorsAllowedOriginsVariable,
                  entry);
    }
    origins.push_back(std::move(*origin));
  }
  return origins;
}

connectors::mcp::McpClientSettings mcp_client_settings(const config::proto::KovraConfig& config,
                                                       std::optional<std::string> stdio_refusal) {
  connectors::mcp::McpClientSettings settings = connectors::mcp::McpClientSettings::from_env();
  // Adds the variables that the configuration takes secrets from. They are appended, so names that
  // from_env() has already put in the list stay withheld.
  for (std::string& name : config::secrets::secret_variables(config)) {
    settings.withheld_environment.push_back(std::move(name));
  }
  // nullopt means that there is no reason to refuse stdio servers; a text, such as the one from
  // stdio_server_refusal(), is carried along as the reason.
  settings.stdio_refusal = std::move(stdio_refusal);
  return settings;
}

}  // namespace kovra::node
