/*
 * Turns a model's tool call into one operation on the knowledge book and its outcome into the text
 * the model reads. execute_tool picks a runner by name; the runner reads its arguments through
 * helpers that replace missing or mistyped values with defaults, awaits the book and formats the
 * answer. Finding nothing is an ordinary answer in words, while errors thrown by the book leave
 * through the runner uncaught. register_tools describes the same four tools to the model, so
 * names, schemas and runners have to change together.
 */
#include "knowledge/tools.h"

#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/tool_registry/tool_registry.h"

namespace kovra::knowledge {
namespace {

using nlohmann::json;

// Shared by the write and get schemas, so the model is told the same path form for both.
constexpr std::string_view kPathDescription =
    "Artifact path, e.g. 'seo/2025-best-practices.md' or 'goals.md'";

json property(std::string_view type, std::string_view description) {
  return json{{"type", type}, {"description", description}};
}

// The argument under `key` when it is a JSON string, else `fallback`.
std::string string_argument(const json& arguments, const char* key, std::string_view fallback) {
  if (arguments.is_object()) {
    const auto found = arguments.find(key);
    // The type is tested first because get<std::string>() throws on any other JSON type.
    if (found != arguments.end() && found->is_string()) return found->get<std::string>();
  }
  return std::string(fallback);
}

// The argument under `key` when it is a JSON boolean, else `fallback`.
bool bool_argument(const json& arguments, const char* key, bool fallback) {
  if (arguments.is_object()) {
    const auto found = arguments.find(key);
    if (found != arguments.end() && found->is_boolean()) return found->get<bool>();
  }
  return fallback;
}

// A non-negative JSON integer capped at kMaxListLimit, 0 counting as 1; anything else (negative,
// fractional, not a number, absent) gives kDefaultListLimit.
std::size_t list_limit(const json& arguments) {
  if (arguments.is_object()) {
    const auto found = arguments.find("limit");
    // Tests how the number is stored, not its value: 3.0 is parsed as a floating-point number and
    // so takes the default, as 2.5 does.
    if (found != arguments.end() && found->is_number_integer()) {
      // The parser stores non-negative integers as unsigned. They have to be read that way:
      // 18446744073709551615 read as signed would turn into -1 and give 50 rows instead of the cap
      // of 200.
      if (found->is_number_unsigned()) {
        const auto n = found->get<std::uint64_t>();
        // The cap is applied in 64 bits, before the cast to size_t, so a huge value cannot be cut
        // to a small one first. 0 gives 1, 7 gives 7 and 1000 gives 200.
        return n == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxListLimit));
      }
      const auto n = found->get<std::int64_t>();
      // Reached by negative numbers and by values a caller built from a signed integer. A negative
      // one, such as -5, falls through to the default of 50.
      if (n >= 0)
        return n == 0 ? 1 : static_cast<std::size_t>(std::min<std::int64_t>(n, kMaxListLimit));
    }
  }
  return kDefaultListLimit;
}

// Like the other runners, takes its parameters by value: the coroutine frame then owns them across
// each suspension, whatever becomes of the caller's variables.
boost::asio::awaitable<std::string> run_get(KnowledgeBookPtr book, std::string ns, json arguments) {
  const std::string path = string_argument(arguments, "path", "");
  const std::optional<KnowledgeEntry> entry = co_await book->get(ns, path);
  if (!entry) co_return fmt::format("KnowledgeBook: artifact '{}' not found.", path);
  // Shows the entry's own namespace and path rather than those asked for, since the match may come
  // from an ancestor: goals.md read from team:dev can answer as [team:goals.md].
  co_return fmt::format("[{}:{}]\n{}", entry->ns, entry->effective_path(), entry->content);
}

boost::asio::awaitable<std::string> run_write(KnowledgeBookPtr book, std::string ns,
                                              json arguments) {
  const std::string path = string_argument(arguments, "path", "untitled.md");
  // The success text is built only after the write has completed; if it throws, the model never
  // sees a confirmation. Missing content is written as an empty artifact.
  co_await book->write(ns, path, string_argument(arguments, "content", ""));
  co_return fmt::format("KnowledgeBook: wrote artifact '{}'.", path);
}

boost::asio::awaitable<std::string> run_search(KnowledgeBookPtr book, std::string ns,
                                               json arguments) {
  const std::vector<KnowledgeResult> hits =
      co_await book->search(ns, string_argument(arguments, "query", ""), kSearchLimit);
  if (hits.empty()) co_return "KnowledgeBook: no matching artifacts found.";
  std::string text;
  for (const KnowledgeResult& hit : hits) {
    // Puts the separator between hits only. After the first hit the text is never empty, because
    // the bracketed prefix is always there.
    if (!text.empty()) text += "\n---\n";
    text += fmt::format("[{}:{}] {}", hit.ns, hit.path, hit.snippet);
  }
  co_return text;
}

boost::asio::awaitable<std::string> run_list(KnowledgeBookPtr book, std::string ns,
                                             json arguments) {
  // Kept exactly as the model gave it, for the book, the empty answer and the "path" member of the
  // result.
  const std::string path = string_argument(arguments, "path", "");
  // Only a JSON boolean counts: the string "false" leaves this true, so the listing stays within
  // the current namespace.
  const bool local = bool_argument(arguments, "local", true);
  const bool recursive = bool_argument(arguments, "recursive", true);
  const std::vector<KnowledgeListEntry> rows =
      co_await book->list(ns, path, local, recursive, list_limit(arguments));
  if (rows.empty()) {
    // The empty path is shown as '/' in this sentence only; the JSON result below keeps it as "".
    co_return fmt::format("KnowledgeBook: no artifacts found under '{}'.",
                          path.empty() ? "/" : path);
  }
  json entries = json::array();
  for (const KnowledgeListEntry& row : rows) {
    entries.push_back(json{{"namespace", row.ns},
                           {"path", row.path},
                           {"scope", row.inherited ? "inherited" : "local"},
                           {"updated_at", row.updated_at}});
  }
  // nlohmann::json keeps object members in key order, as the result shows them.
  const json result{
      {"entries", std::move(entries)}, {"local", local}, {"path", path}, {"recursive", recursive}};
  // Invalid UTF-8 is replaced with U+FFFD; with the default handler, dump would throw and the
  // whole listing would be lost over one bad path.
  co_return result.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// The "required" lists only inform the model. Nothing here enforces them, and the runners fall
// back to defaults when an argument is absent. tools_test.cc compares descriptions and schemas
// word for word, so an edit to either has to be made there as well.
void register_tools(core::ToolRegistry& registry) {
  registry.register_builtin(
      "knowledge_write",
      "Write or overwrite an artifact in the agent's KnowledgeBook. Use this to persist curated "
      "facts, research findings, or guides that other agents or future sessions may need.",
      json{{"type", "object"},
           {"properties",
            {{"path", property("string", kPathDescription)},
             {"content", property("string", "Full Markdown content of the artifact")}}},
           {"required", json::array({"path", "content"})}});
  registry.register_builtin(
      "knowledge_search",
      "Search the agent's KnowledgeBook for artifacts matching a keyword query.",
      json{{"type", "object"},
           {"properties", {{"query", property("string", "Keyword or topic to search for")}}},
           {"required", json::array({"query"})}});
  registry.register_builtin("knowledge_get",
                            "Read a specific artifact from the agent's KnowledgeBook by its path.",
                            json{{"type", "object"},
                                 {"properties", {{"path", property("string", kPathDescription)}}},
                                 {"required", json::array({"path"})}});
  // The default of 50 is written out in the limit's description, so a change of kDefaultListLimit
  // has to be repeated in that text.
  registry.register_builtin(
      "knowledge_list",
      "List artifacts from the agent's KnowledgeBook under an optional folder-like path prefix. "
      "Use this before reading when you only know the area of knowledge you need.",
      json{{"type", "object"},
           {"properties",
            {{"path", property("string",
                               "Optional path prefix to list under, e.g. 'seo/' or 'playbooks'.")},
             {"local", property("boolean",
                                "Whether to restrict results to the current namespace only. "
                                "Defaults to true. Set to false to include inherited knowledge "
                                "from ancestor namespaces.")},
             {"recursive",
              property("boolean", "Whether to include nested descendants. Defaults to true.")},
             {"limit",
              property("integer", "Maximum number of artifacts to return. Defaults to 50.")}}}});
}

// Has to name the same tools as execute_tool below. KnowledgeToolKind asks here first, so a tool
// added only to the dispatch would never be reached through the agent loop. The comparison is
// exact, including case.
bool is_knowledge_tool(std::string_view name) noexcept {
  return name == "knowledge_get" || name == "knowledge_write" || name == "knowledge_search" ||
         name == "knowledge_list";
}

boost::asio::awaitable<std::optional<std::string>> execute_tool(KnowledgeBookPtr book,
                                                                std::string ns, std::string name,
                                                                json arguments) {
  // Each branch returns, so the arguments are moved at most once; book and namespace are copied
  // into the runner.
  if (name == "knowledge_get") co_return co_await run_get(book, ns, std::move(arguments));
  if (name == "knowledge_write") co_return co_await run_write(book, ns, std::move(arguments));
  if (name == "knowledge_search") co_return co_await run_search(book, ns, std::move(arguments));
  if (name == "knowledge_list") co_return co_await run_list(book, ns, std::move(arguments));
  co_return std::nullopt;
}

}  // namespace kovra::knowledge
