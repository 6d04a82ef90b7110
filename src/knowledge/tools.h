#pragma once

// The knowledge tools that every agent turn offers the model: knowledge_write, knowledge_search,
// knowledge_get and knowledge_list, over the turn's knowledge book and namespace. No capability
// gates them.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "knowledge/knowledge_book.h"

namespace kovra::core {
class ToolRegistry;
}

namespace kovra::knowledge {

// The most rows knowledge_list asks for, and how many it asks for when the model names no limit.
inline constexpr std::size_t kMaxListLimit = 200;
inline constexpr std::size_t kDefaultListLimit = 50;
// The number of hits knowledge_search gives; the model cannot change it.
inline constexpr std::size_t kSearchLimit = 5;

// Registers the four tools as built-in tools of `registry`, in this order: knowledge_write,
// knowledge_search, knowledge_get, knowledge_list. Registering them again replaces the earlier
// definitions. Never fails.
void register_tools(core::ToolRegistry& registry);

// Whether `name` is one of the four knowledge tools.
bool is_knowledge_tool(std::string_view name) noexcept;

// Runs the knowledge tool `name` with the model's parsed `arguments` in `ns`: the result text
// the model sees, or nothing when `name` is none of the four. Arguments are read by key; one that
// is missing or of another JSON type takes its default, and none is trimmed or checked further,
// so mistyped arguments never fail. The book's errors pass unchanged.
boost::asio::awaitable<std::optional<std::string>> execute_tool(KnowledgeBookPtr book,
                                                                std::string ns, std::string name,
                                                                nlohmann::json arguments);

}  // namespace kovra::knowledge
