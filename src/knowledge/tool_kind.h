#pragma once

// The knowledge tools as one kind of tool of the agent loop's dispatch.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/executor/tool_kinds.h"

namespace kovra::knowledge {

// Answers the four knowledge tools (execute_tool of knowledge/tools.h) over the turn's knowledge
// book, in the namespace of the turn's session; any other name is not its own. A turn without a
// knowledge book fails each knowledge tool with "knowledge book is not available". Stateless:
// one instance serves every turn.
class KnowledgeToolKind final : public core::ToolKind {
 public:
  boost::asio::awaitable<std::optional<std::string>> execute_tool(
      const core::ToolContext& context, std::string name, nlohmann::json arguments) const override;
};

}  // namespace kovra::knowledge
