#pragma once

// The settings the node's start-up reads from the configuration and the environment: the
// runtime's size, the gateway's authentication, its listen addresses, the bounds of the gRPC
// and chat ports and of the gRPC operations' requests, and the scheduler request authenticator.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/model.h"
#include "connectors/mcp/settings.h"
#include "control/scheduler/cloud_tasks.h"
#include "gateway/filters/auth.h"
#include "gateway/gateway.h"
#include "gateway/grpc/dispatch.h"
#include "gateway/http/limits.h"
#include "gateway/servers/chat_server.h"
#include "knowledge/limits.h"
#include "util/async.h"
#include "util/retry.h"
#include "util/runtime.h"
#include "worker/event_handler.h"
#include "worker/history_digests.h"
#include "worker/scheduler_auth.h"

namespace kovra::node {

inline constexpr const char* kRuntimeThreadsVariable = "KOVRA_RUNTIME_THREADS";
inline constexpr const char* kBlockingThreadsVariable = "KOVRA_BLOCKING_THREADS";
inline constexpr const char* kJwtSecretVariable = "GATEWAY_JWT_SECRET";
inline constexpr const char* kTokenVariable = "GATEWAY_TOKEN";
inline constexpr const char* kPasswordVariable = "GATEWAY_PASSWORD";
inline constexpr const char* kGrpcAddressVariable = "GRPC_ADDR";
inline constexpr const char* kChatAddressVariable = "GATEWAY_UI_ADDR";
inline constexpr const char* kCorsAllowedOriginsVariable = "GATEWAY_CORS_ALLOWED_ORIGINS";
inline constexpr const char* kDefaultGrpcAddress = "0.0.0.0:50051";
inline constexpr const char* kDefaultChatAddress = "0.0.0.0:50052";
inline constexpr const char* kMaxHeaderListSizeVariable = "GRPC_MAX_HEADER_LIST_SIZE";
inline constexpr const char* kMaxConcurrentStreamsVariable = "GRPC_MAX_CONCURRENT_STREAMS";
inline constexpr const char* kMaxConnectionBufferVariable = "GRPC_MAX_CONNECTION_BUFFER";
inline constexpr const char* kMaxPortBufferVariable = "GRPC_MAX_PORT_BUFFER";
inline constexpr const char* kMaxConnectionAnswerBufferVariable =
    "GRPC_MAX_CONNECTION_ANSWER_BUFFER";
inline constexpr const char* kMaxConnectionsVariable = "GRPC_MAX_CONNECTIONS";
inline constexpr const char* kMaxConnectionsPerPeerVariable = "GRPC_MAX_CONNECTIONS_PER_PEER";
inline constexpr const char* kReservedAuthenticatedConnectionsVariable =
    "GRPC_RESERVED_AUTHENTICATED_CONNECTIONS";
inline constexpr const char* kHeadTimeoutVariable = "GRPC_HEAD_TIMEOUT_MS";
inline constexpr const char* kIdleTimeoutVariable = "GRPC_IDLE_TIMEOUT_MS";
inline constexpr const char* kBodyTimeoutVariable = "GRPC_BODY_TIMEOUT_MS";
inline constexpr const char* kAnswerWaitTimeoutVariable = "GRPC_ANSWER_WAIT_TIMEOUT_MS";
inline constexpr const char* kMaxStatusMessageSizeVariable = "GRPC_MAX_STATUS_MESSAGE_SIZE";
inline constexpr const char* kMaxAnswerMessageSizeVariable = "GRPC_MAX_ANSWER_MESSAGE_SIZE";
inline constexpr const char* kChatMaxHeaderListSizeVariable = "KOVRA_CHAT_MAX_HEADER_LIST_SIZE";
inline constexpr const char* kChatMaxConnectionsVariable = "KOVRA_CHAT_MAX_CONNECTIONS";
inline constexpr const char* kChatReservedAuthenticatedConnectionsVariable =
    "KOVRA_CHAT_RESERVED_AUTHENTICATED_CONNECTIONS";
inline constexpr const char* kChatMaxPortBufferVariable = "KOVRA_CHAT_MAX_PORT_BUFFER";
inline constexpr const char* kChatHeadTimeoutVariable = "KOVRA_CHAT_HEAD_TIMEOUT_MS";
inline constexpr const char* kChatIdleTimeoutVariable = "KOVRA_CHAT_IDLE_TIMEOUT_MS";
inline constexpr const char* kChatBodyTimeoutVariable = "KOVRA_CHAT_BODY_TIMEOUT_MS";
inline constexpr const char* kChatMaxBodyBytesVariable = "KOVRA_CHAT_MAX_BODY_BYTES";
inline constexpr const char* kChatReplyIdleTimeoutVariable = "KOVRA_CHAT_REPLY_IDLE_TIMEOUT_MS";
inline constexpr const char* kReservedDescriptorsVariable = "KOVRA_RESERVED_FDS";
inline constexpr const char* kNamespaceMaxSegmentsVariable = "KOVRA_NAMESPACE_MAX_SEGMENTS";
inline constexpr const char* kNamespaceMaxBytesVariable = "KOVRA_NAMESPACE_MAX_BYTES";
inline constexpr const char* kChannelMaxSubscriptionsVariable = "KOVRA_CHANNEL_MAX_SUBSCRIPTIONS";
inline constexpr const char* kChannelMaxRoutedSessionsVariable =
    "KOVRA_CHANNEL_MAX_ROUTED_SESSIONS";
inline constexpr const char* kStreamSessionBatchMaxVariable =
    "KOVRA_STREAM_SESSION_PARTS_BATCH_MAX";
inline constexpr const char* kKnowledgeMaxArtifactBytesVariable =
    "KOVRA_KNOWLEDGE_MAX_ARTIFACT_BYTES";
inline constexpr const char* kKnowledgeMaxArtifactsVariable = "KOVRA_KNOWLEDGE_MAX_ARTIFACTS";
inline constexpr const char* kKnowledgeSearchBudgetVariable = "KOVRA_KNOWLEDGE_SEARCH_BUDGET_MS";
inline constexpr const char* kStoreWriteRetryAttemptsVariable = "KOVRA_STORE_WRITE_RETRY_ATTEMPTS";
inline constexpr const char* kStoreWriteRetrySecondsVariable = "KOVRA_STORE_WRITE_RETRY_SECONDS";
// Descriptors kept back from the gRPC port for the store, the broker, log and trace exporters,
// child processes and outgoing HTTP.
inline constexpr std::uint64_t kDefaultReservedDescriptors = 256;

// The runtime's size: KOVRA_RUNTIME_THREADS event loops (default: one per core) and
// KOVRA_BLOCKING_THREADS threads for blocking work (default: max(4, loops)). Each is an unsigned
// decimal; unset, unparsable or 0 gives the default.
util::RuntimeOptions runtime_options();

// The gateway's authentication: the first of GATEWAY_JWT_SECRET (AuthMode::kJwt), GATEWAY_TOKEN
// (kStaticToken, the whole value one token) and GATEWAY_PASSWORD (kPassword) that is set decides,
// its value used as read; none of them gives kNone. A variable that is set but empty or white space
// only would make a credential anyone can present (an empty HS256 key signs forged tokens): it is
// refused with the kovra::Error "{variable} is set but empty or blank", which never shows the
// value.
gateway::filters::AuthConfig select_auth_config();

// The gRPC and the chat listen addresses: GRPC_ADDR and GATEWAY_UI_ADDR as read, else
// "0.0.0.0:50051" and "0.0.0.0:50052".
std::pair<std::string, std::string> gateway_addresses();

// Raises the process's soft open-file limit to its hard limit, and returns the soft limit as it
// then is (as it was when it cannot be raised).
std::uint64_t raise_open_file_limit();

// The bounds of the gRPC port, each an unsigned decimal that replaces the default of
// gateway::http::Limits when it parses and is not 0: GRPC_MAX_HEADER_LIST_SIZE (bytes),
// GRPC_MAX_CONCURRENT_STREAMS, GRPC_MAX_CONNECTION_BUFFER, GRPC_MAX_PORT_BUFFER and
// GRPC_MAX_CONNECTION_ANSWER_BUFFER (bytes),
// GRPC_HEAD_TIMEOUT_MS, GRPC_IDLE_TIMEOUT_MS, GRPC_BODY_TIMEOUT_MS and
// GRPC_ANSWER_WAIT_TIMEOUT_MS (milliseconds). Connections:
// `open_files` (the open-file limit) less KOVRA_RESERVED_FDS (default 256) descriptors kept for
// everything else, and less GRPC_MAX_CONNECTIONS when that is smaller; at least 1. Connections
// of one peer address: GRPC_MAX_CONNECTIONS_PER_PEER, default half the connections (at least 1).
// While `credential_required` (the gateway has a credential), the connections kept for callers
// that have authenticated: GRPC_RESERVED_AUTHENTICATED_CONNECTIONS, default a tenth of the
// connections, at most all of them; otherwise none.
gateway::http::Limits grpc_port_limits(std::uint64_t open_files, bool credential_required = false);

// The gRPC port's bounds on its calls, by the same rules: GRPC_MAX_STATUS_MESSAGE_SIZE, the
// longest status message sent (bytes before percent-encoding; default 2048), and
// GRPC_MAX_ANSWER_MESSAGE_SIZE, the largest unary answer message (bytes; default 4194304). The
// bounds of request messages and stream items keep their defaults.
gateway::grpc::DispatchSettings grpc_dispatch_settings();

// The connections the two ports share, so that together they leave the reserve of
// KOVRA_RESERVED_FDS descriptors to the store, the broker and outgoing connections: `open_files`
// less that reserve, at least 1.
std::shared_ptr<util::AsyncSemaphore> shared_connection_slots(std::uint64_t open_files);

// The chat port's settings, by the same rules: KOVRA_CHAT_MAX_HEADER_LIST_SIZE and
// KOVRA_CHAT_MAX_PORT_BUFFER (bytes),
// KOVRA_CHAT_HEAD_TIMEOUT_MS, KOVRA_CHAT_IDLE_TIMEOUT_MS (a keep-alive connection between
// requests), KOVRA_CHAT_BODY_TIMEOUT_MS, connections as for the gRPC port with
// KOVRA_CHAT_MAX_CONNECTIONS and, while `credential_required`,
// KOVRA_CHAT_RESERVED_AUTHENTICATED_CONNECTIONS (default a tenth of them);
// KOVRA_CHAT_MAX_BODY_BYTES, the largest request body (default 4 MiB), and
// KOVRA_CHAT_REPLY_IDLE_TIMEOUT_MS, how long a reply stream waits for the next part (default
// 30000).
gateway::ChatServerOptions chat_port_options(std::uint64_t open_files,
                                             bool credential_required = false);

// The bounds of the gRPC operations' requests, by the same rules over the defaults of
// gateway::HandlerLimits: KOVRA_NAMESPACE_MAX_SEGMENTS and KOVRA_NAMESPACE_MAX_BYTES, the segments
// and the bytes of a namespace name that CreateNamespace accepts; KOVRA_CHANNEL_MAX_SUBSCRIPTIONS,
// the subscriptions one channel holds, and KOVRA_CHANNEL_MAX_ROUTED_SESSIONS, the sessions one
// PostChannelMessage routes; KOVRA_STREAM_SESSION_PARTS_BATCH_MAX, the session names of one
// StreamSessionPartsBatch request (an unsigned 64-bit decimal); the knowledge bounds of
// knowledge_limits().
// Besides: KOVRA_SESSION_PROCESSING_TIMEOUT_SECONDS, the processing timeout of the session locks
// that the sends take, by the rule of util::env::duration_from_env (default 1800).
gateway::HandlerLimits handler_limits();

// The bounds on what one turn produces, by the same rules over the defaults of
// worker::TurnLimits: KOVRA_MAX_TOOL_CALLS_PER_ANSWER and KOVRA_MAX_TOOL_CALLS_PER_TURN, the tool
// calls one model answer and one turn may ask for, and KOVRA_TOOL_OUTPUT_MAX_BYTES, the bytes of
// one tool output that the reply stores and its part event carries, and
// KOVRA_REPLY_TOOL_OUTPUT_MAX_BYTES, the bytes of all of one reply's tool outputs together.
worker::TurnLimits turn_limits();

// What every turn's runtime is built with: the context budget of its model calls
// (ContextBudget::from_env, the eight KOVRA_LLM_*_MAX_* and KOVRA_LLM_JSON_MAX_DEPTH variables)
// and the settings of its model provider (llm::ProviderSettings::from_environment: the
// KOVRA_LLM_* time-outs, reply bound and debug switch, OPENAI_BASE_URL, NOVITA_BASE_URL).
worker::RuntimeSettings runtime_settings();

// What the worker keeps of its sessions' histories between turns, by the same rules over the
// defaults of worker::HistoryCacheLimits: KOVRA_HISTORY_CACHE_SESSIONS (the sessions kept) and
// KOVRA_HISTORY_CACHE_MAX_BYTES (the bytes of all they keep); 0 in either keeps none.
worker::HistoryCacheLimits history_cache_limits();

// The bounds of namespace knowledge, by the same rules over the defaults of
// knowledge::KnowledgeLimits: KOVRA_KNOWLEDGE_MAX_ARTIFACT_BYTES (the content of one artifact),
// KOVRA_KNOWLEDGE_MAX_ARTIFACTS (the artifacts of one namespace) and
// KOVRA_KNOWLEDGE_SEARCH_BUDGET_MS (how long one search may read and rank). Shared by the gRPC
// knowledge operations and the agents' knowledge tools.
knowledge::KnowledgeLimits knowledge_limits();
// How often a turn's end (its reply's final write, the release of its session lock) is tried
// while the store is away: KOVRA_STORE_WRITE_RETRY_ATTEMPTS tries in all (default 6) with
// doubling pauses that add up to KOVRA_STORE_WRITE_RETRY_SECONDS (default 60); unset,
// unparsable or 0 gives the default.
util::RetryPolicy store_write_retry();

// How deep JSON from outside may nest (util/json.h): KOVRA_JSON_MAX_DEPTH, an unsigned decimal;
// unset, unparsable or 0 gives 128, a value above 4096 gives 4096.
std::size_t json_max_depth();

// How wake-up requests of the scheduler are authenticated. The configuration's
// control_plane.scheduler cloud_tasks callback_auth decides when there is one (a shared secret
// is resolved with `resolve`; a Google OIDC audience is taken as written, its service account
// e-mail trimmed); otherwise KOVRA_SCHEDULER_AUTH_TOKEN, then KOVRA_SCHEDULER_AUDIENCE (with
// KOVRA_SCHEDULER_SERVICE_ACCOUNT_EMAIL), each when not blank and used as read; otherwise none.
// Throws the resolver's error, and refuses a configured shared secret that resolves to empty
// text ("control_plane.scheduler.callback_auth shared secret is empty") or a blank configured
// audience ("control_plane.scheduler.callback_auth audience is blank"): either would let any
// request through as the scheduler.
boost::asio::awaitable<worker::SchedulerRequestAuthenticator> scheduler_request_authenticator(
    const config::proto::KovraConfig& config, const control::scheduler::SecretResolver& resolve);

// Why stdio MCP servers are refused whoever asks, or nullopt when they are not. A stdio server
// runs a program of the caller's choice on this host; with calls not authenticated (`auth` of
// AuthMode::kNone) that is safe only while both ports that take calls listen on loopback addresses:
// 127.0.0.0/8, [::1], an IPv4-mapped one ([::ffff:127.0.0.1]) or "localhost" (the chat port
// runs the gRPC operations too, and its turns may call the stdio tools). `grpc_address` and
// `chat_address` are the listen addresses as gateway_addresses gives them; one that does not
// parse counts as beyond loopback. The text names the open ports, says why, and how to turn
// authentication on.
std::optional<std::string> stdio_server_refusal(const gateway::filters::AuthConfig& auth,
                                                std::string_view grpc_address,
                                                std::string_view chat_address);

// The start-up warning about calls that are not authenticated (`auth` of AuthMode::kNone), naming
// the ports that listen beyond loopback when there are any; nullopt when calls are authenticated.
std::optional<std::string> unauthenticated_calls_warning(const gateway::filters::AuthConfig& auth,
                                                         std::string_view grpc_address,
                                                         std::string_view chat_address);

// The origins whose browser pages may call the ports besides their own while calls are not
// authenticated: GATEWAY_CORS_ALLOWED_ORIGINS, comma-separated "scheme://host[:port]" entries,
// white space around each ignored, normalized (gateway::filters::normalize_origin); unset or
// blank: none. Throws kovra::Error naming the variable and the entry that is not an origin
// ("*", a path, "null").
std::vector<std::string> cors_allowed_origins();

// The bounds of the MCP client (McpClientSettings::from_env), with the variables that the
// configuration's secrets are read from (config::secrets::secret_variables) added to what a stdio
// server's child never sees, and `stdio_refusal` (see stdio_server_refusal).
connectors::mcp::McpClientSettings mcp_client_settings(const config::proto::KovraConfig& config,
                                                       std::optional<std::string> stdio_refusal);

}  // namespace kovra::node
