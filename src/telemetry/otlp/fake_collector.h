#pragma once

// An OTLP collector for tests and benchmarks: a gRPC C++ server of the trace service on
// 127.0.0.1 that keeps what it receives.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace kovra::telemetry::otlp::testing {

// A received span with the resource and scope it came under.
struct ReceivedSpan {
  opentelemetry::proto::trace::v1::Span span;
  std::string service_name;  // the resource's "service.name", empty when missing
  std::string scope_name;
  std::string scope_version;
};

class FakeCollector {
 public:
  // Listens on 127.0.0.1 at a free port. Throws std::runtime_error when it cannot.
  FakeCollector();
  // Releases held calls and stops the server.
  ~FakeCollector();
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:{port}".
  std::string endpoint() const;

  // Every request received so far (also those still held), in arrival order.
  std::vector<opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest> requests()
      const;
  std::vector<ReceivedSpan> spans() const;
  std::size_t calls() const;

  // Waits at most `limit` until at least `count` spans (or calls) have arrived.
  bool wait_for_spans(std::size_t count, std::chrono::milliseconds limit) const;
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const;

  // While held, each Export call answers only once released or cancelled by its client.
  void hold();
  void release();

  // Later calls answer with a partial success refusing `rejected` spans.
  void reject(std::int64_t rejected, std::string message);

  // Off: later requests are counted (calls, wait_for_spans) but not kept, for long runs.
  void keep_requests(bool keep);

 private:
  class Service;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest>
      requests_;  // guarded by mutex_, as are the members below
  std::size_t call_count_ = 0;
  std::size_t span_count_ = 0;
  bool keep_ = true;
  bool held_ = false;
  std::int64_t rejected_ = 0;
  std::string reject_message_;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace kovra::telemetry::otlp::testing
