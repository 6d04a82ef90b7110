/*
 * Builds the texts of the codec's two errors and copies map entries between messages through
 * protobuf reflection. copy_map_entries checks both fields, then adds one entry to the target for
 * each source entry and lets copy_entry_field carry over the key and the value. The checks come
 * before the first write, so a refused call leaves the target as it was.
 */
#include "codec/codec.h"

#include <string>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

namespace kovra::codec {
namespace {

// The path {Inner, number}, {AllKinds, inner} with "invalid varint" gives "Inner.number:
// AllKinds.inner: invalid varint" after the fixed prefix.
std::string decode_error_text(const std::string& description,
                              const std::vector<DecodeError::PathEntry>& path) {
  std::string text = "failed to decode Protobuf message: ";
  for (const DecodeError::PathEntry& entry : path) {
    fmt::format_to(std::back_inserter(text), "{}.{}: ", entry.message, entry.field);
  }
  text += description;
  return text;
}

namespace pb = google::protobuf;

// Whether `from` and `to` carry values of one type (for messages, of one message type).
bool same_type(const pb::FieldDescriptor* from, const pb::FieldDescriptor* to) {
  // message_type() and enum_type() are null for fields of other kinds, so scalars compare null
  // with null. Descriptors are compared by address, so equally named types from two pools count as
  // different.
  return from->type() == to->type() && from->message_type() == to->message_type() &&
         from->enum_type() == to->enum_type();
}

// Copies the value of field `from_field` of the entry `from` into field `to_field` of `to`.
void copy_entry_field(const pb::Message& from, const pb::Reflection* in,
                      const pb::FieldDescriptor* from_field, pb::Message* to,
                      const pb::Reflection* out, const pb::FieldDescriptor* to_field) {
  // Choosing by the source field alone is enough, because same_type has matched the two fields
  // before any entry is copied. Strings and bytes share CPPTYPE_STRING.
  switch (from_field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      return out->SetString(to, to_field, in->GetStringReference(from, from_field, &scratch));
    }
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return out->SetInt32(to, to_field, in->GetInt32(from, from_field));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return out->SetInt64(to, to_field, in->GetInt64(from, from_field));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return out->SetUInt32(to, to_field, in->GetUInt32(from, from_field));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return out->SetUInt64(to, to_field, in->GetUInt64(from, from_field));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return out->SetBool(to, to_field, in->GetBool(from, from_field));
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return out->SetFloat(to, to_field, in->GetFloat(from, from_field));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return out->SetDouble(to, to_field, in->GetDouble(from, from_field));
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return out->SetEnumValue(to, to_field, in->GetEnumValue(from, from_field));
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return out->MutableMessage(to, to_field)->CopyFrom(in->GetMessage(from, from_field));
  }
}

}  // namespace

void copy_map_entries(const Message& from, const pb::FieldDescriptor* from_field, Message& to,
                      const pb::FieldDescriptor* to_field) {
  // Reflection treats a field of another message type as a fatal error, so the mismatch is caught
  // here and thrown as an Error instead.
  if (!from_field->is_map() || !to_field->is_map() ||
      from_field->containing_type() != from.GetDescriptor() ||
      to_field->containing_type() != to.GetDescriptor()) {
    throw Error("copy_map_entries needs a map field of each message");
  }
  const pb::Descriptor* from_entry = from_field->message_type();
  const pb::Descriptor* to_entry = to_field->message_type();
  if (!same_type(from_entry->map_key(), to_entry->map_key()) ||
      !same_type(from_entry->map_value(), to_entry->map_value())) {
    throw Error("copy_map_entries: {} and {} differ in their key or value type",
                from_field->full_name(), to_field->full_name());
  }
  // Each map's list of entries is looked up once: reflection's per-entry accessors check the
  // map's state on every call, and the adding one also looks up the entry type.
  const pb::RepeatedPtrField<pb::Message>& entries =
      from.GetReflection()->GetRepeatedPtrField<pb::Message>(from, from_field);
  // Get(0) below needs an entry, and AddMessage would leave a blank one in `to`.
  if (entries.empty()) return;
  const pb::Reflection* out = to.GetReflection();
  // Reflection makes the first entry with the entry type that `to` uses; the others are made from
  // it with New.
  pb::Message* first = out->AddMessage(&to, to_field);
  pb::RepeatedPtrField<pb::Message>& added =
      *out->MutableRepeatedPtrField<pb::Message>(&to, to_field);
  // The first entry is already counted in added.size(): three entries into an empty map reserve 1
  // + 3 - 1 = 3.
  added.Reserve(added.size() + entries.size() - 1);
  const pb::Reflection* in_entry = entries.Get(0).GetReflection();
  const pb::Reflection* out_entry = first->GetReflection();
  pb::Message* target = first;
  for (const pb::Message& entry : entries) {
    // The first pass fills the entry added above; later passes find null and make their own.
    if (target == nullptr) {
      // Made on the arena of `to`, or on the heap when it has none, so that AddAllocated can take
      // the pointer over without a copy.
      target = first->New(to.GetArena());
      added.AddAllocated(target);
    }
    copy_entry_field(entry, in_entry, from_entry->map_key(), target, out_entry,
                     to_entry->map_key());
    copy_entry_field(entry, in_entry, from_entry->map_value(), target, out_entry,
                     to_entry->map_value());
    target = nullptr;
  }
}

// The base class is initialized first, so the text is built before the description and the path
// are moved away.
DecodeError::DecodeError(std::string description, std::vector<PathEntry> path)
    : Error(decode_error_text(description, path)),
      description_(std::move(description)),
      path_(std::move(path)) {}

EncodeError::EncodeError(std::size_t required, std::size_t remaining)
    : Error(
          "failed to encode Protobuf message: insufficient buffer capacity (required: {}, "
          "remaining: {})",
          required, remaining),
      required_(required),
      remaining_(remaining) {}

}  // namespace kovra::codec
