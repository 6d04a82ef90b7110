/*
 * Runs a gRPC trace server inside the test process, records what its clients send and lets the
 * test steer the answers. Server threads enter through Service::Export, which stores into the
 * owner's members under mutex_ and signals changed_; the wait functions sleep on that condition. A
 * call is recorded before it can be held, so a test can see a request arrive while its client is
 * still waiting for the answer.
 */
#include "telemetry/otlp/fake_collector.h"

#include <grpcpp/grpcpp.h>

#include <stdexcept>
#include <utility>

namespace kovra::telemetry::otlp::testing {

namespace collector = opentelemetry::proto::collector::trace::v1;

class FakeCollector::Service final : public collector::TraceService::Service {
 public:
  explicit Service(FakeCollector& owner) : owner_(owner) {}

  grpc::Status Export(grpc::ServerContext* context,
                      const collector::ExportTraceServiceRequest* request,
                      collector::ExportTraceServiceResponse* response) override {
    std::unique_lock lock(owner_.mutex_);
    // Counted even when the request is not kept, so the wait functions work in either mode.
    ++owner_.call_count_;
    if (owner_.keep_) owner_.requests_.push_back(*request);
    for (const auto& resource : request->resource_spans()) {
      for (const auto& scope : resource.scope_spans()) owner_.span_count_ += scope.spans_size();
    }
    owner_.changed_.notify_all();
    // A cancellation by the client does not signal changed_, hence the wait in steps of 10 ms.
    // Waiting gives up the mutex, so release() and other calls can get in.
    while (owner_.held_ && !context->IsCancelled()) {
      owner_.changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    // Looked at after the hold, so a reject() made while a call is held applies to that call too.
    if (owner_.rejected_ > 0) {
      response->mutable_partial_success()->set_rejected_spans(owner_.rejected_);
      response->mutable_partial_success()->set_error_message(owner_.reject_message_);
    }
    return grpc::Status::OK;
  }

 private:
  FakeCollector& owner_;
};

FakeCollector::FakeCollector() : service_(std::make_unique<Service>(*this)) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; gRPC writes the chosen port to port_ when the server starts,
  // and 0 there means that binding failed.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("the fake collector cannot listen");
}

FakeCollector::~FakeCollector() {
  // Held handlers must be let go first, or the shutdown would wait for them; calls still open
  // after two seconds are cancelled.
  release();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
}

std::string FakeCollector::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<collector::ExportTraceServiceRequest> FakeCollector::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ReceivedSpan> FakeCollector::spans() const {
  std::lock_guard lock(mutex_);
  std::vector<ReceivedSpan> spans;
  for (const auto& request : requests_) {
    for (const auto& resource : request.resource_spans()) {
      // Starts empty for each resource, so a name never carries over to one without it.
      std::string service_name;
      for (const auto& attribute : resource.resource().attributes()) {
        if (attribute.key() == "service.name") service_name = attribute.value().string_value();
      }
      for (const auto& scope : resource.scope_spans()) {
        for (const auto& span : scope.spans()) {
          spans.push_back({span, service_name, scope.scope().name(), scope.scope().version()});
        }
      }
    }
  }
  return spans;
}

std::size_t FakeCollector::calls() const {
  std::lock_guard lock(mutex_);
  return call_count_;
}

// Counts from the start of the collector, so spans that came earlier satisfy it at once. False
// means the limit passed first.
bool FakeCollector::wait_for_spans(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return span_count_ >= count; });
}

bool FakeCollector::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return call_count_ >= count; });
}

void FakeCollector::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeCollector::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Wakes held calls right away instead of at their next 10 ms step.
  changed_.notify_all();
}

void FakeCollector::reject(std::int64_t rejected, std::string message) {
  std::lock_guard lock(mutex_);
  rejected_ = rejected;
  reject_message_ = std::move(message);
}

void FakeCollector::keep_requests(bool keep) {
  std::lock_guard lock(mutex_);
  keep_ = keep;
}

}  // namespace kovra::telemetry::otlp::testing
