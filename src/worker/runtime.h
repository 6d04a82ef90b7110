#pragma once

// The runtime of one session turn: the agent's effective spec, the session's earlier messages as
// the loop's conversation, the model provider, the tools offered to the model and the
// AgentExecutor that runs the loop over them. Built by the worker for every turn and dropped when
// the turn ends; nothing built here is shared between turns except what the worker's MCP server
// cache keeps.
//
//   AgentRuntime runtime =
//       co_await AgentRuntime::build(control_plane, config, mcp_registry, turn, kinds, settings);
//   co_await runtime.executor.execute(runtime.context, input, sink, stop);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/model.h"
#include "control/control_plane.h"
#include "control/kv/store.h"
#include "core/context_budget/context_budget.h"
#include "core/executor/agent_executor.h"
#include "core/executor/execution_context.h"
#include "core/loop_message.h"
#include "knowledge/limits.h"
#include "kovra/records/records.pb.h"
#include "llm/resolver/resolver.h"

namespace kovra::core {
class ToolKind;
}
namespace kovra::connectors::mcp {
class McpToolClient;
}

namespace kovra::worker {

class HistoryDigests;
class McpRegistry;

// The session turn a runtime is built for.
struct SessionTurn {
  std::string ns;
  std::string agent;
  std::string session_id;
  // The turn's own stored messages, left out of the history: the user message that started it
  // (the loop appends the input itself) and the empty reply slot stored just before the build.
  // An empty id leaves nothing out.
  std::string user_message_id;
  std::string reply_id;
};

// The kinds of tool that a turn's dispatch asks (see AgentExecutor), after the turn's own MCP
// tools (McpToolKind over `mcp_client`). Stateless; one set serves every turn of the process.
struct TurnToolKinds {
  std::shared_ptr<const core::ToolKind> builtin_tools;
  std::shared_ptr<const core::ToolKind> knowledge_tools;
  std::shared_ptr<connectors::mcp::McpToolClient> mcp_client;  // null: MCP tools are not called
  // What the knowledge tools may write and how long their searches may run.
  knowledge::KnowledgeLimits knowledge_limits{};

  // The built-in schedule tools and the knowledge tools; no MCP client.
  static TurnToolKinds standard();
};

// What every turn's runtime is built with besides its tools, fixed at node start-up.
struct RuntimeSettings {
  // The bound on what each model call is sent, which also decides how far back the history is
  // read, and on the previews of tool results (ContextBudget::from_env).
  core::context_budget::ContextBudget context_budget{};
  // How the turn's model provider is made and called (ProviderSettings::from_environment); its
  // reply bound is the executor's too.
  llm::ProviderSettings providers{};
};

struct AgentRuntime {
  core::AgentExecutor executor;
  // The conversation the loop continues: the system prompt (the spec's, else the one the
  // executor's ContextAssembler assembles from its files), then the session's earlier messages
  // in the order of their keys.
  core::ExecutionContext context;

  // Builds the runtime of `turn`, in this order: the check that the turn's namespace is not
  // deleted (sessions::require_live_namespace); the agent's effective spec; whether the session
  // was routed from a channel (its labels); the history (read_history under the settings'
  // context budget, which the executor gets too); the model provider (resolve_llm over a
  // deep copy of `config`, with the settings' providers); the tool registry with the knowledge
  // tools, the schedule tools the agent's spec allows and, for a channel session, the channel
  // tools; the tools of the agent spec's MCP server references, resolved through `mcp_registry`
  // (register_mcp_servers); then the executor. Throws kovra::Error: "namespace '{}' not found"
  // (deleted), "Agent '{}' not found in ns '{}'", "Agent '{}' has no effective spec", the store's
  // error, the provider choice's error, or the refusal of an MCP tool name (over 64 characters, or
  // taken twice). A missing session record is no error (no channel tools), a stored message that
  // does not decode is left out, and an MCP reference that does not resolve is logged and skipped.
  // Writes nothing.
  static boost::asio::awaitable<AgentRuntime> build(
      control::ControlPlane control_plane, std::shared_ptr<const config::proto::KovraConfig> config,
      std::shared_ptr<McpRegistry> mcp_registry, SessionTurn turn, TurnToolKinds kinds,
      RuntimeSettings settings, std::shared_ptr<HistoryDigests> digests = nullptr);
};

// Whether a session with these labels gets the channel tools: it carries the channel label, and
// its reply mode label is absent or not exactly "none".
bool is_channel_session(const records::Session& session);

// The text of a stored message: the contents of its text parts in part order, no separator.
std::string message_text(const records::SessionMessage& message);

// The "tool" loop message of a stored tool-result part: for a payload object with a string
// "tool_call_id", the preview (tool_result_preview under `budget`) of its string
// "output_preview", else of its string "output", else of the part's content. Nothing for any
// other payload (not JSON included).
std::optional<core::LoopMessage> tool_result_message_from_part(
    const records::SessionMessagePart& part, const core::context_budget::ContextBudget& budget);

// The loop messages of a session's stored messages (`entries`, in any order): sorted by key
// (stable), each value decoded as a SessionMessage (one that does not decode is skipped), the
// entries named `turn.user_message_id` or `turn.reply_id` left out. Role 3 gives a "system"
// message, role 2 an "assistant" message carrying the calls of its tool-call parts followed by a
// "tool" message per tool-result part, any other role a "user" message; contents are
// message_text, tool results previewed under `budget`.
std::vector<core::LoopMessage> history_from_entries(
    std::vector<control::kv::Entry> entries, const SessionTurn& turn,
    const core::context_budget::ContextBudget& budget);

// Stored messages read per page of the history.
inline constexpr std::uint64_t kHistoryPageSize = 128;
// The most stored messages the first page asks for when a digest says how many the read
// will list (see read_history).
inline constexpr std::uint64_t kHistoryMaxFirstPageSize = 4096;

// The part of a session's history that the turn's model calls can be sent, with what stands for
// the rest (see ExecutionContext::earlier_messages).
struct TurnHistory {
  // The loop messages of history_from_entries from the newest back past the point where their
  // non-system segments alone weigh more than `budget` keeps, preceded by the system messages of
  // the older ones (every stored message, when the whole history is that light); in runs, oldest
  // first, that the session's digest shares (a turn copies none of them).
  std::vector<core::SharedLoopMessages> runs;
  // The message count of the older ones, as the compaction counts them.
  std::size_t earlier = 0;
};

// Reads the history of `turn`'s session newest first, `page_size` stored messages per listing;
// with a digest whose end may still hold, the first listing asks for as many as the read that
// kept it listed down to that end and a few more (at most kHistoryMaxFirstPageSize), so that
// one listing usually serves the whole read.
// The older part is listed for its system messages and its count, none of its contents
// converted, down to the oldest message, or with `digests` only down to the end of the
// session's digest (see HistoryDigests); a stored message whose value is the one the digest
// kept, under the same budget, gives the loop messages made from it then. When the store names
// what it wrote since the digest's read (KeyValueStore::writes_since), the read lists nothing:
// it reads those messages again and takes the rest of the rows down to the digest's end from the
// digest. The read leaves a digest of what it read in `digests`. Compacting the messages with
// `earlier` under `budget` gives what compacting history_from_entries of the whole history
// gives, also after newer messages are appended. Throws the store's error.
boost::asio::awaitable<TurnHistory> read_history(control::kv::KeyValueStore& store,
                                                 const SessionTurn& turn,
                                                 const core::context_budget::ContextBudget& budget,
                                                 std::uint64_t page_size = kHistoryPageSize,
                                                 HistoryDigests* digests = nullptr);

}  // namespace kovra::worker
