/*
 * Turns a comma-separated directive string into a default threshold plus thresholds per module
 * path, and answers lookups against them. Parsing splits and trims the text, collects entries with
 * a later duplicate replacing an earlier one, then sorts them longest path first, so a lookup can
 * stop at the first entry that covers its target. One unparsable directive discards the whole
 * result.
 */
#include "telemetry/filter.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace kovra::telemetry {
namespace {

// Wraps the optional so that "off" (a result holding nullopt) stays distinct from a word that is
// no level (no result).
struct ParsedLevel {
  std::optional<Level> threshold;  // nullopt: off
};

std::optional<ParsedLevel> parse_level(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, Level>, 5> kLevels = {{
      {"trace", Level::trace},
      {"debug", Level::debug},
      {"info", Level::info},
      {"warn", Level::warn},
      {"error", Level::error},
  }};
  const std::string lowered = util::ascii_lower(word);
  if (lowered == "off") return ParsedLevel{std::nullopt};
  for (const auto& [name, level] : kLevels) {
    if (lowered == name) return ParsedLevel{level};
  }
  return std::nullopt;
}

// A module path: identifier segments joined by "::".
bool is_module_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t segment_start = 0;
  while (true) {
    const std::size_t separator = path.find("::", segment_start);
    const std::string_view segment =
        path.substr(segment_start, separator == std::string_view::npos ? std::string_view::npos
                                                                       : separator - segment_start);
    // Catches a leading, trailing or doubled separator: "kovra::" leaves segment_start at 7, the
    // path's size, where substr still succeeds and yields an empty segment.
    if (segment.empty()) return false;
    for (const char c : segment) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
      if (!ok) return false;
    }
    if (separator == std::string_view::npos) return true;
    segment_start = separator + 2;
  }
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  // The remainder must start a new segment: "kovra::control" against "kovra::controller" leaves
  // "ler", so it does not cover it.
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "?";
}

LevelFilter::LevelFilter() : default_threshold_(Level::info) {}

std::optional<LevelFilter> LevelFilter::parse(std::string_view directives) {
  LevelFilter filter;
  std::size_t start = 0;
  // Runs once even for empty input, and ends because the last piece sets start to size + 1.
  while (start <= directives.size()) {
    const std::size_t comma = std::min(directives.find(',', start), directives.size());
    const std::string_view directive = util::trim(directives.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;

    const std::size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // Level names are tried first, so a bare "debug" changes the default and never names a
      // module.
      if (const auto level = parse_level(directive)) {
        filter.default_threshold_ = level->threshold;
      } else if (is_module_path(directive)) {
        filter.set(directive, Level::trace);
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = util::trim(directive.substr(0, equals));
    // Only the first '=' splits, so "a=b=c" yields the level text "b=c" and is refused.
    const auto level = parse_level(util::trim(directive.substr(equals + 1)));
    if (!level || !is_module_path(target)) return std::nullopt;
    filter.set(target, level->threshold);
  }
  // Entries of equal length need no order between them: targets are unique, so two of the same
  // length cannot both cover one path.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

void LevelFilter::set(std::string_view target, std::optional<Level> threshold) {
  for (auto& directive : directives_) {
    if (directive.target == target) {
      directive.threshold = threshold;
      return;
    }
  }
  directives_.push_back({std::string(target), threshold});
}

std::optional<Level> LevelFilter::threshold(std::string_view target) const {
  for (const auto& directive : directives_) {
    // A covering entry decides even when its threshold is nullopt, so "off" for a module beats a
    // more permissive default.
    if (covers(directive.target, target)) return directive.threshold;
  }
  return default_threshold_;
}

}  // namespace kovra::telemetry
