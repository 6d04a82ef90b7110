#pragma once

// The numbers and words that the node's stored records and broker events carry in their plain
// int32 and string fields, named once for every writer and reader (the gateway, the send path,
// the worker, the chat API, channels). The values are part of stored data and of what other
// node processes read: never renumber one.

#include <cstdint>
#include <string_view>

namespace kovra::schema {

// records::SessionMessage.role. Readers take every number but kRoleAssistant and kRoleSystem as
// a user message.
enum Role : std::int32_t {
  kRoleUnspecified = 0,
  kRoleUser = 1,
  kRoleAssistant = 2,
  kRoleSystem = 3,
};

// records::SessionMessagePart.part_type.
enum PartType : std::int32_t {
  kPartUnspecified = 0,
  kTextPart = 1,
  kReasoningPart = 2,
  kToolCallPart = 3,
  kToolResultPart = 4,
  kUsagePart = 5,
  kErrorPart = 6,
};

// events::SessionMessagePartEvent.kind.
enum PartEventKind : std::int32_t {
  kPartInProgress = 1,  // one more part of the reply
  kReplyDone = 2,       // the part is the final answer text
  kReplyError = 3,      // the part is the error
};

// events::SessionMessageEvent.direction.
enum MessageDirection : std::int32_t {
  kDirectionUnspecified = 0,  // never written
  kDirectionInbound = 1,      // a message sent into the session: the only value written
};

// events::LifecycleEvent.action.
enum LifecycleAction : std::int32_t {
  kLifecycleCreated = 1,
  kLifecycleModified = 2,
  kLifecycleDeleted = 3,
};

// events::LifecycleEvent.resource_type. Agents and sessions use their storage kinds' names;
// MCP servers and bindings do not ("MCPServer" and "MCPServerBinding" are the storage kinds).
inline constexpr std::string_view kAgentResourceType = "Agent";
inline constexpr std::string_view kSessionResourceType = "Session";
inline constexpr std::string_view kMcpServerResourceType = "McpServer";
inline constexpr std::string_view kMcpServerBindingResourceType = "McpServerBinding";

// events::SessionControlEvent.action: the one action, compared byte for byte.
inline constexpr std::string_view kStopGeneration = "stop_generation";

// events::ChannelEvent.kind.
enum ChannelEventKind : std::int32_t {
  kMessageCreated = 1,  // a message was stored in the channel
  kMessageRouted = 2,   // a message started a session
  kReplySkipped = 3,    // a routed session gives no public reply
};

}  // namespace kovra::schema
