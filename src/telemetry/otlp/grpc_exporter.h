#pragma once

// The OTLP exporter: a gRPC client of the collector's TraceService/Export.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "telemetry/otlp/exporter.h"

namespace kovra::telemetry::otlp {

// Where the collector listens, as the channel needs it.
struct GrpcTarget {
  std::string address;  // "host:port", an IPv6 host in brackets
  bool tls = false;     // https: TLS with the system's roots and host-name verification

  friend bool operator==(const GrpcTarget&, const GrpcTarget&) = default;
};

// The target of an OTLP endpoint: an absolute URI (RFC 3986) with the scheme http (plain text)
// or https (TLS), in any letter case, and a host; the port defaults to the scheme's (80, 443).
// A path, query or user part is allowed and not used. Throws kovra::Error otherwise; the message
// does not repeat the endpoint, which may carry credentials.
GrpcTarget parse_endpoint(std::string_view endpoint);

class OtlpGrpcExporter final : public SpanExporter {
 public:
  // An exporter of `service_name`'s spans to `endpoint` (see parse_endpoint, whose error it
  // throws). Connects lazily: nothing is sent or awaited here.
  static std::unique_ptr<OtlpGrpcExporter> create(std::string_view endpoint,
                                                  std::string service_name);

  ~OtlpGrpcExporter() override;
  OtlpGrpcExporter(const OtlpGrpcExporter&) = delete;
  OtlpGrpcExporter& operator=(const OtlpGrpcExporter&) = delete;

  // One Export call with `deadline`. A failed call (collector unreachable, deadline passed,
  // cancelled, any non-OK status) fails the batch; nothing is retried.
  ExportResult export_batch(std::span<const SpanRecord> batch,
                            std::chrono::system_clock::time_point deadline) override;
  void cancel() noexcept override;

  struct Impl;

 private:
  explicit OtlpGrpcExporter(std::unique_ptr<Impl> impl) noexcept;

  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::telemetry::otlp
