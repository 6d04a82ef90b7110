#include "telemetry/otlp/span_record.h"

#include <algorithm>

namespace kovra::telemetry::otlp {

SpanRecord to_span_record(const ClosedSpan& span) {
  SpanRecord record;
  record.trace_id = span.trace_id;
  record.span_id = span.span_id;
  record.parent_span_id = span.parent_span_id;
  record.name = span.name;
  record.start_unix_nanos = span.start_unix_nanos;
  record.end_unix_nanos = span.end_unix_nanos;
  record.attributes.reserve(
      static_cast<std::size_t>(std::ranges::count_if(span.fields, &Field::recorded)));
  for (const Field& field : span.fields) {
    if (!field.recorded) continue;
    record.attributes.push_back({std::string(field.name), field.value, field.kind});
  }
  return record;
}

}  // namespace kovra::telemetry::otlp
