#include "gateway/http/fields.h"

#include <algorithm>

#include "util/text.h"

namespace kovra::gateway::http {

void Fields::add(std::string_view name, std::string value) {
  append(util::ascii_lower(name), std::move(value));
}

void Fields::add_lower_case(std::string_view name, std::string value) {
  append(std::string(name), std::move(value));
}

void Fields::append(std::string name, std::string value) {
  // A request head or a response carries a handful of fields: room for them at once, rather
  // than growing one by one.
  if (entries_.capacity() == 0) entries_.reserve(kTypicalSize);
  entries_.emplace_back(std::move(name), std::move(value));
}

namespace {

// Stored names are lower-case, so a lookup compares without lower-casing a copy of `name`.
auto named(std::string_view name) {
  return
      [name](const Fields::Entry& entry) { return util::equals_ignoring_case(entry.first, name); };
}

}  // namespace

void Fields::set(std::string_view name, std::string value) {
  auto first = std::find_if(entries_.begin(), entries_.end(), named(name));
  if (first == entries_.end()) {
    add(name, std::move(value));
    return;
  }
  first->second = std::move(value);
  entries_.erase(std::remove_if(std::next(first), entries_.end(), named(name)), entries_.end());
}

void Fields::remove(std::string_view name) { std::erase_if(entries_, named(name)); }

void Fields::merge(const Fields& other) {
  // Names of `other` drop every earlier value here, then all of other's values are appended.
  for (const Entry& entry : other.entries_) remove(entry.first);
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
}

std::optional<std::string_view> Fields::first(std::string_view name) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(), named(name));
  if (found == entries_.end()) return std::nullopt;
  return std::string_view(found->second);
}

std::vector<std::string_view> Fields::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Entry& entry : entries_) {
    if (named(name)(entry)) values.emplace_back(entry.second);
  }
  return values;
}

}  // namespace kovra::gateway::http
