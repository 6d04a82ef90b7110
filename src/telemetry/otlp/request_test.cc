#include "telemetry/otlp/request.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace kovra::telemetry::otlp {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

SpanRecord record_named(std::string name) {
  SpanRecord record;
  record.name = std::move(name);
  for (std::size_t i = 0; i < 16; ++i) record.trace_id[i] = static_cast<std::uint8_t>(i + 1);
  for (std::size_t i = 0; i < 8; ++i) record.span_id[i] = static_cast<std::uint8_t>(0xA0 + i);
  record.start_unix_nanos = 1'767'605'400'123'456'789;
  record.end_unix_nanos = 1'767'605'400'223'456'789;
  return record;
}

TEST(OtlpRequest, OneResourceAndScopeWithTheSpans) {
  SpanRecord root = record_named("Worker.handle");
  SpanRecord child = record_named("SqliteKvStore.get");
  child.parent_span_id = root.span_id;
  child.span_id[7] = 0xFF;
  const SpanRecord batch[] = {root, child};

  const auto request = make_request("kovra-node", batch);
  ASSERT_EQ(request.resource_spans_size(), 1);
  const trace::ResourceSpans& resource = request.resource_spans(0);
  ASSERT_GE(resource.resource().attributes_size(), 1);
  EXPECT_EQ(resource.resource().attributes(0).key(), "service.name");
  EXPECT_EQ(resource.resource().attributes(0).value().string_value(), "kovra-node");
  ASSERT_EQ(resource.scope_spans_size(), 1);
  EXPECT_EQ(resource.scope_spans(0).scope().name(), "kovra-worker");
  EXPECT_EQ(resource.scope_spans(0).scope().version(), "");
  ASSERT_EQ(resource.scope_spans(0).spans_size(), 2);

  const trace::Span& first = resource.scope_spans(0).spans(0);
  const trace::Span& second = resource.scope_spans(0).spans(1);
  EXPECT_EQ(first.name(), "Worker.handle");
  EXPECT_EQ(first.trace_id(), bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(first.span_id(), bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
  EXPECT_EQ(first.parent_span_id(), "");  // a root has none
  EXPECT_EQ(first.kind(), trace::Span::SPAN_KIND_INTERNAL);
  EXPECT_EQ(first.start_time_unix_nano(), 1'767'605'400'123'456'789u);
  EXPECT_EQ(first.end_time_unix_nano(), 1'767'605'400'223'456'789u);
  EXPECT_EQ(second.parent_span_id(), first.span_id());
  EXPECT_EQ(second.span_id(), bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xFF}));
}

TEST(OtlpRequest, AttributesKeepTheirKindWhenTheValueReadsBackAsIt) {
  struct Case {
    Attribute attribute;
    common::AnyValue::ValueCase want;
    std::string want_text;  // the value as the test prints it back
  };
  const Case cases[] = {
      {{"n", "42", FieldKind::integer}, common::AnyValue::kIntValue, "42"},
      {{"n", "-9223372036854775808", FieldKind::integer},
       common::AnyValue::kIntValue,
       "-9223372036854775808"},
      // Beyond int64: kept as text rather than wrapped.
      {{"n", "18446744073709551615", FieldKind::integer},
       common::AnyValue::kStringValue,
       "18446744073709551615"},
      {{"b", "true", FieldKind::boolean}, common::AnyValue::kBoolValue, "true"},
      {{"b", "false", FieldKind::boolean}, common::AnyValue::kBoolValue, "false"},
      {{"d", "1.5", FieldKind::floating}, common::AnyValue::kDoubleValue, "1.5"},
      {{"d", "1e+300", FieldKind::floating}, common::AnyValue::kDoubleValue, "1e+300"},
      {{"s", "42", FieldKind::text}, common::AnyValue::kStringValue, "42"},
      {{"s", "", FieldKind::text}, common::AnyValue::kStringValue, ""},
      {{"s", "\"quoted\"", FieldKind::text}, common::AnyValue::kStringValue, "\"quoted\""},
      {{"n", "12 ", FieldKind::integer}, common::AnyValue::kStringValue, "12 "},
  };
  for (const auto& c : cases) {
    SpanRecord record = record_named("A.b");
    record.attributes.push_back(c.attribute);
    const SpanRecord batch[] = {record};
    const auto request = make_request("svc", batch);
    const trace::Span& span = request.resource_spans(0).scope_spans(0).spans(0);
    ASSERT_EQ(span.attributes_size(), 1);
    EXPECT_EQ(span.attributes(0).key(), c.attribute.key);
    const common::AnyValue& value = span.attributes(0).value();
    ASSERT_EQ(value.value_case(), c.want) << c.attribute.value;
    switch (value.value_case()) {
      case common::AnyValue::kIntValue:
        EXPECT_EQ(std::to_string(value.int_value()), c.want_text);
        break;
      case common::AnyValue::kBoolValue:
        EXPECT_EQ(value.bool_value() ? "true" : "false", c.want_text);
        break;
      case common::AnyValue::kDoubleValue:
        EXPECT_EQ(value.double_value(), std::stod(c.want_text));
        break;
      default:
        EXPECT_EQ(value.string_value(), c.want_text);
    }
  }
}

}  // namespace
}  // namespace kovra::telemetry::otlp
