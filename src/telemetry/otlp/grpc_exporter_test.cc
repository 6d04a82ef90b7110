#include "telemetry/otlp/grpc_exporter.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "telemetry/otlp/fake_collector.h"
#include "testing/closed_port.h"
#include "util/error.h"

namespace kovra::telemetry::otlp {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(OtlpEndpoint, HttpIsPlainTextAndHttpsIsTls) {
  struct Case {
    const char* endpoint;
    GrpcTarget want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4317", {"127.0.0.1:4317", false}},
      {"https://collector.example.com:4317", {"collector.example.com:4317", true}},
      {"HTTP://Collector:4317", {"Collector:4317", false}},
      {"http://collector", {"collector:80", false}},
      {"https://collector", {"collector:443", true}},
      {"http://collector:", {"collector:80", false}},
      {"http://[::1]:4317", {"[::1]:4317", false}},
      {"http://collector:4317/v1/traces?x=1", {"collector:4317", false}},
      {"https://user:token@collector:4317", {"collector:4317", true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_endpoint(c.endpoint), c.want) << c.endpoint;
  }
}

// Endpoints that cannot be used fail with a message that leaves the endpoint out (it may carry
// credentials).
TEST(OtlpEndpoint, RefusesWhatIsNotAnHttpOrHttpsUri) {
  const char* const cases[] = {
      "not a uri",
      " http://127.0.0.1:4317",  // passed as read: a blank in front is not a URI
      "http://127.0.0.1:4317 ",
      "127.0.0.1:4317",  // no scheme
      "localhost:4317",  // scheme "localhost"
      "grpc://collector:4317",
      "http:collector",  // no authority
      "http://",         // no host
      "http://:4317",
      "http://collector:99999",
      "http://collector:0",
      "http://user:s3cret@collector:port",
      "",
  };
  for (const char* endpoint : cases) {
    try {
      parse_endpoint(endpoint);
      ADD_FAILURE() << "accepted: " << endpoint;
    } catch (const Error& error) {
      EXPECT_THAT(error.what(), StartsWith("invalid OTLP endpoint: ")) << endpoint;
      EXPECT_THAT(error.what(), Not(HasSubstr("s3cret"))) << endpoint;
    }
  }
}

SpanRecord span_named(std::string name) {
  SpanRecord span;
  span.name = std::move(name);
  span.trace_id.fill(7);
  span.span_id.fill(9);
  span.attributes.push_back({"n", "3", FieldKind::integer});
  return span;
}

std::chrono::system_clock::time_point in(milliseconds duration) {
  return std::chrono::system_clock::now() + duration;
}

using kovra::testing::ClosedPort;

TEST(OtlpGrpcExporter, DeliversABatchAsOneExportCall) {
  testing::FakeCollector collector;
  const auto exporter = OtlpGrpcExporter::create(collector.endpoint(), "svc");
  const SpanRecord batch[] = {span_named("A.one"), span_named("A.two")};
  const ExportResult result = exporter->export_batch(batch, in(milliseconds(10000)));
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.rejected, 0u);
  ASSERT_EQ(collector.calls(), 1u);
  const auto spans = collector.spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].span.name(), "A.one");
  EXPECT_EQ(spans[1].span.name(), "A.two");
  EXPECT_EQ(spans[0].service_name, "svc");
  EXPECT_EQ(spans[0].span.attributes(0).value().int_value(), 3);
}

TEST(OtlpGrpcExporter, ReportsWhatTheCollectorRejected) {
  testing::FakeCollector collector;
  collector.reject(1, "span too large");
  const auto exporter = OtlpGrpcExporter::create(collector.endpoint(), "svc");
  const SpanRecord batch[] = {span_named("A.one"), span_named("A.two")};
  const ExportResult result = exporter->export_batch(batch, in(milliseconds(10000)));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.rejected, 1u);
  EXPECT_EQ(result.error, "span too large");
}

// Each way an export can fail comes back as a failed result, within its deadline.
TEST(OtlpGrpcExporter, FailuresComeBackAsResults) {
  const SpanRecord batch[] = {span_named("A.one")};
  {
    ClosedPort closed;
    const auto exporter = OtlpGrpcExporter::create(closed.endpoint(), "svc");
    const ExportResult result = exporter->export_batch(batch, in(milliseconds(10000)));
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.error, StartsWith("UNAVAILABLE: ")) << result.error;
  }
  {
    // https speaks TLS, which a plain-text collector cannot answer.
    testing::FakeCollector collector;
    const std::string endpoint = "https://127.0.0.1:" + std::to_string(collector.port());
    const auto exporter = OtlpGrpcExporter::create(endpoint, "svc");
    const ExportResult result = exporter->export_batch(batch, in(milliseconds(10000)));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(collector.calls(), 0u);
  }
  {
    testing::FakeCollector collector;
    collector.hold();
    const auto exporter = OtlpGrpcExporter::create(collector.endpoint(), "svc");
    const ExportResult result = exporter->export_batch(batch, in(milliseconds(200)));
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.error, StartsWith("DEADLINE_EXCEEDED: ")) << result.error;
  }
}

TEST(OtlpGrpcExporter, CancelEndsTheExportInProgress) {
  testing::FakeCollector collector;
  collector.hold();
  const auto exporter = OtlpGrpcExporter::create(collector.endpoint(), "svc");
  std::thread canceller([&] {
    if (collector.wait_for_calls(1, milliseconds(10000))) exporter->cancel();
  });
  const SpanRecord batch[] = {span_named("A.one")};
  const ExportResult result = exporter->export_batch(batch, in(milliseconds(30000)));
  canceller.join();
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.error, StartsWith("CANCELLED: ")) << result.error;

  collector.release();
  EXPECT_TRUE(exporter->export_batch(batch, in(milliseconds(10000))).ok);  // later calls go on
}

}  // namespace
}  // namespace kovra::telemetry::otlp
