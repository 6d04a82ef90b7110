/*
 * Passes knowledge tool calls from the agent loop on to the free function execute_tool, with the
 * book and namespace taken from the turn's context.
 */
#include "knowledge/tool_kind.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "knowledge/knowledge_book.h"
#include "knowledge/tools.h"
#include "util/error.h"

namespace kovra::knowledge {

boost::asio::awaitable<std::optional<std::string>> KnowledgeToolKind::execute_tool(
    const core::ToolContext& context, std::string name, nlohmann::json arguments) const {
  // The name is checked before the book, so a turn without a book still declines other names
  // instead of throwing.
  if (!is_knowledge_tool(name)) co_return std::nullopt;
  if (!context.services.knowledge) throw Error("knowledge book is not available");
  // Qualified because the member of the same name would otherwise hide the free function.
  co_return co_await knowledge::execute_tool(context.services.knowledge,
                                             std::string(context.namespace_name), std::move(name),
                                             std::move(arguments));
}

}  // namespace kovra::knowledge
