/*
 * Keeps tool definitions in a map by name and hands them out as the list offered to the model.
 * Both registration paths build a ToolDefinition and end in insert(), which alone decides what
 * happens to a taken name.
 */
#include "core/tool_registry/tool_registry.h"

namespace kovra::core {

void ToolRegistry::register_builtin(std::string name, std::string description,
                                    nlohmann::json parameters) {
  insert(ToolDefinition{.name = std::move(name),
                        .description = std::move(description),
                        .parameters = std::make_shared<const nlohmann::json>(std::move(parameters)),
                        .source = ToolSource::builtin()});
}

void ToolRegistry::register_mcp_tools(std::string_view server_name, std::vector<llm::Tool> tools) {
  for (llm::Tool& tool : tools) {
    // A null handle is replaced here, so that readers of this definition can dereference its
    // schema.
    if (!tool.parameters) tool.parameters = std::make_shared<const nlohmann::json>();
    insert(ToolDefinition{.name = std::move(tool.name),
                          .description = std::move(tool.description),
                          .parameters = std::move(tool.parameters),
                          .source = ToolSource::mcp(std::string(server_name))});
  }
}

std::vector<llm::Tool> ToolRegistry::to_provider_tools() const {
  std::vector<llm::Tool> tools;
  tools.reserve(tools_.size());
  for (const auto& [name, definition] : tools_) {
    // Name and description are copied, but the schema is shared by handle, so a list stays valid
    // after its tool is replaced.
    tools.push_back(llm::Tool{.name = definition.name,
                              .description = definition.description,
                              .parameters = definition.parameters});
  }
  return tools;
}

const ToolDefinition* ToolRegistry::find(std::string_view name) const {
  const auto it = tools_.find(std::string(name));
  return it == tools_.end() ? nullptr : &it->second;
}

void ToolRegistry::insert(ToolDefinition definition) {
  // Copied, not moved, because the definition must keep its own name as well.
  std::string key = definition.name;
  tools_.insert_or_assign(std::move(key), std::move(definition));
}

}  // namespace kovra::core
