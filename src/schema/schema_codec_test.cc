// The codec on the node's own schema: every message of every schema file, filled through its
// descriptor, survives a round trip and reads the same in libprotobuf's parser; and the stored
// records keep the wire rules that readers of old bytes rely on (UTF-8 checks on nested texts,
// defaults left out, presence of `optional` scalars, negative numbers in int32 fields).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "codec/testdata/golden_cases.h"
#include "kovra/records/records.pb.h"
#include "schema/gateway_service.h"

namespace kovra::schema {
namespace {

namespace pb = google::protobuf;
using codec::decode;
using codec::DecodeError;
using codec::encode_to_vec;
using codec::encoded_len;
using codec::testdata::hex;
using pb::Descriptor;
using pb::FieldDescriptor;
using pb::FileDescriptor;

constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

// How many levels of messages `fill` builds below the top-level one; message fields deeper down
// stay unset, which also bounds any type that holds itself.
constexpr int kFillDepth = 8;

// Every file of the schema: the service's file and what it imports, transitively, without the
// well-known types.
std::vector<const FileDescriptor*> schema_files() {
  std::vector<const FileDescriptor*> files;
  std::set<const FileDescriptor*> seen;
  std::vector<const FileDescriptor*> todo = {gateway_service().file()};
  while (!todo.empty()) {
    const FileDescriptor* file = todo.back();
    todo.pop_back();
    if (!seen.insert(file).second || file->package() == "google.protobuf") continue;
    files.push_back(file);
    for (int i = 0; i < file->dependency_count(); ++i) todo.push_back(file->dependency(i));
  }
  return files;
}

std::vector<const Descriptor*> top_level_messages(const FileDescriptor* file) {
  std::vector<const Descriptor*> messages;
  for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i));
  return messages;
}

std::unique_ptr<pb::Message> new_message(const Descriptor* type) {
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(type);
  return std::unique_ptr<pb::Message>(prototype->New());
}

std::string to_hex(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) text += fmt::format("{:02x} ", static_cast<unsigned char>(c));
  return text;
}

// The varint of a field's key.
std::string key(int number, int wire_type) {
  std::string bytes;
  for (std::uint32_t n = static_cast<std::uint32_t>(number) << 3 | wire_type;; n >>= 7) {
    if (n < 0x80) {
      bytes.push_back(static_cast<char>(n));
      return bytes;
    }
    bytes.push_back(static_cast<char>(n | 0x80));
  }
}

// Filling ---------------------------------------------------------------------------------------

// Whether `fill` sets `field` in filling number `filling`: fields outside a oneof always, and of
// each oneof the member that the filling picks, so that consecutive fillings take turns.
bool chosen(const FieldDescriptor* field, int filling) {
  const pb::OneofDescriptor* oneof = field->real_containing_oneof();
  return oneof == nullptr || field->index_in_oneof() == filling % oneof->field_count();
}

// The largest oneof in `type` and the messages it holds: the number of fillings that together
// set every oneof member at least once.
int fillings_needed(const Descriptor* type, std::set<const Descriptor*>& seen) {
  if (!seen.insert(type).second) return 1;
  int most = 1;
  // Real oneofs come before the synthetic ones of `optional` fields.
  for (int i = 0; i < type->real_oneof_decl_count(); ++i) {
    most = std::max(most, type->oneof_decl(i)->field_count());
  }
  for (int i = 0; i < type->field_count(); ++i) {
    if (const Descriptor* held = type->field(i)->message_type()) {
      most = std::max(most, fillings_needed(held, seen));
    }
  }
  return most;
}

// Sets (or, for a repeated field, appends) element `i` of a scalar field: never the default, and
// different for each `i`. Signed numbers are negative so that they take ten-byte varints,
// unsigned ones lie above the signed range, texts hold characters of two and three bytes.
void set_scalar(pb::Message& message, const FieldDescriptor* field, int i) {
  const pb::Reflection* r = message.GetReflection();
  const bool add = field->is_repeated();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      const std::int32_t value = -42 - i;
      add ? r->AddInt32(&message, field, value) : r->SetInt32(&message, field, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      const std::int64_t value = -1'700'000'000'000'000 - i;
      add ? r->AddInt64(&message, field, value) : r->SetInt64(&message, field, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      const std::uint32_t value = 4'000'000'000u + i;
      add ? r->AddUInt32(&message, field, value) : r->SetUInt32(&message, field, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      const std::uint64_t value = 18'000'000'000'000'000'000u + i;
      add ? r->AddUInt64(&message, field, value) : r->SetUInt64(&message, field, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const double value = 1.5 + i;
      add ? r->AddDouble(&message, field, value) : r->SetDouble(&message, field, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      const float value = 1.5f + static_cast<float>(i);
      add ? r->AddFloat(&message, field, value) : r->SetFloat(&message, field, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      const bool value = i % 2 == 0;  // a map with bool keys still gets two distinct keys
      add ? r->AddBool(&message, field, value) : r->SetBool(&message, field, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int value = 1 + i;  // proto3 enums are open: any number is kept
      add ? r->AddEnumValue(&message, field, value) : r->SetEnumValue(&message, field, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string value = field->type() == FieldDescriptor::TYPE_BYTES
                              ? std::string("\x00\xff", 2) + std::to_string(i)
                              : fmt::format("Grüße ☃ {} {}", field->name(), i);
      add ? r->AddString(&message, field, std::move(value))
          : r->SetString(&message, field, std::move(value));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      ADD_FAILURE() << field->full_name() << " is not a scalar";
      break;
  }
}

void fill(pb::Message& message, int depth, int filling, int salt);

// Capability lists hold string values only.
void fill_list_value(pb::Message& list) {
  const FieldDescriptor* values = list.GetDescriptor()->FindFieldByName("values");
  for (const char* action : {"lire ☃", "write"}) {
    pb::Message* value = list.GetReflection()->AddMessage(&list, values);
    value->GetReflection()->SetString(
        value, value->GetDescriptor()->FindFieldByName("string_value"), action);
  }
}

// Gives every field of `message` a value that is not its default: two elements for repeated
// fields, two entries for maps, one member per oneof, nested messages filled in turn. `salt`
// makes sibling elements differ, so that a reordering or a lost element shows.
void fill(pb::Message& message, int depth, int filling, int salt) {
  const Descriptor* type = message.GetDescriptor();
  if (type->full_name() == "google.protobuf.ListValue") return fill_list_value(message);
  const pb::Reflection* r = message.GetReflection();
  for (int k = 0; k < type->field_count(); ++k) {
    const FieldDescriptor* field = type->field(k);
    if (!chosen(field, filling)) continue;
    const bool holds_message = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    if (holds_message && depth >= kFillDepth) continue;
    if (field->is_map()) {
      const FieldDescriptor* value = field->message_type()->map_value();
      for (int i = 0; i < 2; ++i) {
        pb::Message* entry = r->AddMessage(&message, field);
        set_scalar(*entry, field->message_type()->map_key(), salt + i);
        if (value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          fill(*entry->GetReflection()->MutableMessage(entry, value), depth + 1, filling + i,
               salt + 10 * (i + 1));
        } else {
          set_scalar(*entry, value, salt + i);
        }
      }
    } else if (field->is_repeated()) {
      for (int i = 0; i < 2; ++i) {
        if (holds_message) {
          fill(*r->AddMessage(&message, field), depth + 1, filling + i, salt + 10 * (i + 1));
        } else {
          set_scalar(message, field, salt + i);
        }
      }
    } else if (holds_message) {
      fill(*r->MutableMessage(&message, field), depth + 1, filling, salt);
    } else {
      set_scalar(message, field, salt);
    }
  }
}

// The fields of `message` that `fill` should have set and did not: guards the filler itself, so
// that a field type it cannot handle does not drop out of the round trip unnoticed.
std::vector<std::string> unset_fields(const pb::Message& message, int filling) {
  std::vector<std::string> unset;
  const Descriptor* type = message.GetDescriptor();
  const pb::Reflection* r = message.GetReflection();
  for (int k = 0; k < type->field_count(); ++k) {
    const FieldDescriptor* field = type->field(k);
    if (!chosen(field, filling)) continue;
    const bool present =
        field->is_repeated() ? r->FieldSize(message, field) > 0 : r->HasField(message, field);
    if (!present) unset.push_back(field->name());
  }
  return unset;
}

bool same(const pb::Message& a, const pb::Message& b, std::string* report) {
  pb::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(report);
  return differencer.Compare(a, b);
}

// What `bytes` decode to; a default message, and a failure, when they do not decode.
std::unique_ptr<pb::Message> decode_or_fail(const Descriptor* type, std::string_view bytes) {
  std::unique_ptr<pb::Message> message = new_message(type);
  try {
    decode(bytes, *message);
  } catch (const DecodeError& e) {
    ADD_FAILURE() << e.what();
  }
  return message;
}

// Round trips ---------------------------------------------------------------------------------

TEST(SchemaCodecTest, EveryMessageOfEverySchemaFileRoundTrips) {
  int types = 0;
  for (const FileDescriptor* file : schema_files()) {
    for (const Descriptor* type : top_level_messages(file)) {
      ++types;
      std::set<const Descriptor*> seen;
      const int fillings = fillings_needed(type, seen);
      for (int filling = 0; filling < fillings; ++filling) {
        SCOPED_TRACE(fmt::format("{} (filling {})", type->full_name(), filling));
        const std::unique_ptr<pb::Message> message = new_message(type);
        fill(*message, 0, filling, 0);
        EXPECT_EQ(unset_fields(*message, filling), std::vector<std::string>());

        const std::string bytes = encode_to_vec(*message);
        EXPECT_EQ(bytes.size(), encoded_len(*message));

        std::string report;
        EXPECT_TRUE(same(*message, *decode_or_fail(type, bytes), &report)) << report;

        // libprotobuf's parser is the oracle for what we write, its serializer for what we read.
        const std::unique_ptr<pb::Message> reference = new_message(type);
        ASSERT_TRUE(reference->ParseFromString(bytes));
        report.clear();
        EXPECT_TRUE(same(*message, *reference, &report)) << report;

        report.clear();
        EXPECT_TRUE(same(*message, *decode_or_fail(type, message->SerializeAsString()), &report))
            << report;
      }
    }
  }
  RecordProperty("message_types", types);
}

// Golden cases on stored records -----------------------------------------------------------------

// A stored schedule named "daily" whose spec (kind "cron") holds `cron` as raw bytes, followed by
// its time zone, so that a check that reads past the end of the text sees more bytes.
std::string schedule_with_cron(std::string_view cron) {
  const std::string spec = hex("0a 04") + "cron" + hex("12") + static_cast<char>(cron.size()) +
                           std::string(cron) + hex("2a 03") + "UTC";
  return hex("0a 05") + "daily" + hex("1a") + static_cast<char>(spec.size()) + spec;
}

TEST(SchemaCodecTest, CronTextMustBeUtf8) {
  const std::string error = std::string(kPrefix) +
                            "ScheduleSpec.cron: Schedule.spec: invalid string value: data is not "
                            "UTF-8 encoded";
  struct Case {
    const char* what;
    std::string_view cron;
    bool valid;
  };
  const Case cases[] = {
      {"ASCII", "0 9 * * 1-5", true},
      {"two-byte character", "0 9 * * \xc3\xa9", true},
      {"four-byte character", "0 9 * * \xf0\x9f\xa6\x8a", true},
      {"a byte that never occurs", "0 9 * * \xff", false},
      {"lead byte at the end", "0 9 * * \xc3", false},
      {"three-byte sequence cut short", "0 9 * * \xe2\x82", false},
      {"continuation byte alone", "0 \x80 * * *", false},
      {"overlong encoding of '/'", "0 9 \xc0\xaf * *", false},
      {"surrogate", "0 9 \xed\xa0\x80 * *", false},
      {"above U+10FFFF", "0 9 \xf4\x90\x80\x80 * *", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = schedule_with_cron(c.cron);
    try {
      const auto schedule = decode<records::Schedule>(bytes);
      EXPECT_TRUE(c.valid) << "decoded";
      EXPECT_EQ(schedule.name(), "daily");
      EXPECT_EQ(schedule.spec().cron(), c.cron);
      EXPECT_EQ(schedule.spec().timezone(), "UTC");
    } catch (const DecodeError& e) {
      EXPECT_FALSE(c.valid);
      EXPECT_EQ(e.what(), error);
    }
  }
}

TEST(SchemaCodecTest, CapabilityActionMustBeUtf8) {
  // Agent.effective_spec { capabilities { key: "k" value { values { string_value: "\xff" } } } }
  const std::string bytes = hex("22 0c 32 0a 0a 01 6b 12 05 0a 03 1a 01 ff");
  try {
    decode<records::Agent>(bytes);
    FAIL() << "decoded";
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.what(), std::string(kPrefix) +
                            "Value.kind: ListValue.values: AgentSpec.capabilities: "
                            "Agent.effective_spec: invalid string value: data is not UTF-8 "
                            "encoded");
  }
}

// Every record with each plain field set explicitly to its default (floats to -0.0) is stored as
// zero bytes, and zero bytes read back as that record.
TEST(SchemaCodecTest, RecordsHoldingOnlyDefaultsEncodeToNothing) {
  for (const Descriptor* type : top_level_messages(records::Schedule::descriptor()->file())) {
    SCOPED_TRACE(type->full_name());
    const std::unique_ptr<pb::Message> message = new_message(type);
    const pb::Reflection* r = message->GetReflection();
    for (int k = 0; k < type->field_count(); ++k) {
      const FieldDescriptor* field = type->field(k);
      if (field->is_repeated() || field->has_presence()) continue;
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          r->SetInt32(message.get(), field, 0);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          r->SetInt64(message.get(), field, 0);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          r->SetUInt32(message.get(), field, 0);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          r->SetUInt64(message.get(), field, 0);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          r->SetDouble(message.get(), field, -0.0);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          r->SetFloat(message.get(), field, -0.0f);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          r->SetBool(message.get(), field, false);
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          r->SetEnumValue(message.get(), field, 0);
          break;
        case FieldDescriptor::CPPTYPE_STRING:
          r->SetString(message.get(), field, "");
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          break;
      }
    }
    EXPECT_EQ(encoded_len(*message), 0u);
    EXPECT_EQ(to_hex(encode_to_vec(*message)), "");
    const std::unique_ptr<pb::Message> decoded = new_message(type);
    decoded->CopyFrom(*message);
    decode("", *decoded);
    std::string report;
    EXPECT_TRUE(same(*message, *decoded, &report)) << report;
  }
}

// An `optional` scalar of a record set to its default is present: it is written as its key and an
// empty value, and reads back present. The schedule status relies on this to tell "never run"
// from a run at time 0.
TEST(SchemaCodecTest, OptionalScalarsOfRecordsKeepPresenceAtTheirDefault) {
  std::set<std::string> found;
  for (const Descriptor* type : top_level_messages(records::Schedule::descriptor()->file())) {
    for (int k = 0; k < type->field_count(); ++k) {
      const FieldDescriptor* field = type->field(k);
      if (field->is_repeated() || field->real_containing_oneof() != nullptr ||
          !field->has_presence() || field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        continue;
      }
      found.insert(field->full_name());
      SCOPED_TRACE(field->full_name());
      const std::unique_ptr<pb::Message> message = new_message(type);
      const pb::Reflection* r = message->GetReflection();
      std::string expected;
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT64:
          r->SetInt64(message.get(), field, 0);
          expected = key(field->number(), 0) + hex("00");
          break;
        case FieldDescriptor::CPPTYPE_STRING:
          r->SetString(message.get(), field, "");
          expected = key(field->number(), 2) + hex("00");
          break;
        default:
          ADD_FAILURE() << "no expected bytes for this type; add them here";
          continue;
      }
      const std::string bytes = encode_to_vec(*message);
      EXPECT_EQ(to_hex(bytes), to_hex(expected));
      EXPECT_EQ(encoded_len(*message), expected.size());

      const std::unique_ptr<pb::Message> decoded = new_message(type);
      decode(expected, *decoded);
      EXPECT_TRUE(decoded->GetReflection()->HasField(*decoded, field));
      std::string report;
      EXPECT_TRUE(same(*message, *decoded, &report)) << report;
    }
  }
  // The descriptor walk reaches the status field that the scheduler reads.
  EXPECT_TRUE(found.contains("kovra.records.ScheduleStatus.next_run_at"));
}

// The role and part type of stored session messages are int32 numbers; unknown numbers are kept,
// negative ones included, which take ten bytes on the wire.
TEST(SchemaCodecTest, NegativeInt32NumbersTakeTenBytesAndReadBack) {
  struct Case {
    const Descriptor* type;
    const char* field;
  };
  const Case cases[] = {
      {records::SessionMessage::descriptor(), "role"},
      {records::SessionMessagePart::descriptor(), "part_type"},
  };
  for (const Case& c : cases) {
    const FieldDescriptor* field = c.type->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr) << c.field;
    SCOPED_TRACE(field->full_name());
    ASSERT_EQ(field->type(), FieldDescriptor::TYPE_INT32);
    const std::unique_ptr<pb::Message> message = new_message(c.type);
    message->GetReflection()->SetInt32(message.get(), field, -1);

    const std::string expected = key(field->number(), 0) + hex("ff ff ff ff ff ff ff ff ff 01");
    const std::string bytes = encode_to_vec(*message);
    EXPECT_EQ(to_hex(bytes), to_hex(expected));
    EXPECT_EQ(encoded_len(*message), expected.size());

    const std::unique_ptr<pb::Message> decoded = new_message(c.type);
    decode(expected, *decoded);
    EXPECT_EQ(decoded->GetReflection()->GetInt32(*decoded, field), -1);

    const std::unique_ptr<pb::Message> reference = new_message(c.type);
    ASSERT_TRUE(reference->ParseFromString(bytes));
    EXPECT_EQ(reference->GetReflection()->GetInt32(*reference, field), -1);
  }
}

}  // namespace
}  // namespace kovra::schema
