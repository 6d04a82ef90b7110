/*
 * Exercises the log through its macros and Span objects and compares what comes out with exact
 * text, regular expressions or lists of closed spans. The line tests read back text through
 * CapturedLog; the trace tests use TraceCapture, which discards the lines and keeps what the close
 * hook reports. In both cases the capture is created before the first event or span of the test.
 * Block scopes carry meaning here: a span reaches the hook when it closes, so the braces decide
 * both which lines show it and where it stands in the list. Several tests add threads or
 * coroutines to check that lines stay whole and spans follow their task.
 */
#include "telemetry/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "telemetry/pipeline.h"
#include "testing/captured_log.h"
#include "util/context_executor.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::telemetry {
namespace {

namespace asio = boost::asio;

// Shared by all the tests below. Its name is both the text expected before each message and the
// key that filter directives such as "kovra::telemetry::test=warn" match on.
constinit LogTarget kLog{"kovra::telemetry::test"};

// Matches exactly 27 characters: 10 for the date, T, 8 for the time, a dot, 6 digits of fraction
// and Z. Tests that cut the time off with substr(27) rely on that width. It holds no capture
// group, so patterns built on it number their own groups from 1.
const std::string kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

TEST(LogLine, HasTheFixedFormat) {
  testing::CapturedLog log;
  KOVRA_WARN(kLog, "Failed to publish", field("topic", "kovra.session.control"),
             field("attempt", 3), quoted("path", "a \"b\"\n"));

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Inside the raw string, two backslashes are the regex for one backslash in the line. The quotes
  // and the newline of the path value are thus expected as backslash-quote and backslash-n, while
  // the unquoted topic and attempt appear bare.
  const std::regex expected("^" + kTime +
                            R"(  WARN kovra::telemetry::test: Failed to publish )"
                            R"(topic=kovra.session.control attempt=3 path="a \\"b\\"\\n"$)");
  EXPECT_TRUE(std::regex_match(lines[0], expected)) << lines[0];
}

// Whatever a value holds, an event stays one line and sends no control to the terminal that
// shows it; text without controls reads exactly as given.
TEST(LogLine, EscapesControlsAndInvalidUtf8InEveryValue) {
  // `shown` is the expected text wherever the value appears unquoted. `shown_quoted` is filled in
  // only where quoting escapes more than that, as it does for quotes and backslashes.
  struct Case {
    const char* name;
    std::string value;
    std::string shown;
    std::string shown_quoted = {};  // empty: `shown` in quotes
  };
  // Some literals are split after a hex escape because \x takes in all the hex digits that follow:
  // "\x80b" would be read as one escape, not as a byte and the letter b. The NUL case passes its
  // length of 3, since the string would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"plain", "kovra.session.control", "kovra.session.control"},
      {"spaces, quotes, backslashes and punctuation", R"(a "b" c:\d {e}=f)", R"(a "b" c:\d {e}=f)",
       R"("a \"b\" c:\\d {e}=f")"},
      {"non-ASCII letters",
       "gr\xc3\xbc\xc3\x9f"
       "e \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "gr\xc3\xbc\xc3\x9f"
       "e \xe6\x97\xa5 \xf0\x9f\x98\x80"},
      {"U+00A0, just past the C1 controls",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"newline", "s-1\n2026-01-05T09:30:00.000000Z ERROR kovra_node: Stopping the node",
       R"(s-1\n2026-01-05T09:30:00.000000Z ERROR kovra_node: Stopping the node)"},
      {"carriage return", "a\rb", R"(a\rb)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"NUL", std::string("a\0b", 3), R"(a\u{0}b)"},
      {"ESC", "\x1b[31mred\x1b[0m", R"(\u{1b}[31mred\u{1b}[0m)"},
      {"DEL", "a\x7f", R"(a\u{7f})"},
      {"C1 NEL and CSI",
       "a\xc2\x85"
       "b\xc2\x9b"
       "2J",
       R"(a\u{85}b\u{9b}2J)"},
      {"a lone continuation byte",
       "a\x80"
       "b",
       R"(a\x80b)"},
      {"a raw C1 byte",
       "a\x9b"
       "2J",
       R"(a\x9b2J)"},
      {"a cut sequence", "a\xe6\x97", R"(a\xe6\x97)"},
      {"an overlong newline", "a\xc0\x8a", R"(a\xc0\x8a)"},
      {"a byte that starts nothing", "\xff", R"(\xff)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the text read below holds the line of this case alone.
    testing::CapturedLog log;
    {
      // The value goes through four places in one line: a span field, the message itself, a plain
      // field and a quoted field.
      Span span(kLog, "A.b", {field("in_span", c.value)});
      KOVRA_WARN(kLog, c.value, field("value", c.value), quoted("quoted", c.value));
    }
    const std::string text = log.text();
    // The single newline allowed is the one that ends the line; a raw newline let through from any
    // of the four places would raise the count.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    const std::string shown_quoted = c.shown_quoted.empty() ? '"' + c.shown + '"' : c.shown_quoted;
    // Position 27 is the first character after the timestamp. The comparison is exact to the end
    // of the line, so a stray byte anywhere in it fails the case.
    EXPECT_EQ(text.substr(27), "  WARN A.b{in_span=" + c.shown +
                                   "}: kovra::telemetry::test: " + c.shown + " value=" + c.shown +
                                   " quoted=" + shown_quoted + "\n");
  }
}

TEST(LogLine, LevelsAreRightAlignedInFiveCharacters) {
  testing::CapturedLog log;
  KOVRA_TRACE(kLog, "m");
  KOVRA_DEBUG(kLog, "m");
  KOVRA_INFO(kLog, "m");
  KOVRA_WARN(kLog, "m");
  KOVRA_ERROR(kLog, "m");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  const std::string_view levels[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  for (std::size_t i = 0; i < 5; ++i) {
    // The seven characters after the timestamp are a space, the level padded on the left to five,
    // and a space. For info that gives two spaces, INFO and one space.
    EXPECT_EQ(lines[i].substr(27, 7), " " + std::string(levels[i]) + " ") << lines[i];
  }
}

TEST(LogLine, ShowsEnclosingSpansOutermostFirst) {
  testing::CapturedLog log;
  {
    Span outer(kLog, "WorkerEventHandler.handle_session_message",
               {field("session_id", "s-1"), field("agent", "bot")});
    // A span without fields is expected without braces, so the path reads "...{session_id=s-1
    // agent=bot}:SqliteKvStore.query:".
    Span inner(kLog, "SqliteKvStore.query");
    KOVRA_INFO(kLog, "inside both");
  }
  KOVRA_INFO(kLog, "outside");

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex("^" + kTime +
                 R"(  INFO WorkerEventHandler\.handle_session_message\{session_id=s-1 )"
                 R"(agent=bot\}:SqliteKvStore\.query: kovra::telemetry::test: inside both$)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("^" + kTime + R"(  INFO kovra::telemetry::test: outside$)")))
      << lines[1];
}

TEST(LogLine, ColoursWhenAsked) {
  testing::CapturedLog log("info", /*colors=*/true);
  Span span(kLog, "A.b");
  KOVRA_ERROR(kLog, "red");
  const std::string text = log.text();
  // ESC[31m switches to red, ESC[1m to bold and ESC[0m resets, so the level is expected in red and
  // the span name in bold, each reset right after its own text.
  EXPECT_NE(text.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << text;
  EXPECT_NE(text.find("\x1b[1mA.b\x1b[0m"), std::string::npos) << text;
}

TEST(LogFilter, RejectedEventsAreNotFormatted) {
  testing::CapturedLog log("info,kovra::telemetry::test=warn");
  int evaluated = 0;
  // Counts how often the arguments of an event are evaluated, which shows whether the level check
  // comes before them.
  const auto expensive = [&] {
    ++evaluated;
    return 1;
  };
  KOVRA_INFO(kLog, "dropped", field("n", expensive()));
  KOVRA_WARN(kLog, "kept", field("n", expensive()));
  {
    Span rejected(kLog, "Rejected.span");  // info span below the warn threshold
    KOVRA_ERROR(kLog, "no span shown");
  }
  // Only the warn event ran the lambda. A count of 2 would mean that the dropped info event still
  // paid for building its field.
  EXPECT_EQ(evaluated, 1);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" kovra::telemetry::test: kept n=1"), std::string::npos);
  // A rejected span is left out of the lines inside it, but it does not hold back the error event,
  // which passes the filter by its own level.
  EXPECT_EQ(lines[1].find("Rejected.span"), std::string::npos);
}

TEST(LogLine, ConcurrentLinesNeverInterleave) {
  testing::CapturedLog log("info");
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats a letter of its own, a for thread 0 up to h for thread 7, so a piece
      // of another thread's line inside the payload breaks the run of equal letters.
      const std::string payload(300, static_cast<char>('a' + t));
      Span span(kLog, "Writer.run", {field("thread", t)});
      for (int i = 0; i < kLinesPerThread; ++i) {
        KOVRA_INFO(kLog, "line", field("i", i), field("payload", payload));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // Group 3 takes the first payload letter and \3{299} asks for 299 more of the same, 300 in all.
  // The one-digit thread number and the range a-h fit eight threads; a larger kThreads needs a
  // wider pattern.
  const std::regex line_form("^" + kTime +
                             R"(  INFO Writer\.run\{thread=(\d)\}: kovra::telemetry::test: line )"
                             R"(i=(\d+) payload=([a-h])\3{299}$)");
  // A missing entry starts at 0, so the first line seen from each thread must carry i=0 and each
  // later one the next number. This catches lost, repeated and reordered lines, whatever the
  // interleaving between threads.
  std::map<int, int> next_index;
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_form)) << line.substr(0, 120);
    const int thread = std::stoi(match[1]);
    EXPECT_EQ(match[3].str()[0], 'a' + thread);
    EXPECT_EQ(std::stoi(match[2]), next_index[thread]++);  // each thread's lines in order
  }
}

// Fields declared without a value stay out of the lines until recorded; a record shows on the
// lines written after it, in declaration order, and an undeclared name is ignored.
TEST(LogSpan, RecordsDeclaredFieldsLate) {
  testing::CapturedLog log;
  {
    Span outer(kLog, Level::info, "Store.get",
               {field("table", "kv"), declared("rows"), declared("bytes")});
    KOVRA_INFO(kLog, "before");
    outer.record("bytes", 12);
    outer.record("undeclared", 1);
    Span inner(kLog, "Store.query");
    KOVRA_INFO(kLog, "inner");
    // Recorded after bytes but shown before it, because rows was declared first. The second record
    // of bytes then replaces 12 with 13 instead of adding another entry.
    outer.record("rows", 1);
    outer.record("bytes", 13);
    KOVRA_INFO(kLog, "after");
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" Store.get{table=kv}: kovra"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" Store.get{table=kv bytes=12}:Store.query: kovra"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" Store.get{table=kv rows=1 bytes=13}:Store.query: kovra"),
            std::string::npos)
      << lines[2];
  EXPECT_EQ(log.text().find("undeclared"), std::string::npos);
}

TEST(LogSpan, CloseHookSeesFieldsAndParents) {
  // At debug, the outer and inner spans pass and the trace-level one is rejected, so the hook
  // should see two of the three spans closed in the block below.
  testing::CapturedLog log("info,kovra::telemetry::test=debug");
  {
    Span outer(kLog, Level::debug, "Outer.op",
               {field("a", 1), declared("late"), declared("never")});
    { Span inner(kLog, Level::debug, "Inner.op", {}); }
    { Span rejected(kLog, Level::trace, "Rejected.op", {}); }
    // Both child spans have closed by now, but the outer one is still open, so its hook call must
    // include this value.
    outer.record("late", "x");
  }
  // Still open when the list is read, so it must not appear there: the hook reports spans as they
  // close.
  Span root(kLog, Level::info, "Root.op", {});
  const auto spans = log.spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "Inner.op");
  EXPECT_EQ(spans[0].target, "kovra::telemetry::test");
  EXPECT_EQ(spans[1].name, "Outer.op");
  // Children close before the span around them, so the inner one comes first in the list. A
  // parent_id of 0 stands for a span without a parent.
  EXPECT_EQ(spans[0].parent_id, spans[1].id);
  EXPECT_EQ(spans[1].parent_id, 0u);
  EXPECT_EQ(spans[1].field_names(), (std::vector<std::string>{"a", "late", "never"}));
  EXPECT_EQ(spans[1].value("a"), "1");
  EXPECT_EQ(spans[1].value("late"), "x");
  // A field that was declared but not recorded keeps its name in the list and has no value, which
  // differs from an empty one.
  EXPECT_EQ(spans[1].value("never"), std::nullopt);
}

// Recording on a span while tasks spawned inside it write lines from other threads: every
// line shows the span whole (the thread sanitizer run covers the race).
TEST(LogSpan, RecordingWhileChildTasksWriteInsideIt) {
  testing::CapturedLog log("info");
  util::Runtime runtime(util::RuntimeOptions{.threads = 4});
  runtime.block_on([]() -> asio::awaitable<void> {
    Span span(kLog, Level::info, "Shared.op", {declared("n")});
    const auto executor = co_await asio::this_coro::executor;
    std::vector<util::Task> writers;
    for (int t = 0; t < 4; ++t) {
      // This closure is destroyed at the end of each loop pass while its coroutine may still be
      // running, so it must capture nothing. The coroutine uses only kLog, which is at namespace
      // scope, and its own locals.
      auto write = []() -> asio::awaitable<void> {
        for (int i = 0; i < 500; ++i) KOVRA_INFO(kLog, "line");
        co_return;
      };
      writers.push_back(util::spawn(executor, write()));
    }
    for (int i = 0; i < 2000; ++i) span.record("n", i);
    // Joining before the span leaves its scope keeps all 4 x 500 lines inside it.
    for (const auto& writer : writers) co_await writer.join();
  }());
  // The braces are optional because a writer may log before the first record of n, when the span
  // has no value to show.
  const std::regex form("^" + kTime +
                        R"(  INFO Shared\.op(\{n=\d+\})?: kovra::telemetry::test: line$)");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2000u);
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, form)) << line;
}

// A span entered by a coroutine is still its parent after the coroutine resumes on a thread
// that never ran it, and it does not show on threads that run other work.
TEST(LogSpan, FollowsTheCoroutineAcrossThreads) {
  testing::CapturedLog log;
  asio::io_context io;
  // An hour is far longer than the test runs, so it is the cancel below that resumes the
  // coroutine.
  asio::steady_timer gate(io, std::chrono::hours(1));
  std::atomic<bool> suspended{false};
  std::thread::id started_on, resumed_on;

  const util::ContextExecutor executor(io.get_executor(), std::make_shared<util::TaskContext>());
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        Span span(kLog, "Session.turn", {field("session_id", "s-7")});
        started_on = std::this_thread::get_id();
        suspended = true;
        // Cancelling the timer completes the wait with an error. redirect_error stores it here, so
        // the coroutine goes on instead of throwing.
        boost::system::error_code ignored;
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        resumed_on = std::this_thread::get_id();
        KOVRA_INFO(kLog, "after resume");
      },
      asio::detached);

  // The first thread stays alive until the end, so that the second cannot reuse its id.
  std::promise<void> finished;
  std::promise<void> first_done;
  // Runs handlers one at a time until the coroutine has set the flag. The flag is tested only
  // after run_one returns, and by then the coroutine is suspended at the gate.
  std::thread first([&] {
    while (!suspended) io.run_one();
    KOVRA_INFO(kLog, "first thread, no span");
    first_done.set_value();
    finished.get_future().wait();
  });
  // cancel() ends only waits that are already pending, so the coroutine must have reached the gate
  // first. This also fixes the order of the two lines checked below.
  first_done.get_future().wait();

  gate.cancel();
  std::thread second([&] { io.run_for(std::chrono::seconds(10)); });
  second.join();
  // Must come before first.join(), because the first thread is blocked on this promise.
  finished.set_value();
  first.join();

  EXPECT_NE(started_on, resumed_on);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("  INFO kovra::telemetry::test: first thread, no span"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(
      lines[1].find("  INFO Session.turn{session_id=s-7}: kovra::telemetry::test: after resume"),
      std::string::npos)
      << lines[1];
}

// What the close hook sees of a span's place in its trace.
struct TracedSpan {
  std::string name;
  TraceId trace_id;
  SpanId span_id;
  SpanId parent_span_id;
  bool sampled;
  std::int64_t start, end;
  // Maps the field name to the value as text and the kind it was given as.
  std::map<std::string, std::pair<std::string, FieldKind>> fields;  // recorded ones
};

// Installs a pipeline (filter "trace", lines to /dev/null) that keeps every closed span, at the
// given sample ratio; afterwards the log drops everything again.
class TraceCapture {
 public:
  explicit TraceCapture(double sample_ratio) {
    // The hook holds its own reference to the store and no pointer to this object, so the store
    // lives as long as either of them needs it.
    auto spans = spans_;
    auto keep = [spans](const ClosedSpan& closed) {
      TracedSpan span{.name = std::string(closed.name),
                      .trace_id = closed.trace_id,
                      .span_id = closed.span_id,
                      .parent_span_id = closed.parent_span_id,
                      .sampled = closed.sampled,
                      .start = closed.start_unix_nanos,
                      .end = closed.end_unix_nanos,
                      .fields = {}};
      for (const auto& field : closed.fields) {
        if (field.recorded) span.fields[std::string(field.name)] = {field.value, field.kind};
      }
      // Spans may close on several runtime threads. The copy is built before the lock is taken, so
      // only the append is serialised.
      std::lock_guard lock(spans->mutex);
      spans->ended.push_back(std::move(span));
    };
    replace_pipeline_for_testing(
        {*LevelFilter::parse("trace"), false, null_fd_, std::move(keep), sample_ratio});
  }
  ~TraceCapture() {
    // The pipeline is replaced before the descriptor is closed, so that the installed one does not
    // refer to a closed descriptor.
    replace_pipeline_for_testing({*LevelFilter::parse("off"), false, STDOUT_FILENO, {}});
    ::close(null_fd_);
  }

  std::vector<TracedSpan> spans() const {
    std::lock_guard lock(spans_->mutex);
    return spans_->ended;
  }

 private:
  struct Spans {
    std::mutex mutex;
    std::vector<TracedSpan> ended;
  };
  int null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::shared_ptr<Spans> spans_ = std::make_shared<Spans>();
};

// Roots draw a trace id and children inherit it; span ids link children to parents, also
// across a task spawned inside the span; times come in order.
TEST(LogSpan, CloseHookSeesTheTraceOfEachSpan) {
  TraceCapture capture(1.0);
  util::Runtime runtime(util::RuntimeOptions{.threads = 2});
  for (int root = 0; root < 2; ++root) {
    runtime.block_on([]() -> asio::awaitable<void> {
      Span outer(kLog, "Outer.op", {});
      { Span inner(kLog, "Inner.op", {}); }
      auto child = []() -> asio::awaitable<void> {
        Span spawned(kLog, "Spawned.op", {});
        co_return;
      };
      // Waiting here makes the spawned span close before the outer one. Each round therefore adds
      // inner, spawned, outer in that order, which the index arithmetic below depends on.
      co_await util::spawn(co_await asio::this_coro::executor, child()).join();
    }());
  }
  const auto spans = capture.spans();
  ASSERT_EQ(spans.size(), 6u);
  for (int root = 0; root < 2; ++root) {
    const TracedSpan& inner = spans[root * 3];
    const TracedSpan& spawned = spans[root * 3 + 1];
    const TracedSpan& outer = spans[root * 3 + 2];
    ASSERT_EQ(outer.name, "Outer.op");
    EXPECT_EQ(outer.parent_span_id, SpanId{});
    for (const TracedSpan* child : {&inner, &spawned}) {
      EXPECT_EQ(child->trace_id, outer.trace_id) << child->name;
      EXPECT_EQ(child->parent_span_id, outer.span_id) << child->name;
      EXPECT_NE(child->span_id, outer.span_id) << child->name;
      EXPECT_GE(child->start, outer.start) << child->name;
      EXPECT_LE(child->end, outer.end) << child->name;
    }
    for (const TracedSpan& span : spans) {
      EXPECT_TRUE(span.sampled) << span.name;
      EXPECT_GT(span.start, 0) << span.name;
      EXPECT_LE(span.start, span.end) << span.name;
    }
  }
  // The outer spans of the two rounds stand at 0 * 3 + 2 and 1 * 3 + 2.
  EXPECT_NE(spans[2].trace_id, spans[5].trace_id);
}

TEST(LogSpan, ChildrenFollowTheRootsSamplingDecision) {
  // At 0 and 1 the sampling decision is certain, so the result does not depend on chance.
  // Unsampled spans still reach the hook, which is why 20 rounds of two spans give 40 at both
  // ratios.
  for (const double ratio : {0.0, 1.0}) {
    TraceCapture capture(ratio);
    for (int i = 0; i < 20; ++i) {
      Span outer(kLog, "Outer.op", {});
      Span inner(kLog, "Inner.op", {});
    }
    const auto spans = capture.spans();
    ASSERT_EQ(spans.size(), 40u);
    for (const auto& span : spans) EXPECT_EQ(span.sampled, ratio == 1.0) << span.name;
  }
}

// Fields remember how their value was given, also when it is recorded late.
TEST(LogSpan, FieldsKeepTheKindOfTheirValue) {
  TraceCapture capture(1.0);
  {
    // The unsigned value is the largest of 64 bits and does not fit a signed integer, so its
    // digits must survive unchanged. The late field has no kind until record gives it a number.
    Span span(
        kLog, "Kinds.op",
        {field("int", -3), field("unsigned", std::uint64_t{18446744073709551615u}),
         field("flag", true), field("real", 1.5), field("text", "t"), field("char", 'c'),
         field("error", std::runtime_error("boom")), quoted("quoted", "q"), declared("late")});
    span.record("late", 7);
  }
  const auto spans = capture.spans();
  ASSERT_EQ(spans.size(), 1u);
  using Value = std::pair<std::string, FieldKind>;
  const std::map<std::string, Value> expected = {
      {"int", {"-3", FieldKind::integer}},
      {"unsigned", {"18446744073709551615", FieldKind::integer}},
      {"flag", {"true", FieldKind::boolean}},
      {"real", {"1.5", FieldKind::floating}},
      {"text", {"t", FieldKind::text}},
      {"char", {"c", FieldKind::text}},
      {"error", {"boom", FieldKind::text}},
      {"quoted", {"\"q\"", FieldKind::text}},
      {"late", {"7", FieldKind::integer}},
  };
  // Comparing whole maps also catches a field that is missing or was not expected.
  EXPECT_EQ(spans[0].fields, expected);
}

}  // namespace
}  // namespace kovra::telemetry
