#include "worker/runtime.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "core/context_budget/context_budget.h"
#include "core/tool_registry/tool_registry.h"
#include "knowledge/kv_knowledge_book.h"
#include "knowledge/tool_kind.h"
#include "knowledge/tools.h"
#include "llm/resolver/resolver.h"
#include "native_tools/definitions.h"
#include "native_tools/schedule_tools.h"
#include "schema/vocabulary.h"
#include "sessions/live_namespace.h"
#include "sessions/session_labels.h"
#include "util/error.h"
#include "util/json.h"
#include "worker/history_digests.h"
#include "worker/mcp_tools.h"
#include "worker/sink.h"

namespace kovra::worker {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// A part's payload as JSON; text that is not JSON is null.
json payload_json(const records::SessionMessagePart& part) {
  json payload = util::parse_json_or_discarded(part.payload_json(), util::WhenTooDeep::discard);
  if (payload.is_discarded()) return nullptr;
  return payload;
}

// The string under `key` of an object, or nullopt.
std::optional<std::string> string_member(const json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// What a loop message made from a stored one carries: everything, or only what the history
// budget's segmentation and omission count look at (roles, tool-call ids and tool_call_ids, and
// the text of system messages, which are always sent).
enum class Detail { full, shape };

llm::ToolCall tool_call_from_part(const records::SessionMessagePart& part, Detail detail) {
  const json payload = payload_json(part);
  llm::ToolCall call;
  call.id = string_member(payload, "tool_call_id").value_or("");
  if (detail == Detail::shape) return call;
  call.name = part.name();
  // Object members come out in ascending key order (nlohmann's default object is a sorted map).
  if (payload.is_object() && payload.contains("input")) {
    call.arguments = payload["input"].dump(-1, ' ', false, json::error_handler_t::replace);
  } else {
    call.arguments = "null";
  }
  return call;
}

// `budget` bounds the preview of a full message.
std::optional<core::LoopMessage> tool_result_from_part(
    const records::SessionMessagePart& part, const core::context_budget::ContextBudget& budget,
    Detail detail) {
  const json payload = payload_json(part);
  std::optional<std::string> call_id = string_member(payload, "tool_call_id");
  if (!call_id) return std::nullopt;
  if (detail == Detail::shape) {
    return core::LoopMessage{.role = "tool", .content = {}, .tool_call_id = std::move(call_id)};
  }
  std::optional<std::string> output = string_member(payload, "output_preview");
  if (!output) output = string_member(payload, "output");
  return core::LoopMessage{.role = "tool",
                           .content = core::context_budget::tool_result_preview(
                               output ? *output : part.content(), budget),
                           .tool_call_id = std::move(call_id)};
}

void append_message(const records::SessionMessage& message,
                    const core::context_budget::ContextBudget& budget,
                    std::vector<core::LoopMessage>& out, Detail detail = Detail::full) {
  if (message.role() == schema::kRoleSystem) {
    out.push_back(core::LoopMessage{.role = "system", .content = message_text(message)});
    return;
  }
  const bool full = detail == Detail::full;
  if (message.role() != schema::kRoleAssistant) {
    out.push_back(
        core::LoopMessage{.role = "user", .content = full ? message_text(message) : std::string()});
    return;
  }
  std::vector<llm::ToolCall> calls;
  std::vector<core::LoopMessage> results;
  for (const records::SessionMessagePart& part : message.parts()) {
    if (part.part_type() == schema::kToolCallPart) {
      calls.push_back(tool_call_from_part(part, detail));
    } else if (part.part_type() == schema::kToolResultPart) {
      if (auto result = tool_result_from_part(part, budget, detail)) {
        results.push_back(std::move(*result));
      }
    }
  }
  core::LoopMessage assistant{.role = "assistant",
                              .content = full ? message_text(message) : std::string()};
  if (!calls.empty()) assistant.tool_calls = std::move(calls);
  out.push_back(std::move(assistant));
  for (core::LoopMessage& result : results) out.push_back(std::move(result));
}

// Whether `name` is one of the turn's own messages, which its history leaves out.
bool is_turn_message(const SessionTurn& turn, std::string_view name) {
  return (!turn.user_message_id.empty() && name == turn.user_message_id) ||
         (!turn.reply_id.empty() && name == turn.reply_id);
}

// The agent's effective spec; throws when the agent or its spec is missing.
asio::awaitable<manifests::AgentSpec> effective_spec(control::kv::KeyValueStore& store,
                                                     const SessionTurn& turn) {
  const auto agent = co_await control::kv::get_msg<records::Agent>(
      store, control::keys::agent(turn.ns, turn.agent));
  if (!agent) throw Error("Agent '{}' not found in ns '{}'", turn.agent, turn.ns);
  if (!agent->has_effective_spec()) throw Error("Agent '{}' has no effective spec", turn.agent);
  co_return agent->effective_spec();
}

// Decodes a stored value as a SessionMessage into `message`; false for a value that is not one
// (the history leaves it out, as if it were not stored).
bool decodes_as_message(std::string_view value, records::SessionMessage& message) {
  try {
    codec::decode(value, message);
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

TurnToolKinds TurnToolKinds::standard() {
  return {.builtin_tools = std::make_shared<const native_tools::BuiltinTools>(),
          .knowledge_tools = std::make_shared<const knowledge::KnowledgeToolKind>(),
          .mcp_client = nullptr};
}

bool is_channel_session(const records::Session& session) {
  const auto& labels = session.labels();
  if (!labels.contains(std::string(sessions::session_labels::kChannel))) return false;
  const auto mode = labels.find(std::string(sessions::session_labels::kChannelReplyMode));
  return mode == labels.end() || mode->second != sessions::session_labels::kReplyModeNone;
}

std::string message_text(const records::SessionMessage& message) {
  std::string text;
  for (const records::SessionMessagePart& part : message.parts()) {
    if (part.part_type() == schema::kTextPart) text += part.content();
  }
  return text;
}

std::optional<core::LoopMessage> tool_result_message_from_part(
    const records::SessionMessagePart& part, const core::context_budget::ContextBudget& budget) {
  return tool_result_from_part(part, budget, Detail::full);
}

std::vector<core::LoopMessage> history_from_entries(
    std::vector<control::kv::Entry> entries, const SessionTurn& turn,
    const core::context_budget::ContextBudget& budget) {
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const control::kv::Entry& a, const control::kv::Entry& b) { return a.key < b.key; });
  std::vector<core::LoopMessage> history;
  for (const control::kv::Entry& entry : entries) {
    if (is_turn_message(turn, entry.key.name)) continue;
    records::SessionMessage message;
    if (!decodes_as_message(entry.value, message)) continue;
    append_message(message, budget, history);
  }
  return history;
}

namespace {

// A stored row as a listing hands it over: its name and value.
using RowView = std::pair<std::string_view, std::string_view>;

// Whether two views show the same bytes; a view of the very bytes compared is not read through.
bool same_bytes(std::string_view a, std::string_view b) {
  return (a.data() == b.data() && a.size() == b.size()) || a == b;
}

// The session's rows down to the digest's end, as a listing would give them now, newest first:
// the rows `found` holds with those of `written` (the names written since its mark, ascending)
// read again, and the digest's end last. Empty when the digest cannot stand for the listing: a
// name written at or below its end. The views are of `found` and of `read`.
asio::awaitable<std::vector<RowView>> rows_from_digest(
    control::kv::KeyValueStore& store, const control::keys::ResourceList& listing,
    const HistoryDigest& found, const std::vector<std::string>& written,
    std::vector<std::pair<std::string, std::string>>& read) {
  std::vector<RowView> rows;
  if (!found.through.empty() && !written.empty() && !(found.through < written.front())) {
    co_return rows;
  }
  // The rows held, newest first: those of `recent` and the others, as the read listed them.
  std::string_view newest_held;
  if (!found.recent.empty()) newest_held = found.recent.front()->name;
  if (!found.unconverted.empty()) {
    newest_held = std::max(newest_held, std::string_view(found.unconverted.front().first));
  }
  // Whether every name written is newer than the rows held: then no held row was written since.
  const bool only_new = written.empty() || newest_held < written.front();
  // Room for every row read again, so that the views of `read` stay where they are.
  read.reserve(written.size());
  if (!written.empty() && only_new) {
    // Only new rows, the newest of the session: one page holds them.
    co_await store.visit_entries_page(
        listing, std::nullopt, written.size(),
        [&](const control::keys::ResourceKey& key, std::string_view value) {
          if (!(newest_held < key.name)) return false;
          read.emplace_back(key.name, value);
          return true;
        });
  } else {
    for (auto name = written.rbegin(); name != written.rend(); ++name) {
      std::optional<std::string> value = co_await store.get(
          control::keys::ResourceKey(listing.ns, listing.path, *listing.kind, *name));
      if (value) read.emplace_back(*name, std::move(*value));
    }
  }
  // Whether a held row was written since: the held rows come newest first, so the names written
  // are walked down with them, and no row below the oldest of those is compared at all.
  auto unseen = written.rbegin();
  const auto rewritten = [&](std::string_view name) {
    if (only_new) return false;
    while (unseen != written.rend() && name < std::string_view(*unseen)) ++unseen;
    return unseen != written.rend() && name == *unseen;
  };
  rows.reserve(read.size() + found.recent.size() + found.unconverted.size() + 1);
  for (const auto& [name, value] : read) rows.emplace_back(name, value);
  // The held rows not written since, in one pass over both lists.
  auto converted = found.recent.begin();
  auto other = found.unconverted.begin();
  std::size_t merged = rows.size();
  while (converted != found.recent.end() || other != found.unconverted.end()) {
    RowView row;
    if (other == found.unconverted.end() ||
        (converted != found.recent.end() && other->first < (*converted)->name)) {
      row = {(*converted)->name, (*converted)->value};
      ++converted;
    } else {
      row = {other->first, other->second};
      ++other;
    }
    if (!rewritten(row.first)) rows.push_back(row);
  }
  // Rows read again among the held ones (an edit below the newest) go in their place.
  const auto newer = [](const RowView& a, const RowView& b) { return b.first < a.first; };
  if (merged > 0 && merged < rows.size() && newer(rows[merged], rows[merged - 1])) {
    std::inplace_merge(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(merged),
                       rows.end(), newer);
  }
  if (!found.through.empty()) rows.emplace_back(found.through, found.through_value);
  co_return rows;
}

// One read of read_history over `listing`, the session's messages: of the listing, or with
// `rows` of those (rows_from_digest), when it gives nullopt if they end before the digest's end.
// `mark` is the store's from before the read.
asio::awaitable<std::optional<TurnHistory>> read_history_from(
    control::kv::KeyValueStore& store, const SessionTurn& turn,
    const control::keys::ResourceList& listing, const core::context_budget::ContextBudget& budget,
    std::uint64_t page_size, HistoryDigests* digests, const std::string& session,
    const std::shared_ptr<const HistoryDigest>& found,
    const std::optional<control::kv::WriteMark>& mark, const std::vector<RowView>* rows) {
  // The messages the session's last read converted, newest first; the read reuses those whose
  // value it lists again unchanged.
  std::span<const std::shared_ptr<const ConvertedMessage>> converted;
  if (found && found->budget == budget) converted = found->recent;
  const auto reuse = [&converted](std::string_view name,
                                  std::string_view value) -> const ConvertedMessage* {
    // A row taken from the digest shows the very name it holds: the one after the row reused
    // last, or that row again.
    if (converted.size() > 1 && name.data() == converted[1]->name.data()) {
      converted = converted.subspan(1);
    }
    if (!converted.empty() && name.data() == converted.front()->name.data()) {
      const ConvertedMessage* held = converted.front().get();
      return same_bytes(held->value, value) ? held : nullptr;
    }
    while (!converted.empty() && name < converted.front()->name) converted = converted.subspan(1);
    if (converted.empty() || converted.front()->name != name ||
        !same_bytes(converted.front()->value, value)) {
      return nullptr;
    }
    return converted.front().get();
  };

  // The older part of the digest, while it can stand for the messages it covers.
  const HistoryDigest* digest = found && !found->through.empty() ? found.get() : nullptr;
  const auto at_or_below = [](std::string_view name, std::string_view through) {
    return !name.empty() && !(through < name);
  };

  // A message of this turn at or below the digest's end was stored out of name order, so the
  // digest may lack others like it: it goes, and the whole history is read.
  bool dropped = digest && (at_or_below(turn.user_message_id, digest->through) ||
                            at_or_below(turn.reply_id, digest->through));
  if (dropped && rows) co_return std::nullopt;
  if (dropped) digest = nullptr;

  // Each stored message read in full, newest first.
  std::vector<std::shared_ptr<const ConvertedMessage>> recent;
  std::size_t recent_cost = 0;
  // Past the point where `recent` alone is over budget, nothing older is ever sent but its
  // system messages (newest first here) and the count of the rest.
  bool full = false;
  std::vector<core::LoopMessage> older_systems;
  // The rows above the older messages that `recent` holds nothing made of, newest first.
  std::vector<std::pair<std::string, std::string>> unconverted;
  TurnHistory history;
  // Of the older messages: the newest one's name and value, whether one of them is this turn's
  // own (which the next turn counts, so no digest can be kept), and whether the read ended at
  // the digest's end.
  std::optional<std::pair<std::string, std::string>> newest_older;
  bool older_turn_message = false;
  bool at_digest = false;

  // The rows listed so far, and as many down to the newest of the older messages.
  std::size_t listed = 0;
  std::size_t listed_to_older = 0;

  // The rows down to the digest's end are those the last read listed, with the few stored since
  // (the last turn's reply and this turn's message).
  constexpr std::uint64_t kStoredSince = 4;
  std::uint64_t limit = page_size;
  if (digest) {
    limit = std::max(
        limit, std::min<std::uint64_t>(digest->listed + kStoredSince, kHistoryMaxFirstPageSize));
  }

  records::SessionMessage message;
  std::vector<core::LoopMessage> shape;
  // Each row as the store stands on it: only what the read keeps is copied.
  const auto visit = [&](std::string_view name, std::string_view value) {
    ++listed;
    if (digest && at_or_below(name, digest->through)) {
      if (full && name == digest->through && value == digest->through_value) {
        at_digest = true;
        return false;
      }
      // The message the digest ends at is gone or changed, or the budget reaches past it.
      digest = nullptr;
      dropped = true;
    }
    if (full && !newest_older) {
      newest_older.emplace(name, value);
      listed_to_older = listed;
    }
    if (is_turn_message(turn, name)) {
      older_turn_message = older_turn_message || full;
      if (!full) unconverted.emplace_back(name, value);
      return true;
    }
    const ConvertedMessage* kept = reuse(name, value);
    if (!full) {
      if (kept == nullptr) {
        if (!decodes_as_message(value, message)) {
          unconverted.emplace_back(name, value);
          return true;
        }
        auto made = std::make_shared<ConvertedMessage>();
        append_message(message, budget, made->messages);
        made->cost = core::context_budget::weigh_history(made->messages, budget).cost;
        made->text_bytes = message_text_bytes(made->messages);
        made->name = name;
        made->value = value;
        kept = recent.emplace_back(std::move(made)).get();
      } else {
        recent.push_back(converted.front());
      }
      recent_cost += kept->cost;
      full = recent_cost > budget.history_max_chars;
      return true;
    }
    const std::vector<core::LoopMessage>* older = &shape;
    if (kept != nullptr) {
      older = &kept->messages;
    } else {
      if (!decodes_as_message(value, message)) return true;
      shape.clear();
      append_message(message, budget, shape, Detail::shape);
    }
    history.earlier += core::context_budget::history_message_count(*older);
    for (const core::LoopMessage& loop_message : *older) {
      if (loop_message.has_role("system")) older_systems.push_back(loop_message);
    }
    return true;
  };
  std::optional<std::string> cursor;
  std::uint64_t page_rows = 0;
  // The next page starts below the last row of a full one.
  const auto visit_row = [&](const control::keys::ResourceKey& key, std::string_view value) {
    if (++page_rows == limit) cursor = key.name;
    return visit(key.name, value);
  };
  if (rows) {
    for (const auto& [name, value] : *rows) {
      if (!visit(name, value)) break;
    }
    // Rows that end above the digest's end (the budget is no longer full there) leave the older
    // messages unread: the listing has to read them.
    if (!at_digest && !found->complete) co_return std::nullopt;
  } else {
    while (!at_digest) {
      page_rows = 0;
      co_await store.visit_entries_page(listing, cursor, limit, visit_row);
      if (page_rows < limit) break;
      limit = page_size;
    }
  }

  if (at_digest) {
    history.earlier += digest->earlier;
    older_systems.insert(older_systems.end(), digest->systems.rbegin(), digest->systems.rend());
    // No message between the budget's end and the digest's: the digest still ends where it did.
    if (!newest_older) {
      newest_older.emplace(digest->through, digest->through_value);
      listed_to_older = listed;
    }
  }
  // What the read leaves in `digests`.
  std::shared_ptr<HistoryDigest> next;
  if (digests) {
    next = std::make_shared<HistoryDigest>();
    // The older part is kept when the read saw all of it (down to the oldest message, or to a
    // digest end that still holds) and none of it is this turn's own.
    if (newest_older && !older_turn_message) {
      next->through = std::move(newest_older->first);
      next->through_value = std::move(newest_older->second);
      next->earlier = history.earlier;
      next->listed = listed_to_older;
      next->systems.assign(older_systems.rbegin(), older_systems.rend());
    }
  }

  // The turn shares the loop messages of `recent` with the digest.
  history.runs.reserve(recent.size() + 1);
  if (!older_systems.empty()) {
    history.runs.push_back(std::make_shared<const std::vector<core::LoopMessage>>(
        std::make_move_iterator(older_systems.rbegin()),
        std::make_move_iterator(older_systems.rend())));
  }
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    if (!(*it)->messages.empty()) history.runs.emplace_back(*it, &(*it)->messages);
  }
  if (next) {
    next->budget = budget;
    next->recent = std::move(recent);
    next->unconverted = std::move(unconverted);
    next->complete = !full;
    next->mark = mark;
    digests->keep(session, std::move(next));
  }
  co_return history;
}

}  // namespace

asio::awaitable<TurnHistory> read_history(control::kv::KeyValueStore& store,
                                          const SessionTurn& turn,
                                          const core::context_budget::ContextBudget& budget,
                                          std::uint64_t page_size, HistoryDigests* digests) {
  const control::keys::ResourceList listing =
      control::keys::session_message_prefix(turn.ns, turn.agent, turn.session_id);
  const std::string session = digests ? listing.canonical_prefix() : std::string();
  const std::shared_ptr<const HistoryDigest> found = digests ? digests->find(session) : nullptr;
  // Asked before the read, so that whatever is written meanwhile falls after the mark.
  std::optional<control::kv::WritesSince> since;
  if (digests) since = co_await store.writes_since(listing, found ? found->mark : std::nullopt);
  const std::optional<control::kv::WriteMark> mark =
      since ? std::optional(since->now) : std::nullopt;
  if (found && found->holds_rows() && found->budget == budget && since && since->names) {
    std::vector<std::pair<std::string, std::string>> read;
    const std::vector<RowView> rows =
        co_await rows_from_digest(store, listing, *found, *since->names, read);
    if (!rows.empty()) {
      std::optional<TurnHistory> history = co_await read_history_from(
          store, turn, listing, budget, page_size, digests, session, found, mark, &rows);
      if (history) co_return std::move(*history);
    }
  }
  co_return *co_await read_history_from(store, turn, listing, budget, page_size, digests, session,
                                        found, mark, nullptr);
}

asio::awaitable<AgentRuntime> AgentRuntime::build(
    control::ControlPlane control_plane, std::shared_ptr<const config::proto::KovraConfig> config,
    std::shared_ptr<McpRegistry> mcp_registry, SessionTurn turn, TurnToolKinds kinds,
    RuntimeSettings settings, std::shared_ptr<HistoryDigests> digests) {
  control::kv::KeyValueStore& store = *control_plane.kv;
  // A turn queued before its namespace was deleted ends here, before any model is called.
  co_await sessions::require_live_namespace(store, turn.ns);
  manifests::AgentSpec spec = co_await effective_spec(store, turn);

  const auto session = co_await control::kv::get_msg<records::Session>(
      store, control::keys::session(turn.ns, turn.agent, turn.session_id));
  const bool channel_session = session && is_channel_session(*session);

  // Read as far back as the budget of the loop's model calls can reach.
  TurnHistory history =
      co_await read_history(store, turn, settings.context_budget, kHistoryPageSize, digests.get());

  // The executor holds a copy of its own, so a turn never sees the worker's record change.
  auto turn_config = std::make_shared<const config::proto::KovraConfig>(*config);
  const manifests::Model* model =
      llm::resolve_model_profile(spec.has_model_policy() ? &spec.model_policy() : nullptr);
  llm::LlmProviderPtr provider = co_await llm::resolve_llm(
      turn_config, model ? std::optional<manifests::Model>(*model) : std::nullopt,
      settings.providers);

  core::ToolRegistry registry;
  knowledge::register_tools(registry);
  native_tools::register_tools(registry, spec);
  if (channel_session) native_tools::register_channel_tools(registry);
  McpToolTable mcp_tools = co_await register_mcp_servers(*mcp_registry, control_plane.kv, turn.ns,
                                                         turn.agent, spec, registry);

  AgentRuntime runtime;
  core::AgentExecutor& executor = runtime.executor;
  executor.context_assembler = core::ContextAssembler(".");
  executor.namespace_name = turn.ns;
  executor.agent_name = turn.agent;
  executor.session_id = turn.session_id;
  executor.agent_spec = std::move(spec);
  executor.config = std::move(turn_config);
  executor.provider = std::move(provider);
  executor.tool_registry = std::make_shared<core::SharedToolRegistry>(std::move(registry));
  executor.context_budget = settings.context_budget;
  executor.max_reply_bytes = settings.providers.calls.max_reply_bytes;
  executor.tool_services = {.store = control_plane.kv,
                            .publisher = control_plane.publisher,
                            .scheduler = control_plane.scheduler,
                            .knowledge = std::make_shared<knowledge::KvKnowledgeBook>(
                                control_plane.kv, util::now_micros, kinds.knowledge_limits)};
  executor.tool_kinds = {
      std::make_shared<const McpToolKind>(std::move(mcp_tools), std::move(kinds.mcp_client)),
      std::move(kinds.builtin_tools), std::move(kinds.knowledge_tools)};

  runtime.context.agent_id = turn.agent;
  runtime.context.history.reserve(history.runs.size() + 1);
  runtime.context.history.push_back(std::make_shared<const std::vector<core::LoopMessage>>(
      1, core::LoopMessage{.role = "system", .content = co_await executor.system_prompt()}));
  std::move(history.runs.begin(), history.runs.end(), std::back_inserter(runtime.context.history));
  runtime.context.earlier_messages = history.earlier;
  co_return runtime;
}

}  // namespace kovra::worker
