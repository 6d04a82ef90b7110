#pragma once

// The node's structured logging: events with a level, a message and named fields, inside named
// spans ("Type.method"), written one whole line per event to standard output.
//
//   namespace {
//   constinit telemetry::LogTarget kLog{"kovra::control::kv"};
//   }
//   telemetry::Span span(kLog, "SqliteKvStore.query", {field("table", table)});
//   KOVRA_WARN(kLog, "Failed to publish lifecycle event", field("topic", topic), field("error",
//   e));
//
// The macros test the level first: arguments of an event that the filter rejects are never
// evaluated. The current span follows the task (see util/task_context.h), not the thread.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "telemetry/filter.h"
#include "telemetry/trace_ids.h"

namespace kovra::telemetry {

namespace detail {
// Bumped whenever a pipeline is installed; 0 while none is (events are then dropped).
extern std::atomic<std::uint32_t> g_filter_generation;
}  // namespace detail

// The module path that events and spans name as their origin. Declare one per source file as a
// `constinit` object; it caches the installed filter's decision for its path.
class LogTarget {
 public:
  constexpr explicit LogTarget(std::string_view path) noexcept : path_(path) {}
  LogTarget(const LogTarget&) = delete;
  LogTarget& operator=(const LogTarget&) = delete;

  std::string_view path() const noexcept { return path_; }

  // Whether an event of `level` from this target passes the installed filter.
  bool enabled(Level level) const noexcept {
    const std::uint32_t cached = cache_.load(std::memory_order_relaxed);
    if ((cached >> 8) == detail::g_filter_generation.load(std::memory_order_relaxed)) [[likely]] {
      return static_cast<std::uint32_t>(level) >= (cached & 0xFF);
    }
    return refresh(level);
  }

 private:
  bool refresh(Level level) const noexcept;

  std::string_view path_;
  // (filter generation << 8) | least severe level that passes, 0xFF when none does.
  mutable std::atomic<std::uint32_t> cache_{0xFF};
};

// What kind of value a field was given. Lines show every value as text; trace export keeps
// numbers and flags typed.
enum class FieldKind : std::uint8_t { text, integer, boolean, floating };

// One named value of an event or a span, already rendered. A span's field can be declared
// without a value (see `declared`) and given one later with Span::record.
struct Field {
  std::string_view name;  // a literal: fields never own their names
  std::string value;
  bool recorded = true;  // false: declared, no value yet; not shown
  FieldKind kind = FieldKind::text;
};

// The kind that `field` gives a value of type T: characters are text, as fmt prints them.
template <typename T>
constexpr FieldKind field_kind_of() noexcept {
  if constexpr (std::same_as<T, bool>) {
    return FieldKind::boolean;
  } else if constexpr (std::same_as<T, char> || std::same_as<T, signed char> ||
                       std::same_as<T, unsigned char> || std::same_as<T, char8_t> ||
                       std::same_as<T, char16_t> || std::same_as<T, char32_t> ||
                       std::same_as<T, wchar_t>) {
    return FieldKind::text;
  } else if constexpr (std::integral<T>) {
    return FieldKind::integer;
  } else if constexpr (std::floating_point<T>) {
    return FieldKind::floating;
  } else {
    return FieldKind::text;
  }
}

// A span field that gets its value later, or never.
inline Field declared(std::string_view name) { return {name, {}, false}; }

// A field in display form: the value as fmt prints it, bare.
template <typename T>
requires(!std::derived_from<T, std::exception>) Field field(std::string_view name, const T& value) {
  return {name, fmt::format("{}", value), true, field_kind_of<T>()};
}

// An error field: the error's message.
inline Field field(std::string_view name, const std::exception& error) {
  return {name, error.what()};
}

// An error field for a failure held as an exception_ptr (not null; see util::outcome_of): its
// message, as util::what_of gives it.
Field field(std::string_view name, const std::exception_ptr& failure);

// A field in debug form: the text in double quotes, with quotes, backslashes and control
// characters escaped.
Field quoted(std::string_view name, std::string_view value);

// A span: while it lives, every event of the current task is inside it, and so is every span
// entered within it and every task spawned from it. Create it on the task that uses it (as a
// local variable); it must end on that task. A span the filter rejects records nothing.
class Span {
 public:
  Span(const LogTarget& target, std::string_view name, std::initializer_list<Field> fields = {})
      : Span(target, Level::info, name, fields) {}
  Span(const LogTarget& target, Level level, std::string_view name,
       std::initializer_list<Field> fields)
      : Span(target, level, name, std::span<const Field>(fields.begin(), fields.size())) {}
  Span(const LogTarget& target, Level level, std::string_view name, std::span<const Field> fields);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // Whether the filter let the span through; a rejected span records nothing.
  bool enabled() const noexcept { return node_ != nullptr; }

  // Gives the declared field `name` its value (display form), replacing an earlier one. A name
  // the span did not declare is ignored. Lines written inside the span from now on show it.
  template <typename T>
  void record(std::string_view name, const T& value) {
    if (node_) record_field(field(name, value));
  }

  struct Node;

 private:
  void record_field(Field field);

  std::shared_ptr<Node> node_;            // null when the filter rejected the span
  std::shared_ptr<const Node> previous_;  // the span that was current before this one
};

// A span as the pipeline's close hook sees it when it ends: its own fields, in declaration
// order, with the values they were given (see PipelineOptions::on_span_close), and its place
// in its trace.
struct ClosedSpan {
  std::string_view target;
  Level level;
  std::string_view name;
  std::uint64_t id;         // unique within the process, never 0
  std::uint64_t parent_id;  // the enclosing span's id, or 0 for a root
  std::span<const Field> fields;
  TraceId trace_id;       // drawn for each root span, inherited by every span inside it
  SpanId span_id;         // drawn for each span
  SpanId parent_span_id;  // the enclosing span's span_id; all zero for a root
  bool sampled;           // the root's sampling decision, which every span inside it follows
  // When the span was opened and ended, in nanoseconds since the Unix epoch; both 0 for a span
  // that is not sampled. The opening time is taken only while the pipeline has a close hook (0
  // for a span opened before one was).
  std::int64_t start_unix_nanos;
  std::int64_t end_unix_nanos;
};

// Writes `line` and a line end to standard output in one piece, under the lock that log lines
// take, so that start-up notices never interleave with events.
void print_notice(std::string_view line);

namespace detail {

void write_event(const LogTarget& target, Level level, std::string_view message,
                 std::span<const Field> fields);

template <typename... Fields>
void emit(const LogTarget& target, Level level, std::string_view message, Fields&&... fields) {
  const Field array[] = {Field{}, std::forward<Fields>(fields)...};
  write_event(target, level, message, std::span<const Field>(array).subspan(1));
}

}  // namespace detail
}  // namespace kovra::telemetry

#define KOVRA_EVENT(target, level, ...)                                 \
  do {                                                                  \
    if ((target).enabled(level)) {                                      \
      ::kovra::telemetry::detail::emit((target), (level), __VA_ARGS__); \
    }                                                                   \
  } while (false)

#define KOVRA_TRACE(target, ...) KOVRA_EVENT(target, ::kovra::telemetry::Level::trace, __VA_ARGS__)
#define KOVRA_DEBUG(target, ...) KOVRA_EVENT(target, ::kovra::telemetry::Level::debug, __VA_ARGS__)
#define KOVRA_INFO(target, ...) KOVRA_EVENT(target, ::kovra::telemetry::Level::info, __VA_ARGS__)
#define KOVRA_WARN(target, ...) KOVRA_EVENT(target, ::kovra::telemetry::Level::warn, __VA_ARGS__)
#define KOVRA_ERROR(target, ...) KOVRA_EVENT(target, ::kovra::telemetry::Level::error, __VA_ARGS__)
