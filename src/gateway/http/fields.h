#pragma once

// A list of HTTP header (or trailer) fields. Names are lower-case; one name may carry several
// values, kept in arrival order.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::gateway::http {

class Fields {
 public:
  using Entry = std::pair<std::string, std::string>;

  Fields() = default;
  // Names are stored lower-cased, as by add().
  Fields(std::initializer_list<Entry> entries) {
    for (const Entry& entry : entries) add(entry.first, entry.second);
  }

  // Appends one value; `name` is stored lower-cased.
  void add(std::string_view name, std::string value);
  // add() of a name that is lower-case already, such as every field name nghttp2 hands over (it
  // refuses a header block with an upper-case name): stored as it is.
  void add_lower_case(std::string_view name, std::string value);
  // Replaces every value of `name` with `value`, at the place of the first one (at the end when
  // there was none).
  void set(std::string_view name, std::string value);
  // Removes every value of `name`.
  void remove(std::string_view name);
  // Merges `other` in: each name of `other` replaces all values of that name here.
  void merge(const Fields& other);

  // The first value of `name`, if any.
  std::optional<std::string_view> first(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }
  // Every value of `name`, in order.
  std::vector<std::string_view> all(std::string_view name) const;

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }

  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  friend bool operator==(const Fields&, const Fields&) = default;

 private:
  static constexpr std::size_t kTypicalSize = 8;

  void append(std::string name, std::string value);

  std::vector<Entry> entries_;
};

}  // namespace kovra::gateway::http
