#include "telemetry/otlp/request.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace kovra::telemetry::otlp {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;

template <typename T>
bool read_whole(const std::string& text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

void set_value(common::AnyValue& out, const Attribute& attribute) {
  switch (attribute.kind) {
    case FieldKind::integer: {
      std::int64_t value = 0;
      if (read_whole(attribute.value, value)) return out.set_int_value(value);
      break;  // an unsigned value beyond int64 stays text
    }
    case FieldKind::boolean:
      if (attribute.value == "true") return out.set_bool_value(true);
      if (attribute.value == "false") return out.set_bool_value(false);
      break;
    case FieldKind::floating: {
      double value = 0;
      if (read_whole(attribute.value, value)) return out.set_double_value(value);
      break;
    }
    case FieldKind::text:
      break;
  }
  out.set_string_value(attribute.value);
}

void add_string(google::protobuf::RepeatedPtrField<common::KeyValue>& attributes,
                std::string_view key, std::string_view value) {
  common::KeyValue& attribute = *attributes.Add();
  attribute.set_key(std::string(key));
  attribute.mutable_value()->set_string_value(std::string(value));
}

std::string bytes_of(std::span<const std::uint8_t> id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

}  // namespace

opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest make_request(
    std::string_view service_name, std::span<const SpanRecord> batch) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  trace::ResourceSpans& resource_spans = *request.add_resource_spans();
  auto& resource = *resource_spans.mutable_resource()->mutable_attributes();
  add_string(resource, kServiceNameKey, service_name);
  add_string(resource, "telemetry.sdk.language", "cpp");
  add_string(resource, "telemetry.sdk.name", "kovra");

  trace::ScopeSpans& scope_spans = *resource_spans.add_scope_spans();
  scope_spans.mutable_scope()->set_name(std::string(kScopeName));
  scope_spans.mutable_spans()->Reserve(static_cast<int>(batch.size()));
  for (const SpanRecord& record : batch) {
    trace::Span& span = *scope_spans.add_spans();
    span.set_trace_id(bytes_of(record.trace_id));
    span.set_span_id(bytes_of(record.span_id));
    if (record.parent_span_id != SpanId{}) span.set_parent_span_id(bytes_of(record.parent_span_id));
    span.set_name(record.name);
    span.set_kind(trace::Span::SPAN_KIND_INTERNAL);
    span.set_start_time_unix_nano(static_cast<std::uint64_t>(record.start_unix_nanos));
    span.set_end_time_unix_nano(static_cast<std::uint64_t>(record.end_unix_nanos));
    auto& attributes = *span.mutable_attributes();
    attributes.Reserve(static_cast<int>(record.attributes.size()));
    for (const Attribute& attribute : record.attributes) {
      common::KeyValue& out = *attributes.Add();
      out.set_key(attribute.key);
      set_value(*out.mutable_value(), attribute);
    }
  }
  return request;
}

}  // namespace kovra::telemetry::otlp
