#include "codec/message_table.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "util/error.h"

namespace kovra::codec::internal {
namespace {

namespace pb = google::protobuf;

// Field numbers below this are looked up by index; the schema's numbers are small, and the few
// large ones fall back to a binary search.
constexpr std::uint32_t kDenseLimit = 512;

struct Registry {
  std::shared_mutex mutex;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessageTable>> tables;
};

Registry& registry() {
  // Never destroyed: encoders may run in static destructors of other translation units.
  static auto* instance = new Registry;
  return *instance;
}

Kind kind_of(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_INT32:
      return Kind::kInt32;
    case pb::FieldDescriptor::TYPE_INT64:
      return Kind::kInt64;
    case pb::FieldDescriptor::TYPE_UINT32:
      return Kind::kUInt32;
    case pb::FieldDescriptor::TYPE_UINT64:
      return Kind::kUInt64;
    case pb::FieldDescriptor::TYPE_SINT32:
      return Kind::kSInt32;
    case pb::FieldDescriptor::TYPE_SINT64:
      return Kind::kSInt64;
    case pb::FieldDescriptor::TYPE_BOOL:
      return Kind::kBool;
    case pb::FieldDescriptor::TYPE_ENUM:
      return Kind::kEnum;
    case pb::FieldDescriptor::TYPE_FIXED32:
      return Kind::kFixed32;
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return Kind::kSFixed32;
    case pb::FieldDescriptor::TYPE_FLOAT:
      return Kind::kFloat;
    case pb::FieldDescriptor::TYPE_FIXED64:
      return Kind::kFixed64;
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return Kind::kSFixed64;
    case pb::FieldDescriptor::TYPE_DOUBLE:
      return Kind::kDouble;
    case pb::FieldDescriptor::TYPE_STRING:
      return Kind::kString;
    case pb::FieldDescriptor::TYPE_BYTES:
      return Kind::kBytes;
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return field.is_map() ? Kind::kMap : Kind::kMessage;
    case pb::FieldDescriptor::TYPE_GROUP:
      break;
  }
  throw Error("the protobuf codec does not support the group field {}", field.full_name());
}

WireType wire_type_of(Kind kind) {
  switch (kind) {
    case Kind::kFixed32:
    case Kind::kSFixed32:
    case Kind::kFloat:
      return WireType::kThirtyTwoBit;
    case Kind::kFixed64:
    case Kind::kSFixed64:
    case Kind::kDouble:
      return WireType::kSixtyFourBit;
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kMessage:
    case Kind::kMap:
      return WireType::kLengthDelimited;
    default:
      return WireType::kVarint;
  }
}

class Builder {
 public:
  explicit Builder(Registry& registry) : registry_(registry) {}

  // The table of `descriptor`, created empty and queued for filling when it is new.
  MessageTable* get(const pb::Descriptor* descriptor) {
    auto& slot = registry_.tables[descriptor];
    if (!slot) {
      slot = std::make_unique<MessageTable>();
      slot->descriptor = descriptor;
      pending_.push_back(slot.get());
      created_.push_back(descriptor);
    }
    return slot.get();
  }

  // Fills every queued table, queueing the message types their fields name. A failure removes
  // every table this builder created, so that a later call fails the same way.
  void fill_pending() {
    try {
      while (!pending_.empty()) {
        MessageTable* table = pending_.back();
        pending_.pop_back();
        fill(*table);
      }
    } catch (...) {
      for (const pb::Descriptor* descriptor : created_) registry_.tables.erase(descriptor);
      throw;
    }
  }

 private:
  void fill(MessageTable& table) {
    const pb::Descriptor& descriptor = *table.descriptor;
    table.name = &descriptor.name();
    table.map_entry = descriptor.map_key() != nullptr;
    if (table.map_entry && descriptor.file()->pool() == pb::DescriptorPool::generated_pool()) {
      table.generated_prototype =
          pb::MessageFactory::generated_factory()->GetPrototype(&descriptor);
    }
    table.fields.reserve(descriptor.field_count());
    for (int i = 0; i < descriptor.field_count(); ++i) {
      table.fields.push_back(entry_for(*descriptor.field(i)));
    }
    std::sort(table.fields.begin(), table.fields.end(),
              [](const FieldEntry& a, const FieldEntry& b) { return a.number < b.number; });
    std::uint32_t dense_size = 0;
    for (const FieldEntry& field : table.fields) {
      if (field.number < kDenseLimit) dense_size = field.number + 1;
    }
    table.dense.assign(dense_size, 0);
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
      if (table.fields[i].number < dense_size) {
        table.dense[table.fields[i].number] = static_cast<std::uint16_t>(i + 1);
      }
    }
  }

  FieldEntry entry_for(const pb::FieldDescriptor& field) {
    FieldEntry entry;
    entry.descriptor = &field;
    entry.number = static_cast<std::uint32_t>(field.number());
    entry.kind = kind_of(field);
    entry.wire_type = wire_type_of(entry.kind);
    entry.repeated = field.is_repeated();
    entry.packed = field.is_packed();
    entry.oneof = field.real_containing_oneof();
    entry.path_name = entry.oneof != nullptr ? &entry.oneof->name() : &field.name();
    if (field.containing_type()->map_key() != nullptr) {
      // An entry's key and value are written only when they differ from their defaults.
      entry.explicit_presence = entry.kind == Kind::kMessage;
    } else {
      entry.explicit_presence = !entry.repeated && field.has_presence();
    }
    if (entry.kind == Kind::kMessage || entry.kind == Kind::kMap) {
      entry.message = get(field.message_type());
    }
    const WireType written = entry.packed ? WireType::kLengthDelimited : entry.wire_type;
    std::uint64_t key = (std::uint64_t{entry.number} << 3) | static_cast<std::uint8_t>(written);
    while (key >= 0x80) {
      entry.key[entry.key_size++] = static_cast<std::uint8_t>(key | 0x80);
      key >>= 7;
    }
    entry.key[entry.key_size++] = static_cast<std::uint8_t>(key);
    return entry;
  }

  Registry& registry_;
  std::vector<MessageTable*> pending_;
  std::vector<const pb::Descriptor*> created_;
};

}  // namespace

const char* wire_type_name(WireType type) noexcept {
  switch (type) {
    case WireType::kVarint:
      return "Varint";
    case WireType::kSixtyFourBit:
      return "SixtyFourBit";
    case WireType::kLengthDelimited:
      return "LengthDelimited";
    case WireType::kStartGroup:
      return "StartGroup";
    case WireType::kEndGroup:
      return "EndGroup";
    case WireType::kThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

const FieldEntry* MessageTable::find_sparse(std::uint32_t number) const noexcept {
  const auto it =
      std::lower_bound(fields.begin(), fields.end(), number,
                       [](const FieldEntry& field, std::uint32_t n) { return field.number < n; });
  return it != fields.end() && it->number == number ? &*it : nullptr;
}

const MessageTable& table_for(const pb::Descriptor* descriptor) {
  // A thread uses a few types over and over (a call decodes its request, encodes its response
  // and the messages nested in it), and the registry's lock is shared by every thread: each keeps
  // the tables it used last, by descriptor address. A table, once built, lives as long as the
  // process.
  struct Cached {
    const pb::Descriptor* descriptor = nullptr;
    const MessageTable* table = nullptr;
  };
  constexpr std::size_t kCacheSize = 32;
  thread_local std::array<Cached, kCacheSize> cache;
  Cached& slot = cache[(reinterpret_cast<std::uintptr_t>(descriptor) >> 4) % kCacheSize];
  if (slot.descriptor == descriptor) return *slot.table;

  Registry& reg = registry();
  const MessageTable* table = nullptr;
  {
    std::shared_lock lock(reg.mutex);
    const auto it = reg.tables.find(descriptor);
    if (it != reg.tables.end()) table = it->second.get();
  }
  if (table == nullptr) {
    std::unique_lock lock(reg.mutex);
    Builder builder(reg);
    table = builder.get(descriptor);
    builder.fill_pending();
  }
  slot = {descriptor, table};
  return *table;
}

}  // namespace kovra::codec::internal
