#pragma once

// The seams through which tool-call dispatch reaches each kind of tool. The modules of the
// tools implement ToolKind (the built-in schedule and channel tools, the knowledge tools, the
// worker's MCP tools) and the runtime hands the implementations to the AgentExecutor of a turn,
// so a kind of tool plugs in without a change to the loop. A tool sees only its ToolContext,
// never the executor.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace kovra::control::kv {
class KeyValueStore;
}
namespace kovra::control::pubsub {
class MessagePublisher;
}
namespace kovra::control::scheduler {
class SchedulerBackend;
}
namespace kovra::knowledge {
class KnowledgeBook;
}
namespace kovra::manifests {
class AgentSpec;
}

namespace kovra::core {

// The node's services that a turn's tools may use. Copies share the services behind the
// handles; a null handle is a service the turn does not have.
struct ToolServices {
  std::shared_ptr<control::kv::KeyValueStore> store{};
  std::shared_ptr<control::pubsub::MessagePublisher> publisher{};
  std::shared_ptr<control::scheduler::SchedulerBackend> scheduler{};
  std::shared_ptr<knowledge::KnowledgeBook> knowledge{};
};

// What one tool call may use: the session it runs for, the agent's effective spec (the built-in
// tools read its capabilities) and the services. Lent by dispatch for the length of the call;
// everything it refers to outlives the call.
struct ToolContext {
  std::string_view namespace_name;
  std::string_view agent_name;
  std::string_view session_id;
  const manifests::AgentSpec& agent_spec;
  const ToolServices& services;
};

// A kind of tool that dispatch asks by name (the built-in session tools, the knowledge tools,
// the MCP tools of a turn). Shared by the turns that run at once unless the implementation says
// otherwise.
class ToolKind {
 public:
  virtual ~ToolKind() = default;

  // Runs the tool `name` of this kind for the call described by `context`, or gives nullopt when
  // this kind has no tool of that name (dispatch then asks the next kind). Throws kovra::Error
  // when the tool fails. `arguments` is JSON null when the model's arguments were not valid
  // JSON. `context` outlives the call.
  virtual boost::asio::awaitable<std::optional<std::string>> execute_tool(
      const ToolContext& context, std::string name, nlohmann::json arguments) const = 0;
};

// The output that dispatch gives for a name that no kind answers: "Tool '{name}' not found.".
std::string tool_not_found(std::string_view name);

}  // namespace kovra::core
