/*
 * Keeps a bounded record of recent writes and answers which names of a list were written after a
 * given count. wrote() raises a floor whenever it drops something, one per list and one for lists
 * not kept; names_since() compares `since` with the floor that applies, so a gap gives nullopt,
 * not a short answer.
 */
#include "control/kv/sqlite/write_log.h"

#include <algorithm>
#include <string_view>

namespace kovra::control::kv::sqlite {
namespace {

// One text per list: its three fields, apart.
void list_id(std::string& id, std::string_view ns, std::string_view path, std::string_view kind) {
  id.assign(ns);
  id.push_back('\0');
  id.append(path);
  id.push_back('\0');
  id.append(kind);
}

}  // namespace

WriteLog::WriteLog(WriteLogLimits limits) : limits_(limits) {}

void WriteLog::wrote(const keys::ResourceKey& key) {
  ++writes_;
  if (limits_.lists == 0 || limits_.names_per_list == 0) {
    forgotten_through_ = writes_;
    return;
  }
  list_id(scratch_, key.ns, key.path, key.kind);
  auto found = lists_.find(scratch_);
  if (found == lists_.end()) {
    if (lists_.size() == limits_.lists) {
      const auto oldest = lists_.find(recent_.back());
      // With room for two lists, s1 written at 1 and 3 and s2 at 2, a third list at 4 drops s2 and
      // the floor becomes 2.
      forgotten_through_ = std::max(forgotten_through_, oldest->second.names.back().first);
      lists_.erase(oldest);
      recent_.pop_back();
    }
    found = lists_.try_emplace(scratch_).first;
    recent_.push_front(found->first);
    found->second.recent = recent_.begin();
    // This may be a list dropped earlier, so it starts from the floor and not from 0.
    found->second.kept_from = forgotten_through_;
  } else {
    recent_.splice(recent_.begin(), recent_, found->second.recent);
  }
  Written& written = found->second;
  // A name written again moves to the end with the new count: the count of its last write
  // answers for every earlier one.
  const auto same = std::find_if(written.names.begin(), written.names.end(),
                                 [&key](const auto& entry) { return entry.second == key.name; });
  if (same != written.names.end()) {
    std::string name = std::move(same->second);
    written.names.erase(same);
    written.names.emplace_back(writes_, std::move(name));
    return;
  }
  if (written.names.size() == limits_.names_per_list) {
    // With room for two names, b at 2 and a at 4, writing c at 5 drops b: `since` 2 is still
    // answered, 1 is not.
    written.kept_from = written.names.front().first;
    written.names.pop_front();
  }
  written.names.emplace_back(writes_, key.name);
}

std::optional<std::vector<std::string>> WriteLog::names_since(const keys::ResourceList& list,
                                                              std::uint64_t since) const {
  if (!list.kind || since > writes_) return std::nullopt;
  std::string id;
  list_id(id, list.ns, list.path, *list.kind);
  const auto found = lists_.find(id);
  if (found == lists_.end()) {
    if (since < forgotten_through_) return std::nullopt;
    return std::vector<std::string>();
  }
  const Written& written = found->second;
  if (since < written.kept_from) return std::nullopt;
  std::vector<std::string> names;
  // Counts rise towards the back, so the walk stops at the first one not past `since`.
  for (auto it = written.names.rbegin(); it != written.names.rend() && it->first > since; ++it) {
    names.push_back(it->second);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kovra::control::kv::sqlite
