#pragma once

// A finished span as the trace exporter keeps it: a copy of what the close hook saw, owned, so
// that it can wait in the export queue after the span itself is gone.

#include <cstdint>
#include <string>
#include <vector>

#include "telemetry/log.h"
#include "telemetry/trace_ids.h"

namespace kovra::telemetry::otlp {

// One recorded field of the span. `kind` says how the value was given, so that the exported
// attribute keeps integers, flags and floating-point numbers typed.
struct Attribute {
  std::string key;
  std::string value;
  FieldKind kind = FieldKind::text;

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct SpanRecord {
  TraceId trace_id{};
  SpanId span_id{};
  SpanId parent_span_id{};  // all zero for a root span
  std::string name;
  std::int64_t start_unix_nanos = 0;
  std::int64_t end_unix_nanos = 0;
  std::vector<Attribute> attributes;  // in declaration order
};

// The span's record. Fields that were declared but never given a value are left out.
SpanRecord to_span_record(const ClosedSpan& span);

}  // namespace kovra::telemetry::otlp
