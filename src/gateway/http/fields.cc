#include "gateway/http/fields.h"

#include <algorithm>

#include "util/text.h"

namespace kovra::gateway::http {

void Fields::add(std::string_view name, std::string value) {
  entries_.emplace_back(util::ascii_lower(name), std::move(value));
}

void Fields::set(std::string_view name, std::string value) {
  std::string key = util::ascii_lower(name);
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.first == key; });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
  first->second = std::move(value);
  entries_.erase(std::remove_if(std::next(first), entries_.end(),
                                [&](const Entry& entry) { return entry.first == key; }),
                 entries_.end());
}

void Fields::remove(std::string_view name) {
  const std::string key = util::ascii_lower(name);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.first == key; });
}

void Fields::merge(const Fields& other) {
  // Names of `other` drop every earlier value here, then all of other's values are appended.
  for (const Entry& entry : other.entries_) remove(entry.first);
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
}

std::optional<std::string_view> Fields::first(std::string_view name) const {
  const std::string key = util::ascii_lower(name);
  for (const Entry& entry : entries_) {
    if (entry.first == key) return std::string_view(entry.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Fields::all(std::string_view name) const {
  const std::string key = util::ascii_lower(name);
  std::vector<std::string_view> values;
  for (const Entry& entry : entries_) {
    if (entry.first == key) values.emplace_back(entry.second);
  }
  return values;
}

}  // namespace kovra::gateway::http
