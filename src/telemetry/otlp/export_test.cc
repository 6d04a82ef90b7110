// Trace export end to end: spans of real call paths, through the logging pipeline's close hook,
// the sampler, the queue and the gRPC exporter, to a collector on 127.0.0.1.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "telemetry/log.h"
#include "telemetry/otlp/fake_collector.h"
#include "telemetry/otlp/grpc_exporter.h"
#include "telemetry/otlp/tracer_provider.h"
#include "telemetry/pipeline.h"
#include "telemetry/setup/telemetry.h"
#include "testing/async.h"
#include "testing/closed_port.h"
#include "testing/scoped_env.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::telemetry::otlp {
namespace {

namespace asio = boost::asio;
namespace common = opentelemetry::proto::common::v1;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using testing::ReceivedSpan;
using ::testing::UnorderedElementsAre;

// Target of the spans the tests open themselves. A filter such as "info,kovra::control::kv=debug"
// does not name it, so these spans fall under the plain "info" part.
constinit LogTarget kLog{"kovra::worker::test"};

// An upper bound, not a delay: the waits that take it return as soon as the count they ask for is
// reached.
constexpr milliseconds kWait{10000};

// Lines go to /dev/null; after the test the log drops everything again, so that no later test
// feeds a provider of this one.
class TraceExportTest : public ::testing::Test {
 protected:
  // The order matters: the pipeline that writes to null_fd_ is replaced before the descriptor is
  // closed, so no line can go to a closed or reused number. Replacing it also drops the close
  // hook, and with it the hook's share of a test's provider.
  ~TraceExportTest() override {
    replace_pipeline_for_testing({*LevelFilter::parse("off"), false, STDOUT_FILENO, {}});
    ::close(null_fd_);
  }

  // What init would set up from the environment, installed for this test.
  TelemetryGuard install_from_env() {
    // The environment is read here, so a test sets its variables before this call. The descriptor
    // is swapped before the pipeline is installed, so the installed pipeline writes to /dev/null
    // from its first line.
    TelemetrySetup setup = build_telemetry(TelemetryConfig::from_env("kovra-node"));
    setup.pipeline.fd = null_fd_;
    replace_pipeline_for_testing(std::move(setup.pipeline));
    // The guard is a member of a local, which a plain return would try to copy; the move hands the
    // duty to flush to the caller.
    return std::move(setup.guard);
  }

  // A pipeline (filter "trace") that feeds `provider`.
  void install_feeding(const std::shared_ptr<TracerProvider>& provider) {
    // The hook captures its own shared_ptr, so the provider stays alive for as long as the
    // pipeline can still hand it spans.
    replace_pipeline_for_testing(
        {*LevelFilter::parse("trace"), false, null_fd_,
         [provider](const ClosedSpan& span) { provider->on_span_close(span); }});
  }

  // The baseline for tests that go through install_from_env; they call this first and then
  // override single variables. The sample ratio is unset so that a value from the surrounding
  // shell cannot thin out the expected spans.
  void export_to(const testing::FakeCollector& collector) {
    env_.set("KOVRA_OTEL_ENABLED", "true")
        .set("OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint())
        .set("OTEL_SERVICE_NAME", "kovra-test")
        .unset("KOVRA_OTEL_SAMPLE_RATIO")
        .set(kLogFilterVariable, "info");
  }

  kovra::testing::ScopedEnv env_;
  const int null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
};

// The prefix keeps the wire type visible: the integer 2 becomes "int:2" and the text "2" becomes
// "str:2", so a field sent with the wrong type fails the comparison. A kind other than int, bool
// or string ends up as "str:" with nothing after it, and a repeated key keeps its last value.
std::map<std::string, std::string> attribute_texts(const ReceivedSpan& received) {
  std::map<std::string, std::string> out;
  for (const auto& attribute : received.span.attributes()) {
    const common::AnyValue& value = attribute.value();
    switch (value.value_case()) {
      case common::AnyValue::kIntValue:
        out[attribute.key()] = "int:" + std::to_string(value.int_value());
        break;
      case common::AnyValue::kBoolValue:
        out[attribute.key()] = value.bool_value() ? "bool:true" : "bool:false";
        break;
      default:
        out[attribute.key()] = "str:" + value.string_value();
    }
  }
  return out;
}

// Returns the first match, or nullptr. The pointer leads into `spans`, so it holds only while that
// vector lives unchanged; callers therefore keep the vector in a local.
const ReceivedSpan* find(const std::vector<ReceivedSpan>& spans, std::string_view name) {
  for (const auto& span : spans) {
    if (span.span.name() == name) return &span;
  }
  return nullptr;
}

// Keeps order and duplicates, so matching the list also checks how many spans arrived.
std::vector<std::string> names(const std::vector<ReceivedSpan>& spans) {
  std::vector<std::string> out;
  for (const auto& span : spans) out.push_back(span.span.name());
  return out;
}

// A turn of the worker that writes to a SqliteKvStore: its own span, and the store's three.
// With the store's DEBUG spans filtered out, only the turn is exported.
TEST_F(TraceExportTest, ARealCallPathArrivesWithParentLinksAndFields) {
  struct Case {
    const char* filter;
    bool store_spans;
  };
  // The same calls run under both filters; only the expected spans differ, four in the first case
  // and one in the second.
  for (const Case c : {Case{"info,kovra::control::kv=debug", true}, Case{"info", false}}) {
    SCOPED_TRACE(c.filter);
    testing::FakeCollector collector;
    export_to(collector);
    env_.set(kLogFilterVariable, c.filter);
    // The directory and the runtime are declared outside the inner block, so both outlive the
    // store that uses them.
    control::kv::sqlite::testing::TempDir dir;
    util::Runtime runtime(util::RuntimeOptions{.threads = 2});
    {
      // Declared before the store, so it is destroyed after it: the flush comes once the spans of
      // the block have ended.
      TelemetryGuard guard = install_from_env();
      ASSERT_TRUE(guard.exporting());
      const auto store = kovra::testing::run_bounded(
          runtime,
          control::kv::sqlite::SqliteKvStore::create(
              runtime, control::kv::sqlite_url_for_path(dir.path() / "kv.db"), "kovra_kv_store"));
      // The coroutine reaches `store` through the closure, not through its own frame. The closure
      // is a temporary that lives to the end of this full expression, which covers the whole
      // run_bounded call.
      kovra::testing::run_bounded(runtime, [&]() -> asio::awaitable<void> {
        // "attempt" is declared without a value and filled in by the record call below; "never" is
        // declared and left empty, to check that such a field is not exported.
        Span turn(kLog, "WorkerEventHandler.handle_session_message",
                  {field("session_id", "s-1"), declared("attempt"), declared("never")});
        turn.record("attempt", 2);
        // Awaited while `turn` is still open, which is what makes the turn the parent of the
        // store's spans. The one-byte value "v" is the source of the value_bytes of 1 expected
        // below.
        co_await store->set(control::keys::ResourceKey("default", "", "Agent", "bot"), "v");
      }());
    }  // the guard's release sends what is queued

    const auto spans = collector.spans();
    const ReceivedSpan* turn = find(spans, "WorkerEventHandler.handle_session_message");
    ASSERT_NE(turn, nullptr);
    // An empty parent id marks a root. Ids travel as raw bytes, 16 for a trace and 8 for a span,
    // not as hex text.
    EXPECT_EQ(turn->span.parent_span_id(), "");
    EXPECT_EQ(turn->span.trace_id().size(), 16u);
    EXPECT_EQ(turn->span.span_id().size(), 8u);
    // Compares the whole map, so an extra attribute fails too, including one for "never".
    EXPECT_EQ(attribute_texts(*turn), (std::map<std::string, std::string>{{"session_id", "str:s-1"},
                                                                          {"attempt", "int:2"}}));
    // Holds for the turn and the store's spans alike: the scope name does not vary with the log
    // target a span came from.
    for (const auto& span : spans) {
      EXPECT_EQ(span.service_name, "kovra-test") << span.span.name();
      EXPECT_EQ(span.scope_name, "kovra-worker") << span.span.name();
      EXPECT_EQ(span.scope_version, "") << span.span.name();
      EXPECT_EQ(span.span.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_INTERNAL);
      EXPECT_GT(span.span.start_time_unix_nano(), 0u) << span.span.name();
      EXPECT_LE(span.span.start_time_unix_nano(), span.span.end_time_unix_nano());
    }
    if (!c.store_spans) {
      EXPECT_THAT(names(spans), ElementsAre("WorkerEventHandler.handle_session_message"));
      continue;
    }
    // The list is exact, so it also requires that creating the store under the same filter exports
    // no span. The order is left open.
    EXPECT_THAT(names(spans), UnorderedElementsAre(
                                  "WorkerEventHandler.handle_session_message", "SqliteKvStore.set",
                                  "SqliteKvStore.acquire_connection", "SqliteKvStore.query"));
    const ReceivedSpan* set = find(spans, "SqliteKvStore.set");
    const ReceivedSpan* acquire = find(spans, "SqliteKvStore.acquire_connection");
    const ReceivedSpan* query = find(spans, "SqliteKvStore.query");
    ASSERT_TRUE(set && acquire && query);
    // The expected tree is turn, then set, then acquire_connection and query side by side under
    // set.
    EXPECT_EQ(set->span.parent_span_id(), turn->span.span_id());
    EXPECT_EQ(acquire->span.parent_span_id(), set->span.span_id());
    EXPECT_EQ(query->span.parent_span_id(), set->span.span_id());
    for (const ReceivedSpan* span : {set, acquire, query}) {
      EXPECT_EQ(span->span.trace_id(), turn->span.trace_id()) << span->span.name();
    }
    // at() throws on a missing key, so an absent attribute fails the test instead of comparing as
    // an empty text.
    const auto set_attributes = attribute_texts(*set);
    EXPECT_EQ(set_attributes.at("db.system"), "str:sqlite");
    EXPECT_EQ(set_attributes.at("db.operation"), "str:set");
    EXPECT_EQ(set_attributes.at("kovra.kv.table"), "str:kovra_kv_store");
    EXPECT_EQ(set_attributes.at("value_bytes"), "int:1");
    EXPECT_EQ(set_attributes.at("rows_affected"), "int:1");
    // The elapsed time differs from run to run, so just its type is checked.
    EXPECT_TRUE(set_attributes.at("query_elapsed_us").starts_with("int:"));
  }
}

// At ratio 0 no root is sampled, so nothing inside one is either.
TEST_F(TraceExportTest, SampleRatioDecidesPerRootAndChildrenFollow) {
  struct Case {
    const char* ratio;
    std::size_t spans;
  };
  // Twenty roots with one child each make 40 spans at ratio 1. The negative ratio is expected to
  // export all 40 as well, not to act like 0.
  for (const Case c : {Case{"0", 0}, Case{"1", 40}, Case{"-0.5", 40}}) {
    SCOPED_TRACE(c.ratio);
    testing::FakeCollector collector;
    export_to(collector);
    env_.set("KOVRA_OTEL_SAMPLE_RATIO", c.ratio);
    {
      TelemetryGuard guard = install_from_env();
      for (int i = 0; i < 20; ++i) {
        // The child is opened inside the root's scope and closes before it, so it belongs to that
        // root and shares its sampling decision.
        Span root(kLog, "Root.op", {field("i", i)});
        Span child(kLog, "Child.op", {});
      }
    }
    // Read after the guard is gone, since spans may still be queued before that.
    EXPECT_EQ(collector.spans().size(), c.spans);
  }
}

// Only the exact switch values turn export on; without an endpoint there is no export and no
// message.
TEST_F(TraceExportTest, OnlyTheExactSwitchValuesTurnExportOn) {
  struct Case {
    std::optional<std::string> enabled;
    bool with_endpoint;
    bool exported;
  };
  // Letter case is not simply ignored: "YES" and "on" switch export on, while "True" and "On" do
  // not. "1 " shows that a trailing space is not trimmed. The last row has a valid switch but no
  // endpoint.
  const Case cases[] = {
      {"True", true, false},       {"1 ", true, false},  {"On", true, false},
      {std::nullopt, true, false}, {"true", true, true}, {"1", true, true},
      {"YES", true, true},         {"on", true, true},   {"true", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled.value_or("<unset>") + (c.with_endpoint ? "" : " no endpoint"));
    testing::FakeCollector collector;
    export_to(collector);
    // Overrides the "true" from export_to; the empty optional stands for a variable that is not
    // set.
    env_.set("KOVRA_OTEL_ENABLED", c.enabled);
    if (!c.with_endpoint) env_.unset("OTEL_EXPORTER_OTLP_ENDPOINT");
    ::testing::internal::CaptureStderr();
    {
      TelemetryGuard guard = install_from_env();
      EXPECT_EQ(guard.exporting(), c.exported);
      Span root(kLog, "Root.op", {});
    }
    // Capturing starts before set-up and ends after the guard's release, so neither may print
    // anything in any of the cases.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(collector.spans().size(), c.exported ? 1u : 0u);
  }
}

// Start-up ends with the exporter's error when the endpoint cannot be used; nothing is
// installed then.
TEST_F(TraceExportTest, InitFailsOnAnEndpointThatIsNotAValidUri) {
  // The first two fail to parse, one for lack of a scheme and one for its leading space.
  // "localhost:4317" does parse, with "localhost" as the scheme, and is refused because that is
  // neither http nor https.
  for (const char* endpoint : {"not a uri", " http://127.0.0.1:4317", "localhost:4317"}) {
    SCOPED_TRACE(endpoint);
    TelemetryConfig config{true, endpoint, "kovra-node", 1.0};
    // Both entry points are checked, as init must pass the error on and not swallow it.
    EXPECT_THROW(build_telemetry(config), Error);
    EXPECT_THROW(init(config), Error);
  }
  // With export off the endpoint is never looked at.
  EXPECT_FALSE(build_telemetry({false, "not a uri", "kovra-node", 1.0}).guard.exporting());
}

// With the collector down, the spans of many tasks end without waiting on it: every one is
// either dropped at the full queue or lost in a failed export, and counted.
TEST_F(TraceExportTest, ACollectorThatIsDownDelaysNothing) {
  kovra::testing::ClosedPort closed;
  // Small limits on purpose: 1600 spans meet a queue of 16 that empties in batches of 4, so both
  // ways of losing a span can occur.
  auto provider = std::make_shared<TracerProvider>(
      OtlpGrpcExporter::create(closed.endpoint(), "kovra-test"),
      BatchOptions{
          .max_queue_size = 16, .max_export_batch_size = 4, .schedule_delay = milliseconds(1)});
  install_feeding(provider);
  util::Runtime runtime(util::RuntimeOptions{.threads = 4});
  constexpr int kTasks = 8, kRoots = 100;
  kovra::testing::run_bounded(runtime, []() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<util::Task> tasks;
    for (int t = 0; t < kTasks; ++t) {
      // The task number is a parameter, not a capture: parameters are copied into the coroutine's
      // frame, while a capture would stay in `work`, which is gone at the end of this loop pass.
      auto work = [](int t) -> asio::awaitable<void> {
        for (int i = 0; i < kRoots; ++i) {
          Span root(kLog, "Root.op", {field("task", t)});
          Span child(kLog, "Child.op", {field("i", i)});
        }
        co_return;
      };
      tasks.push_back(util::spawn(executor, work(t)));
    }
    // Joining starts only after all tasks are spawned, so they compete for the queue.
    for (const auto& task : tasks) co_await task.join();
  }());

  // Shut down before reading the counters, so that no span is still queued or in flight and the
  // sum can be exact. The outcome is not checked, since the exports are meant to fail.
  provider->shutdown();
  const ExportStats stats = provider->stats();
  EXPECT_EQ(stats.exported, 0u);
  EXPECT_GT(stats.failed, 0u);
  // Each root brings one child: 2 * 8 * 100 = 1600 spans, each counted in exactly one of the two
  // numbers.
  EXPECT_EQ(stats.failed + stats.dropped_queue_full, 2u * kTasks * kRoots);
}

// While the collector holds the first export, callers go on: the queue takes what fits and
// the rest is dropped and counted; once the collector answers, the queued spans arrive.
TEST_F(TraceExportTest, AStuckCollectorMakesTheQueueDropNotTheCaller) {
  testing::FakeCollector collector;
  // Held before the first span ends, so that the very first export blocks.
  collector.hold();
  // With a batch size of 1 a single span is enough to start an export, and the one-hour delay
  // keeps the timer out of the test.
  auto provider =
      std::make_shared<TracerProvider>(OtlpGrpcExporter::create(collector.endpoint(), "kovra-test"),
                                       BatchOptions{.max_queue_size = 8,
                                                    .max_export_batch_size = 1,
                                                    .schedule_delay = std::chrono::hours(1)});
  install_feeding(provider);
  { Span first(kLog, "First.op", {}); }
  // Once the call has arrived, the first span has left the queue and the exporter is blocked.
  // Without this wait it might still take one of the 8 places, and the number of drops would vary.
  ASSERT_TRUE(collector.wait_for_calls(1, kWait));

  util::Runtime runtime(util::RuntimeOptions{.threads = 2});
  kovra::testing::run_bounded(runtime, []() -> asio::awaitable<void> {
    // Each span closes at the end of its pass. Of the 13, the first 8 fill the queue and the other
    // 5 find it full.
    for (int i = 0; i < 8 + 5; ++i) Span span(kLog, "Later.op", {field("i", i)});
    co_return;
  }());
  EXPECT_EQ(provider->stats().dropped_queue_full, 5u);

  // Comes before shutdown, which has to get the held call and the 8 queued spans through.
  collector.release();
  EXPECT_EQ(provider->shutdown(), std::nullopt);
  // The first span plus the 8 that fitted in the queue.
  EXPECT_EQ(provider->stats().exported, 9u);
  EXPECT_EQ(collector.spans().size(), 9u);
}

// Releasing the guard flushes; when that cannot finish, one line on standard error says why.
TEST_F(TraceExportTest, TheGuardReportsAFailedShutdownOnStandardError) {
  testing::FakeCollector collector;
  collector.hold();
  // The short shutdown timeout makes the flush give up while the collector still holds the call.
  auto provider =
      std::make_shared<TracerProvider>(OtlpGrpcExporter::create(collector.endpoint(), "kovra-test"),
                                       BatchOptions{.max_export_batch_size = 1,
                                                    .schedule_delay = std::chrono::hours(1),
                                                    .shutdown_timeout = milliseconds(100)});
  install_feeding(provider);
  TelemetryGuard guard(provider);
  { Span stuck(kLog, "Stuck.op", {}); }
  // Makes sure the first span is inside the blocked call, so that the two after it stay in the
  // queue.
  ASSERT_TRUE(collector.wait_for_calls(1, kWait));
  { Span queued(kLog, "Queued.op", {}); }
  { Span queued(kLog, "Queued.op", {}); }

  ::testing::internal::CaptureStderr();
  // Assigning an empty guard releases the old one here, inside the capture; at the end of the
  // scope its message would come too late to be read.
  guard = TelemetryGuard();
  // The three spans are the one in the held call and the two still queued.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "failed to shut down OpenTelemetry tracer provider: timed out after 100 ms; 3 spans "
            "not exported\n");
}

}  // namespace
}  // namespace kovra::telemetry::otlp
