#pragma once

// The OTLP request that carries one batch of spans.

#include <span>
#include <string_view>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "telemetry/otlp/span_record.h"

namespace kovra::telemetry::otlp {

// The instrumentation scope that every exported span belongs to.
inline constexpr std::string_view kScopeName = "kovra-worker";
// The resource attribute that names the service.
inline constexpr std::string_view kServiceNameKey = "service.name";

// One resource (the attribute "service.name" = `service_name`, beside the SDK's own) with one
// scope "kovra-worker" holding `batch`, every span of kind internal. Attribute values keep their
// field's kind: integers that fit in 64 signed bits as int values, "true" and "false" flags as
// bool values, floating-point numbers as double values, everything else (and any value that does
// not read back as its kind) as strings.
opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest make_request(
    std::string_view service_name, std::span<const SpanRecord> batch);

}  // namespace kovra::telemetry::otlp
