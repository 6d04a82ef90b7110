// The strict reader: decode and merge_nested.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>
#include <boost/container/small_vector.hpp>

#include "codec/codec.h"
#include "codec/message_table.h"
#include "util/text.h"

namespace kovra::codec {
namespace {

namespace pb = google::protobuf;
using internal::FieldEntry;
using internal::Kind;
using internal::MessageTable;
using internal::WireType;

// Reads a varint of at most 10 bytes whose 10th byte is 0 or 1. False when it is longer, larger
// or cut short by `end`.
inline bool read_varint(const char*& p, const char* end, std::uint64_t& value) noexcept {
  if (p < end && static_cast<std::uint8_t>(*p) < 0x80) {
    value = static_cast<std::uint8_t>(*p++);
    return true;
  }
  std::uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return false;
    const auto byte = static_cast<std::uint8_t>(*p++);
    if (i == 9 && byte > 1) return false;
    result |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if (byte < 0x80) {
      value = result;
      return true;
    }
  }
  return false;
}

inline std::uint32_t load32(const char* p) noexcept {
  const auto* b = reinterpret_cast<const std::uint8_t*>(p);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

inline std::uint64_t load64(const char* p) noexcept {
  return std::uint64_t{load32(p)} | std::uint64_t{load32(p + 4)} << 32;
}

// ASCII text, the common case, is checked eight bytes at a time; the rest by the full check.
bool is_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080u) != 0) break;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<std::uint8_t>(text[i]) >= 0x80) return util::is_valid_utf8(text.substr(i));
  }
  return true;
}

bool is_scalar(Kind kind) noexcept {
  return kind != Kind::kString && kind != Kind::kBytes && kind != Kind::kMessage &&
         kind != Kind::kMap;
}

// Sets a singular field or appends to a repeated one; with no message (a field that is read
// only to be checked), stores nothing.
template <bool kAdd>
struct Store {
  const pb::Reflection* r;
  pb::Message* m;
  const pb::FieldDescriptor* d;

  void operator()(std::int32_t v) const {
    if (m != nullptr) kAdd ? r->AddInt32(m, d, v) : r->SetInt32(m, d, v);
  }
  void operator()(std::int64_t v) const {
    if (m != nullptr) kAdd ? r->AddInt64(m, d, v) : r->SetInt64(m, d, v);
  }
  void operator()(std::uint32_t v) const {
    if (m != nullptr) kAdd ? r->AddUInt32(m, d, v) : r->SetUInt32(m, d, v);
  }
  void operator()(std::uint64_t v) const {
    if (m != nullptr) kAdd ? r->AddUInt64(m, d, v) : r->SetUInt64(m, d, v);
  }
  void operator()(float v) const {
    if (m != nullptr) kAdd ? r->AddFloat(m, d, v) : r->SetFloat(m, d, v);
  }
  void operator()(double v) const {
    if (m != nullptr) kAdd ? r->AddDouble(m, d, v) : r->SetDouble(m, d, v);
  }
  void operator()(bool v) const {
    if (m != nullptr) kAdd ? r->AddBool(m, d, v) : r->SetBool(m, d, v);
  }
  void enum_value(int v) const {
    if (m != nullptr) kAdd ? r->AddEnumValue(m, d, v) : r->SetEnumValue(m, d, v);
  }
  void string(std::string_view v) const {
    if (m != nullptr)
      kAdd ? r->AddString(m, d, std::string(v)) : r->SetString(m, d, std::string(v));
  }
};

// One map field of one message, as reflection shows a map: its list of entry messages. Adds
// entries, and keeps the index of their keys, so that an entry whose key is already there takes
// the place of the earlier one, as a map insert does; the list would otherwise keep both. A few
// entries are compared one by one; a hash index of the keys is built once the list is longer.
class MapKeyIndex {
 public:
  // The entries already in the list (those of an earlier occurrence of the enclosing message,
  // or of the message that merge_nested merges into) hold distinct keys.
  MapKeyIndex(const FieldEntry& field, pb::Message& message, const pb::Reflection* r)
      : field_(&field),
        key_(field.descriptor->message_type()->map_key()),
        entries_(r->MutableRepeatedPtrField<pb::Message>(&message, field.descriptor)),
        arena_(message.GetArena()) {
    if (r->GetMessageFactory() == pb::MessageFactory::generated_factory()) {
      prototype_ = field.message->generated_prototype;
    }
  }

  const FieldEntry* field() const noexcept { return field_; }

  // A new entry at the back of the list, with an empty key and a default value.
  pb::Message* add(pb::Message& message, const pb::Reflection* r) {
    if (prototype_ == nullptr && !entries_->empty()) prototype_ = &entries_->Get(0);
    pb::Message* entry;
    if (prototype_ == nullptr) {
      entry = r->AddMessage(&message, field_->descriptor);
    } else {
      entry = prototype_->New(arena_);
      entries_->AddAllocated(entry);
    }
    if (entry_reflection_ == nullptr) entry_reflection_ = entry->GetReflection();
    return entry;
  }

  // The reflection of every entry of the list.
  const pb::Reflection* entry_reflection() const noexcept { return entry_reflection_; }

  // Takes the newest entry off again.
  void remove_newest() { entries_->RemoveLast(); }

  // Registers the newest entry, at the back of the list. When an earlier entry has the same key,
  // the newest one moves into its place and the back is removed.
  void add_newest() {
    const int newest = entries_->size() - 1;
    const int earlier = insert_or_replace(newest);
    if (earlier >= 0) {
      entries_->SwapElements(earlier, newest);
      entries_->RemoveLast();
    }
  }

 private:
  // Up to this many earlier entries are compared one by one, without an index.
  static constexpr int kLinearLimit = 8;

  struct Slot {
    std::uint64_t hash = 0;
    int index = -1;  // -1: empty
  };

  bool is_string_key() const noexcept {
    return key_->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING;
  }

  const pb::Message& entry(int i) const { return entries_->Get(i); }

  std::string_view string_key(const pb::Message& entry, std::string* scratch) const {
    return entry_reflection_->GetStringReference(entry, key_, scratch);
  }

  // An integer key is its own hash; equal hashes then mean equal keys.
  std::uint64_t integer_key(const pb::Message& entry) const {
    const pb::Reflection* r = entry_reflection_;
    switch (key_->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        return static_cast<std::uint64_t>(r->GetInt32(entry, key_));
      case pb::FieldDescriptor::CPPTYPE_INT64:
        return static_cast<std::uint64_t>(r->GetInt64(entry, key_));
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        return r->GetUInt32(entry, key_);
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        return r->GetUInt64(entry, key_);
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        return r->GetBool(entry, key_) ? 1 : 0;
      default:
        return 0;
    }
  }

  // Entry `i` against the entries before it: the index of the earlier entry with its key, or
  // -1 (entry `i` is then registered under its key).
  int insert_or_replace(int i) {
    if (slots_.empty()) {
      if (i <= kLinearLimit) return find_before(i);
      for (int earlier = 0; earlier < i; ++earlier) insert_hashed(earlier);
    }
    return insert_hashed(i);
  }

  int find_before(int i) const {
    const pb::Message& candidate = entry(i);
    std::string scratch;
    std::string other_scratch;
    if (is_string_key()) {
      const std::string_view text = string_key(candidate, &scratch);
      for (int earlier = 0; earlier < i; ++earlier) {
        if (string_key(entry(earlier), &other_scratch) == text) return earlier;
      }
    } else {
      const std::uint64_t key = integer_key(candidate);
      for (int earlier = 0; earlier < i; ++earlier) {
        if (integer_key(entry(earlier)) == key) return earlier;
      }
    }
    return -1;
  }

  // As insert_or_replace, through the index. The slot keeps the earlier index, where the
  // caller moves entry `i`.
  int insert_hashed(int i) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const pb::Message& candidate = entry(i);
    std::string scratch;
    std::string_view text;
    std::uint64_t hash;
    if (is_string_key()) {
      text = string_key(candidate, &scratch);
      hash = std::hash<std::string_view>()(text);
    } else {
      hash = integer_key(candidate);
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = mix(hash) & mask;; s = (s + 1) & mask) {
      Slot& slot = slots_[s];
      if (slot.index < 0) {
        slot = {hash, i};
        ++count_;
        return -1;
      }
      if (slot.hash != hash) continue;
      if (is_string_key()) {
        std::string other_scratch;
        if (string_key(entry(slot.index), &other_scratch) != text) continue;
      }
      return slot.index;
    }
  }

  static std::size_t mix(std::uint64_t hash) noexcept {
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15u) >> 17);
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.index < 0) continue;
      std::size_t s = mix(slot.hash) & mask;
      while (slots_[s].index >= 0) s = (s + 1) & mask;
      slots_[s] = slot;
    }
  }

  const FieldEntry* field_;
  const pb::FieldDescriptor* key_;
  pb::RepeatedPtrField<pb::Message>* entries_;
  pb::Arena* arena_;
  // What new entries are made from: the generated one, else the first entry of the list.
  const pb::Message* prototype_ = nullptr;
  const pb::Reflection* entry_reflection_ = nullptr;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// The map fields met in one message's fields: most messages have one or two.
using MapKeyIndexes = boost::container::small_vector<MapKeyIndex, 2>;

// One decode over one input. Readers return false on the first error, leaving its description
// and the path collected so far; the public functions turn that into a DecodeError.
class Decoder {
 public:
  explicit Decoder(const char* end) noexcept : end_(end) {}

  // Merges the fields between `p` and `limit` into `message`, reading them with `budget`.
  // Reads may run past `limit` (never past the input's end); that fails after the field with
  // "delimited length exceeded". A null `message` is read with every check and stored nowhere.
  // With `kept` (indexed as `table.fields`), a declared field goes into the field of `message`
  // that `kept` gives for it, and one that `kept` leaves null is read as for a null message.
  // `reflection`, when given, is `message`'s.
  bool fields(const MessageTable& table, pb::Message* message, const char*& p, const char* limit,
              int budget, const FieldEntry* const* kept = nullptr,
              const pb::Reflection* reflection = nullptr);

  // A length varint, then `message`'s fields within that length, read with `budget - 1`.
  bool nested(const MessageTable& table, pb::Message* message, const char*& p, int budget,
              const pb::Reflection* reflection = nullptr) {
    if (budget <= 0) return fail("recursion limit reached");
    const char* limit;
    if (!read_length(p, limit)) return false;
    return fields(table, message, p, limit, budget - 1, nullptr, reflection);
  }

  [[noreturn]] void throw_error() {
    std::vector<DecodeError::PathEntry> path;
    path.reserve(path_.size());
    for (const auto& [message, field] : path_) path.push_back({*message, *field});
    throw DecodeError(std::move(description_), std::move(path));
  }

 private:
  bool fail(std::string description) {
    description_ = std::move(description);
    return false;
  }

  bool varint(const char*& p, std::uint64_t& value) {
    if (p < end_ && static_cast<std::uint8_t>(*p) < 0x80) {
      value = static_cast<std::uint8_t>(*p++);
      return true;
    }
    return long_varint(p, value);
  }

  [[gnu::noinline]] bool long_varint(const char*& p, std::uint64_t& value) {
    return read_varint(p, end_, value) || fail("invalid varint");
  }

  bool key(const char*& p, WireType& wire, std::uint32_t& number) {
    std::uint64_t key;
    if (!varint(p, key)) return false;
    if (key > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", key));
    if ((key & 7) > 5) return fail(fmt::format("invalid wire type value: {}", key & 7));
    if ((key >> 3) == 0) return fail("invalid tag value: 0");
    wire = static_cast<WireType>(key & 7);
    number = static_cast<std::uint32_t>(key >> 3);
    return true;
  }

  // A length varint that must not reach past the input's end; `limit` is where the bytes end.
  bool read_length(const char*& p, const char*& limit) {
    std::uint64_t length;
    if (!varint(p, length)) return false;
    if (length > static_cast<std::uint64_t>(end_ - p)) return fail("buffer underflow");
    limit = p + length;
    return true;
  }

  bool advance(const char*& p, std::uint64_t count) {
    if (count > static_cast<std::uint64_t>(end_ - p)) return fail("buffer underflow");
    p += count;
    return true;
  }

  bool wire_type_error(WireType got, WireType expected) {
    return fail(fmt::format("invalid wire type: {} (expected {})", internal::wire_type_name(got),
                            internal::wire_type_name(expected)));
  }

  bool skip(WireType wire, std::uint32_t number, const char*& p, int budget);
  bool field(const FieldEntry& field, WireType wire, pb::Message* message, const pb::Reflection* r,
             const char*& p, int budget, MapKeyIndexes& maps);
  template <bool kAdd>
  bool scalar(const FieldEntry& field, pb::Message* message, const pb::Reflection* r,
              const char*& p);
  bool packed(const FieldEntry& field, pb::Message* message, const pb::Reflection* r,
              const char*& p);
  bool message_field(const FieldEntry& field, pb::Message* message, const pb::Reflection* r,
                     const char*& p, int budget);
  bool map_entry(const FieldEntry& field, pb::Message* message, const pb::Reflection* r,
                 const char*& p, int budget, MapKeyIndexes& maps);

  const char* end_;
  std::string description_;
  // Innermost first; the names live in the descriptors.
  std::vector<std::pair<const std::string*, const std::string*>> path_;
};

bool Decoder::fields(const MessageTable& table, pb::Message* message, const char*& p,
                     const char* limit, int budget, const FieldEntry* const* kept,
                     const pb::Reflection* reflection) {
  const pb::Reflection* r = reflection;
  if (r == nullptr && message != nullptr) r = message->GetReflection();
  MapKeyIndexes maps;
  while (p < limit) {
    WireType wire;
    std::uint32_t number;
    if (!key(p, wire, number)) return false;
    const FieldEntry* declared = table.find(number);
    if (declared == nullptr) {
      if (!skip(wire, number, p, budget)) return false;
      continue;
    }
    const FieldEntry* into = declared;
    pb::Message* sink = message;
    if (kept != nullptr) {
      into = kept[declared - table.fields.data()];
      if (into == nullptr) {
        into = declared;
        sink = nullptr;
      }
    }
    if (!field(*into, wire, sink, r, p, budget, maps)) {
      // A map entry's key and value are named by the map field alone.
      if (!table.map_entry) path_.emplace_back(table.name, declared->path_name);
      return false;
    }
  }
  return p == limit || fail("delimited length exceeded");
}

// Every unknown field takes one level of the budget, even a varint: at a budget of 0 nothing
// more may be skipped.
bool Decoder::skip(WireType wire, std::uint32_t number, const char*& p, int budget) {
  if (budget <= 0) return fail("recursion limit reached");
  switch (wire) {
    case WireType::kVarint: {
      std::uint64_t ignored;
      return varint(p, ignored);
    }
    case WireType::kSixtyFourBit:
      return advance(p, 8);
    case WireType::kThirtyTwoBit:
      return advance(p, 4);
    case WireType::kLengthDelimited: {
      std::uint64_t length;
      return varint(p, length) && advance(p, length);
    }
    case WireType::kStartGroup:
      for (;;) {
        WireType inner_wire;
        std::uint32_t inner_number;
        if (!key(p, inner_wire, inner_number)) return false;
        if (inner_wire == WireType::kEndGroup) {
          return inner_number == number || fail("unexpected end group tag");
        }
        if (!skip(inner_wire, inner_number, p, budget - 1)) return false;
      }
    case WireType::kEndGroup:
      break;
  }
  return fail("unexpected end group tag");
}

bool Decoder::field(const FieldEntry& field, WireType wire, pb::Message* message,
                    const pb::Reflection* r, const char*& p, int budget, MapKeyIndexes& maps) {
  // Map occurrences are read as length-delimited whatever their wire type says.
  if (field.kind == Kind::kMap) return map_entry(field, message, r, p, budget, maps);
  if (wire != field.wire_type) {
    if (field.repeated && wire == WireType::kLengthDelimited && is_scalar(field.kind)) {
      return packed(field, message, r, p);
    }
    return wire_type_error(wire, field.packed ? WireType::kLengthDelimited : field.wire_type);
  }
  if (field.kind == Kind::kMessage) return message_field(field, message, r, p, budget);
  return field.repeated ? scalar<true>(field, message, r, p) : scalar<false>(field, message, r, p);
}

template <bool kAdd>
bool Decoder::scalar(const FieldEntry& field, pb::Message* message, const pb::Reflection* r,
                     const char*& p) {
  const Store<kAdd> store{r, message, field.descriptor};
  std::uint64_t v;
  switch (field.kind) {
    case Kind::kInt32:
      if (!varint(p, v)) return false;
      store(static_cast<std::int32_t>(v));
      return true;
    case Kind::kInt64:
      if (!varint(p, v)) return false;
      store(static_cast<std::int64_t>(v));
      return true;
    case Kind::kUInt32:
      if (!varint(p, v)) return false;
      store(static_cast<std::uint32_t>(v));
      return true;
    case Kind::kUInt64:
      if (!varint(p, v)) return false;
      store(v);
      return true;
    case Kind::kSInt32: {
      if (!varint(p, v)) return false;
      const auto n = static_cast<std::uint32_t>(v);
      store(static_cast<std::int32_t>((n >> 1) ^ (0u - (n & 1))));
      return true;
    }
    case Kind::kSInt64:
      if (!varint(p, v)) return false;
      store(static_cast<std::int64_t>((v >> 1) ^ (0u - (v & 1))));
      return true;
    case Kind::kBool:
      if (!varint(p, v)) return false;
      store(v != 0);
      return true;
    case Kind::kEnum:
      if (!varint(p, v)) return false;
      store.enum_value(static_cast<std::int32_t>(v));
      return true;
    case Kind::kFixed32:
    case Kind::kSFixed32:
    case Kind::kFloat: {
      if (end_ - p < 4) return fail("buffer underflow");
      const std::uint32_t bits = load32(p);
      p += 4;
      if (field.kind == Kind::kFixed32) {
        store(bits);
      } else if (field.kind == Kind::kSFixed32) {
        store(static_cast<std::int32_t>(bits));
      } else {
        store(std::bit_cast<float>(bits));
      }
      return true;
    }
    case Kind::kFixed64:
    case Kind::kSFixed64:
    case Kind::kDouble: {
      if (end_ - p < 8) return fail("buffer underflow");
      const std::uint64_t bits = load64(p);
      p += 8;
      if (field.kind == Kind::kFixed64) {
        store(bits);
      } else if (field.kind == Kind::kSFixed64) {
        store(static_cast<std::int64_t>(bits));
      } else {
        store(std::bit_cast<double>(bits));
      }
      return true;
    }
    case Kind::kString:
    case Kind::kBytes: {
      const char* limit;
      if (!read_length(p, limit)) return false;
      const std::string_view text(p, static_cast<std::size_t>(limit - p));
      if (field.kind == Kind::kString && !is_utf8(text)) {
        return fail("invalid string value: data is not UTF-8 encoded");
      }
      store.string(text);
      p = limit;
      return true;
    }
    case Kind::kMessage:
    case Kind::kMap:
      break;
  }
  return false;
}

bool Decoder::packed(const FieldEntry& field, pb::Message* message, const pb::Reflection* r,
                     const char*& p) {
  const char* limit;
  if (!read_length(p, limit)) return false;
  while (p < limit) {
    if (!scalar<true>(field, message, r, p)) return false;
  }
  return p == limit || fail("delimited length exceeded");
}

bool Decoder::message_field(const FieldEntry& field, pb::Message* message, const pb::Reflection* r,
                            const char*& p, int budget) {
  if (message == nullptr) return nested(*field.message, nullptr, p, budget);
  const pb::FieldDescriptor* d = field.descriptor;
  if (field.repeated) {
    // An element joins the list only when it decoded whole.
    pb::Message* element = r->AddMessage(message, d);
    if (nested(*field.message, element, p, budget)) return true;
    r->RemoveLast(message, d);
    return false;
  }
  if (field.oneof != nullptr) {
    const pb::FieldDescriptor* current = r->GetOneofFieldDescriptor(*message, field.oneof);
    if (current != nullptr && current != d) {
      // Another member is set: it is replaced only by a member that decoded whole.
      std::unique_ptr<pb::Message> fresh(r->GetMessage(*message, d).New());
      if (!nested(*field.message, fresh.get(), p, budget)) return false;
      r->SetAllocatedMessage(message, fresh.release(), d);
      return true;
    }
  }
  return nested(*field.message, r->MutableMessage(message, d), p, budget);
}

bool Decoder::map_entry(const FieldEntry& field, pb::Message* message, const pb::Reflection* r,
                        const char*& p, int budget, MapKeyIndexes& maps) {
  // An entry read only to be checked has no key to index: it replaces nothing.
  if (message == nullptr) return nested(*field.message, nullptr, p, budget);
  MapKeyIndex* index = nullptr;
  for (MapKeyIndex& known : maps) {
    if (known.field() == &field) index = &known;
  }
  if (index == nullptr) index = &maps.emplace_back(field, *message, r);
  pb::Message* entry = index->add(*message, r);
  if (!nested(*field.message, entry, p, budget, index->entry_reflection())) {
    index->remove_newest();
    return false;
  }
  index->add_newest();
  return true;
}

}  // namespace

void decode(std::string_view bytes, Message& message) {
  message.Clear();
  const MessageTable& table = internal::table_for(message.GetDescriptor());
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  Decoder decoder(end);
  if (!decoder.fields(table, &message, p, end, kRecursionLimit)) {
    message.Clear();
    decoder.throw_error();
  }
}

Projection::Projection(const pb::Descriptor* source, const pb::Descriptor* target,
                       const std::vector<std::pair<int, int>>& fields)
    : source_(&internal::table_for(source)), target_(&internal::table_for(target)) {
  kept_.assign(source_->fields.size(), nullptr);
  for (const auto& [from_number, to_number] : fields) {
    const FieldEntry* from =
        from_number > 0 ? source_->find(static_cast<std::uint32_t>(from_number)) : nullptr;
    const FieldEntry* to =
        to_number > 0 ? target_->find(static_cast<std::uint32_t>(to_number)) : nullptr;
    if (from == nullptr || to == nullptr) {
      throw Error("projection of {} into {}: no field {} or {}", source->full_name(),
                  target->full_name(), from_number, to_number);
    }
    const pb::FieldDescriptor* a = from->descriptor;
    const pb::FieldDescriptor* b = to->descriptor;
    bool alike = from->kind == to->kind && from->repeated == to->repeated &&
                 a->enum_type() == b->enum_type();
    if (alike && from->kind == Kind::kMap) {
      const pb::Descriptor* a_entry = a->message_type();
      const pb::Descriptor* b_entry = b->message_type();
      alike = a_entry->map_key()->type() == b_entry->map_key()->type() &&
              a_entry->map_value()->type() == b_entry->map_value()->type() &&
              a_entry->map_value()->message_type() == b_entry->map_value()->message_type() &&
              a_entry->map_value()->enum_type() == b_entry->map_value()->enum_type();
    } else if (alike) {
      alike = a->message_type() == b->message_type();
    }
    const FieldEntry*& slot = kept_[static_cast<std::size_t>(from - source_->fields.data())];
    if (!alike || slot != nullptr || std::find(kept_.begin(), kept_.end(), to) != kept_.end()) {
      throw Error("projection of {} into {}: {} cannot go into {}", source->full_name(),
                  target->full_name(), a->full_name(), b->full_name());
    }
    slot = to;
  }
  // A oneof goes over whole into one oneof of as many members, so that a member read later
  // replaces an earlier one in the target as it does in the source.
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    const FieldEntry* to = kept_[i];
    if (to == nullptr) continue;
    const pb::OneofDescriptor* from_oneof = source_->fields[i].oneof;
    bool whole = (from_oneof == nullptr) == (to->oneof == nullptr);
    if (whole && from_oneof != nullptr) {
      whole = from_oneof->field_count() == to->oneof->field_count();
      for (int m = 0; whole && m < from_oneof->field_count(); ++m) {
        const FieldEntry* member = kept_[static_cast<std::size_t>(
            source_->find(from_oneof->field(m)->number()) - source_->fields.data())];
        whole = member != nullptr && member->oneof == to->oneof;
      }
    }
    if (!whole) {
      throw Error("projection of {} into {}: {} goes over without its oneof whole",
                  source->full_name(), target->full_name(),
                  source_->fields[i].descriptor->full_name());
    }
  }
}

void decode_projected(std::string_view bytes, const Projection& projection, Message& target) {
  if (target.GetDescriptor() != projection.target_->descriptor) {
    throw Error("projection into {} given a {}", projection.target_->descriptor->full_name(),
                target.GetDescriptor()->full_name());
  }
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  Decoder decoder(end);
  if (!decoder.fields(*projection.source_, &target, p, end, kRecursionLimit,
                      projection.kept_.data())) {
    target.Clear();
    decoder.throw_error();
  }
}

void merge_nested(Message& message, std::string_view& input, int depth_budget) {
  const MessageTable& table = internal::table_for(message.GetDescriptor());
  const char* p = input.data();
  Decoder decoder(p + input.size());
  if (!decoder.nested(table, &message, p, depth_budget)) decoder.throw_error();
  input.remove_prefix(static_cast<std::size_t>(p - input.data()));
}

}  // namespace kovra::codec
