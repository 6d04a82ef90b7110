#pragma once

// Per-message-type tables that drive the codec: built once from a Descriptor, then shared by
// every encode and decode of that type. Internal to the codec.

#include <cstdint>
#include <string>
#include <vector>

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
class OneofDescriptor;
}  // namespace google::protobuf

namespace kovra::codec::internal {

// The wire types of the binary format, numbered as on the wire.
enum class WireType : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// The name that wire-type errors give: "Varint", "SixtyFourBit", ...
const char* wire_type_name(WireType type) noexcept;

// How one value of a field is carried and stored.
enum class Kind : std::uint8_t {
  // Varint.
  kInt32,
  kInt64,
  kUInt32,
  kUInt64,
  kSInt32,
  kSInt64,
  kBool,
  kEnum,
  // 32-bit.
  kFixed32,
  kSFixed32,
  kFloat,
  // 64-bit.
  kFixed64,
  kSFixed64,
  kDouble,
  // Length-delimited.
  kString,
  kBytes,
  kMessage,
  kMap,
};

struct MessageTable;

struct FieldEntry {
  const google::protobuf::FieldDescriptor* descriptor = nullptr;
  // Set for kMessage (the field's type) and kMap (the entry type).
  const MessageTable* message = nullptr;
  // The real oneof the field belongs to; null for proto3 `optional` fields.
  const google::protobuf::OneofDescriptor* oneof = nullptr;
  // The name a decode-error path gives for this field: the oneof's name for a oneof member.
  const std::string* path_name = nullptr;
  std::uint32_t number = 0;
  Kind kind = Kind::kInt32;
  // The wire type of one value; the packed form of a repeated scalar is length-delimited.
  WireType wire_type = WireType::kVarint;
  bool repeated = false;
  // A repeated scalar that the writer packs; the reader accepts both forms for every repeated
  // scalar.
  bool packed = false;
  // A singular field that is written whenever it is present: `optional` scalars, message fields
  // and oneof members. Other singular scalars are written only when they differ from the default.
  bool explicit_presence = false;
  // The key as the writer puts it on the wire (packed form for packed fields).
  std::uint8_t key_size = 0;
  std::uint8_t key[5] = {};
};

struct MessageTable {
  const google::protobuf::Descriptor* descriptor = nullptr;
  // The short message name that decode-error paths give.
  const std::string* name = nullptr;
  // A map's entry type: its fields add no pairs to error paths, and its key and value are left
  // out when they hold their defaults (a message value when it would encode to nothing).
  bool map_entry = false;
  // For a map's entry type of the generated pool: the generated factory's prototype, from which
  // the reader makes the entries of messages that the generated factory made (looking it up
  // again for every message would take the factory's lock each time). Null otherwise.
  const google::protobuf::Message* generated_prototype = nullptr;
  // Ascending field number, the order of writing.
  std::vector<FieldEntry> fields;
  // Field number -> index into `fields` plus one (0: not declared), for numbers below its size.
  std::vector<std::uint16_t> dense;

  const FieldEntry* find(std::uint32_t number) const noexcept {
    if (number < dense.size()) {
      const std::uint16_t index = dense[number];
      return index == 0 ? nullptr : &fields[index - 1];
    }
    return find_sparse(number);
  }

 private:
  const FieldEntry* find_sparse(std::uint32_t number) const noexcept;
};

// The table of `descriptor`, built on first use together with the tables of every message type
// reachable from it. Thread-safe; tables live as long as the process, so the descriptor must too
// (generated descriptors do). Throws kovra::Error for a field kind the codec does not carry
// (groups).
const MessageTable& table_for(const google::protobuf::Descriptor* descriptor);

}  // namespace kovra::codec::internal
