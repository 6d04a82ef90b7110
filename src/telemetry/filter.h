#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::telemetry {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// The text of a level as log lines show it: "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

// Which events pass: a default level and levels per module path.
//
// Directives are separated by commas; each is a level ("debug"), a module path with a level
// ("kovra::control::kv=debug"), or a bare module path (every level of that module). Levels are
// trace, debug, info, warn, error and off, in any letter case. A path applies to its module and
// the modules below it ("kovra::control" covers "kovra::control::kv"); the longest matching path
// decides, then the default level.
class LevelFilter {
 public:
  // The filter of a node without directives: "info".
  LevelFilter();

  // The filter of `directives`, or nullopt when any directive cannot be parsed.
  static std::optional<LevelFilter> parse(std::string_view directives);

  // The least severe level that passes for `target`, or nullopt when nothing does.
  std::optional<Level> threshold(std::string_view target) const;

 private:
  // Sets the level of `target`; a later directive for the same path replaces an earlier one.
  void set(std::string_view target, std::optional<Level> threshold);

  struct Directive {
    std::string target;
    std::optional<Level> threshold;  // nullopt: off
  };

  std::optional<Level> default_threshold_;
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace kovra::telemetry
