/*
 * Writes log events as single lines and tracks the spans they happen in. An installed pipeline,
 * published through an atomic pointer, supplies the filter, colors, output descriptor and close
 * hook; a generation counter tells each LogTarget when its cached threshold is stale. Opening a
 * span links a node to the task's current one and makes it current, an event walks that chain to
 * print its context, and ending the span restores the previous node before calling the hook.
 */
#include "telemetry/log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <mutex>
#include <vector>

#include "telemetry/pipeline.h"
#include "telemetry/protobuf_log.h"
#include "util/outcome.h"
#include "util/quote.h"
#include "util/task_context.h"
#include "util/time.h"

namespace kovra::telemetry {

namespace detail {
// Starts at 0, matching the generation in a fresh LogTarget cache, whose threshold 0xFF rejects
// each level. Until the first publish, enabled() therefore answers without calling refresh.
std::atomic<std::uint32_t> g_filter_generation{0};
}  // namespace detail

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

struct Pipeline {
  explicit Pipeline(PipelineOptions options_in)
      : options(std::move(options_in)), sampler(options.sample_ratio) {}

  // Must stay declared before sampler, whose initializer reads options.sample_ratio; members are
  // initialized in declaration order.
  PipelineOptions options;
  TraceIdRatioSampler sampler;
};

std::int64_t unix_nanos_now() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::atomic<const Pipeline*> g_pipeline{nullptr};

// Pipelines are never freed: a thread may still be formatting through a replaced one.
std::mutex g_install_mutex;
// The vector is allocated once and never deleted, so static destruction at exit does not free
// pipelines that other threads may still use. Callers hold g_install_mutex.
std::vector<std::unique_ptr<Pipeline>>& installed_pipelines() {
  static auto* pipelines = new std::vector<std::unique_ptr<Pipeline>>();
  return *pipelines;
}

// One lock for every line written to standard output, so lines never interleave.
std::mutex g_write_mutex;

// A write may accept only part of the data, so the loop drops what was taken and continues. An
// interrupted call is retried; on another error the rest of the data is dropped.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed log write
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The lock covers the whole loop in write_all, so a line that needs several writes still comes out
// unbroken.
void write_line(int fd, std::string_view line) {
  std::lock_guard lock(g_write_mutex);
  write_all(fd, line);
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::trace:
      return "\x1b[35m";
    case Level::debug:
      return "\x1b[34m";
    case Level::info:
      return "\x1b[32m";
    case Level::warn:
      return "\x1b[33m";
    case Level::error:
      return "\x1b[31m";
  }
  return "";
}

using Buffer = fmt::memory_buffer;

void append(Buffer& buffer, std::string_view text) { buffer.append(text); }

void append_styled(Buffer& buffer, bool colors, std::string_view style, std::string_view text) {
  if (colors) append(buffer, style);
  append(buffer, text);
  if (colors) append(buffer, kReset);
}

// leading_space matters only for the first field printed; skipped fields leave it unchanged. With
// false, an unrecorded a followed by b=1 gives "b=1" without a space in front.
void append_fields(Buffer& buffer, std::span<const Field> fields, bool leading_space) {
  for (const auto& field : fields) {
    if (!field.recorded) continue;
    if (leading_space) buffer.push_back(' ');
    leading_space = true;
    append(buffer, field.name);
    buffer.push_back('=');
    util::append_escaped(buffer, field.value);
  }
}

const Pipeline* current_pipeline() { return g_pipeline.load(std::memory_order_acquire); }

// Call with g_install_mutex held. The pointer is stored before the generation is bumped: a thread
// that acquires the new generation in refresh is then sure to see this pipeline or a later one. In
// the reverse order it could cache the old filter's decision under the new generation and keep it.
void publish(std::unique_ptr<Pipeline> pipeline) {
  g_pipeline.store(pipeline.get(), std::memory_order_release);
  installed_pipelines().push_back(std::move(pipeline));
  detail::g_filter_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace

// A span as the current task sees it: its fields and its rendering, and the span above it.
// Events of tasks spawned inside the span read it while its own task may record a field, so
// the mutable part is under a lock.
struct Span::Node {
  std::string_view target;
  Level level;
  std::string name;
  std::uint64_t id;
  bool colors;
  std::shared_ptr<const Node> parent;
  TraceId trace_id;
  SpanId span_id;
  bool sampled;
  std::int64_t start_unix_nanos = 0;

  // Mutable because child spans and events reach this node through pointers to const, yet must
  // lock it to read the rendering.
  mutable std::mutex mutex;
  std::vector<Field> fields;  // guarded by mutex
  std::string rendered;       // "name{a=1}:" as log lines show it; guarded by mutex

  // Rebuilds the cached text so that events only copy it. The caller holds the mutex, except in
  // the constructor, where no other thread can reach the node yet. Without a recorded field the
  // braces are left out: "name:".
  void render() {
    Buffer text;
    if (colors) append(text, kBold);
    util::append_escaped(text, name);
    if (colors) append(text, kReset);
    if (std::ranges::any_of(fields, &Field::recorded)) {
      append_styled(text, colors, kBold, "{");
      append_fields(text, fields, false);
      append_styled(text, colors, kBold, "}");
    }
    append_styled(text, colors, kDim, ":");
    rendered = fmt::to_string(text);
  }
};

using SpanLocal = util::TaskLocal<Span::Node>;

bool LogTarget::refresh(Level level) const noexcept {
  // Read before the pipeline. If a publish falls between the two loads, the new threshold is
  // cached under the old generation, and the next mismatch in enabled() simply refreshes again.
  const std::uint32_t generation = detail::g_filter_generation.load(std::memory_order_acquire);
  std::uint32_t threshold = 0xFF;
  if (const Pipeline* pipeline = current_pipeline(); pipeline != nullptr && generation != 0) {
    if (const auto passing = pipeline->options.filter.threshold(path_)) {
      threshold = static_cast<std::uint32_t>(*passing);
    }
  }
  // Both parts share one word, so a reader never pairs a threshold with another generation.
  // Generation 2 with warn (3) stores 2 * 256 + 3 = 515.
  cache_.store((generation << 8) | threshold, std::memory_order_relaxed);
  return static_cast<std::uint32_t>(level) >= threshold;
}

Field field(std::string_view name, const std::exception_ptr& failure) {
  return {name, util::what_of(failure)};
}

Field quoted(std::string_view name, std::string_view value) {
  return {name, util::debug_quoted(value)};
}

Span::Span(const LogTarget& target, Level level, std::string_view name,
           std::span<const Field> fields) {
  const Pipeline* pipeline = current_pipeline();
  // Leaves node_ null and the task's current span untouched, so spans opened inside a rejected one
  // attach to the nearest accepted span above it.
  if (pipeline == nullptr || !target.enabled(level)) return;

  // Counts from 1 because ClosedSpan uses parent id 0 for a root.
  static std::atomic<std::uint64_t> next_id{1};
  auto node = std::make_shared<Node>();
  node->target = target.path();
  node->level = level;
  node->name = name;
  node->id = next_id.fetch_add(1, std::memory_order_relaxed);
  node->colors = pipeline->options.colors;
  node->parent = SpanLocal::get();
  // Only a root draws a trace id and asks the sampler; children copy both, so a trace is sampled
  // whole or not at all.
  if (node->parent) {
    node->trace_id = node->parent->trace_id;
    node->sampled = node->parent->sampled;
  } else {
    node->trace_id = new_trace_id();
    node->sampled = pipeline->sampler.sampled(node->trace_id);
  }
  node->span_id = new_span_id();
  // Only an exported span needs its times; an unsampled one skips the clock.
  if (pipeline->options.on_span_close && node->sampled) node->start_unix_nanos = unix_nanos_now();
  node->fields.assign(fields.begin(), fields.end());
  node->render();

  previous_ = node->parent;
  node_ = std::move(node);
  // Made current last: if a step above throws, the enclosing span stays current. That matters
  // because the destructor does not run for a constructor that failed.
  SpanLocal::set(node_);
}

Span::~Span() {
  if (!node_) return;
  // Restored before the hook runs. The hook is called with this node's mutex held, so an event it
  // logs must not find this node in the chain, where write_event would lock the same mutex again.
  SpanLocal::set(std::move(previous_));
  const Pipeline* pipeline = current_pipeline();
  if (pipeline == nullptr || !pipeline->options.on_span_close) return;
  try {
    const std::int64_t end = node_->sampled ? unix_nanos_now() : 0;
    std::lock_guard lock(node_->mutex);
    // Read without the parent's lock: its id and span_id do not change after construction.
    const Node* parent = node_->parent.get();
    // Name and fields are views into the node, kept stable by the lock during the call; a hook
    // must copy what it wants to keep.
    const ClosedSpan closed{node_->target,
                            node_->level,
                            node_->name,
                            node_->id,
                            parent ? parent->id : 0,
                            node_->fields,
                            node_->trace_id,
                            node_->span_id,
                            parent ? parent->span_id : SpanId{},
                            node_->sampled,
                            node_->start_unix_nanos,
                            end};
    pipeline->options.on_span_close(closed);
  } catch (...) {
    // A failing hook must not take the code that ended the span with it.
  }
}

// Requires a non-null node_, which record checks. The value and the rendering change under one
// lock, so an event sees either the old text or the new one. Only the first declared field of that
// name is set.
void Span::record_field(Field field) {
  std::lock_guard lock(node_->mutex);
  for (Field& declared : node_->fields) {
    if (declared.name != field.name) continue;
    declared.value = std::move(field.value);
    declared.recorded = true;
    declared.kind = field.kind;
    node_->render();
    return;
  }
}

// Needs no pipeline, so it works before one is installed, and it uses standard output even when
// the pipeline's fd is another descriptor.
void print_notice(std::string_view line) {
  Buffer buffer;
  util::append_escaped(buffer, line);
  buffer.push_back('\n');
  write_line(STDOUT_FILENO, {buffer.data(), buffer.size()});
}

namespace detail {

// Does not test the level itself: the KOVRA_ macros have done so through enabled(). The line is
// built in a local buffer first, and the write lock is taken only for the finished text.
void write_event(const LogTarget& target, Level level, std::string_view message,
                 std::span<const Field> fields) {
  const Pipeline* pipeline = current_pipeline();
  if (pipeline == nullptr) return;
  const bool colors = pipeline->options.colors;

  Buffer line;
  char time[util::kRfc3339MicrosLength];
  util::write_rfc3339_micros(util::now_micros(), time);
  append_styled(line, colors, kDim, {time, sizeof time});
  line.push_back(' ');
  if (colors) append(line, level_color(level));
  // Pads to five characters, so "INFO" becomes " INFO" and the columns after it line up.
  fmt::format_to(std::back_inserter(line), "{:>5}", level_name(level));
  if (colors) append(line, kReset);
  line.push_back(' ');

  // Holding the innermost node keeps its ancestors alive through their parent pointers, which
  // makes the raw pointers in chain valid for this block.
  if (const auto span = SpanLocal::get()) {
    // Outermost first; spans are rarely more than a few deep.
    std::vector<const Span::Node*> chain;
    for (const Span::Node* node = span.get(); node != nullptr; node = node->parent.get()) {
      chain.push_back(node);
    }
    // Locks one node at a time, just long enough to copy its text. An outer "a{x=1}:" and an inner
    // "b:" print as "a{x=1}:b:".
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      std::lock_guard lock((*it)->mutex);
      append(line, (*it)->rendered);
    }
    line.push_back(' ');
  }
  if (colors) append(line, kDim);
  append(line, target.path());
  line.push_back(':');
  if (colors) append(line, kReset);
  line.push_back(' ');

  util::append_escaped(line, message);
  // With an empty message the first field follows the space after the target directly, avoiding a
  // double space.
  append_fields(line, fields, !message.empty());
  line.push_back('\n');
  write_line(pipeline->options.fd, {line.data(), line.size()});
}

}  // namespace detail

bool install_pipeline(PipelineOptions options) {
  // Held across the check and the publish, so of two concurrent callers one installs its pipeline
  // and the other gets false.
  std::lock_guard lock(g_install_mutex);
  if (current_pipeline() != nullptr) return false;
  install_protobuf_log_handler();
  publish(std::make_unique<Pipeline>(std::move(options)));
  return true;
}

// Skips the check for an installed pipeline. The generation bump makes each LogTarget look up its
// threshold again, while spans already open keep the colors and sampling decision they were
// created with.
void replace_pipeline_for_testing(PipelineOptions options) {
  std::lock_guard lock(g_install_mutex);
  install_protobuf_log_handler();
  publish(std::make_unique<Pipeline>(std::move(options)));
}

}  // namespace kovra::telemetry
