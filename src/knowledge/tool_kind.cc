#include "knowledge/tool_kind.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/executor/agent_executor.h"
#include "knowledge/tools.h"
#include "util/error.h"

namespace kovra::knowledge {

boost::asio::awaitable<std::optional<std::string>> KnowledgeToolKind::execute_tool(
    const core::AgentExecutor& executor, std::string name, nlohmann::json arguments) const {
  if (!is_knowledge_tool(name)) co_return std::nullopt;
  if (!executor.knowledge) throw Error("knowledge book is not available");
  co_return co_await knowledge::execute_tool(executor.knowledge, executor.namespace_name,
                                             std::move(name), std::move(arguments));
}

}  // namespace kovra::knowledge
