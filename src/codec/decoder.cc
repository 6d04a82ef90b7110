// The strict reader: decode and merge_nested.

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

// Sets a singular field or appends to a repeated one.
template <bool kAdd>
struct Store {
  const pb::Reflection* r;
  pb::Message* m;
  const pb::FieldDescriptor* d;

  void operator()(std::int32_t v) const { kAdd ? r->AddInt32(m, d, v) : r->SetInt32(m, d, v); }
  void operator()(std::int64_t v) const { kAdd ? r->AddInt64(m, d, v) : r->SetInt64(m, d, v); }
  void operator()(std::uint32_t v) const { kAdd ? r->AddUInt32(m, d, v) : r->SetUInt32(m, d, v); }
  void operator()(std::uint64_t v) const { kAdd ? r->AddUInt64(m, d, v) : r->SetUInt64(m, d, v); }
  void operator()(float v) const { kAdd ? r->AddFloat(m, d, v) : r->SetFloat(m, d, v); }
  void operator()(double v) const { kAdd ? r->AddDouble(m, d, v) : r->SetDouble(m, d, v); }
  void operator()(bool v) const { kAdd ? r->AddBool(m, d, v) : r->SetBool(m, d, v); }
  void enum_value(int v) const { kAdd ? r->AddEnumValue(m, d, v) : r->SetEnumValue(m, d, v); }
  void string(std::string v) const {
    kAdd ? r->AddString(m, d, std::move(v)) : r->SetString(m, d, std::move(v));
  }
};

// Keeps the keys of one map field's entries, so that an entry whose key is already there takes
// the place of the earlier one, as a map insert does. Reflection shows a map as a list of entry
// messages, which would otherwise keep both. A few entries are compared one by one; a hash
// index of the keys is built once the list is longer.
class MapKeyIndex {
 public:
  // The entries before the newest one (those of an earlier occurrence of the enclosing message,
  // or of the message that merge_nested merges into) hold distinct keys already.
  explicit MapKeyIndex(const FieldEntry& field)
      : field_(&field), key_(field.descriptor->message_type()->map_key()) {}

  const FieldEntry* field() const noexcept { return field_; }

  // Registers the newest entry, at the back of the list. When an earlier entry has the same key,
  // the newest one moves into its place and the back is removed.
  void add_newest(pb::Message& message, const pb::Reflection* r) {
    const int newest = r->FieldSize(message, field_->descriptor) - 1;
    const int earlier = insert_or_replace(message, r, newest);
    if (earlier >= 0) {
      r->SwapElements(&message, field_->descriptor, earlier, newest);
      r->RemoveLast(&message, field_->descriptor);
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

  const pb::Message& entry(const pb::Message& message, const pb::Reflection* r, int i) const {
    return r->GetRepeatedMessage(message, field_->descriptor, i);
  }

  std::string_view string_key(const pb::Message& entry, std::string* scratch) const {
    return entry.GetReflection()->GetStringReference(entry, key_, scratch);
  }

  // An integer key is its own hash; equal hashes then mean equal keys.
  std::uint64_t integer_key(const pb::Message& entry) const {
    const pb::Reflection* r = entry.GetReflection();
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
  int insert_or_replace(const pb::Message& message, const pb::Reflection* r, int i) {
    if (slots_.empty()) {
      if (i <= kLinearLimit) return find_before(message, r, i);
      for (int earlier = 0; earlier < i; ++earlier) insert_hashed(message, r, earlier);
    }
    return insert_hashed(message, r, i);
  }

  int find_before(const pb::Message& message, const pb::Reflection* r, int i) const {
    const pb::Message& candidate = entry(message, r, i);
    std::string scratch;
    std::string other_scratch;
    if (is_string_key()) {
      const std::string_view text = string_key(candidate, &scratch);
      for (int earlier = 0; earlier < i; ++earlier) {
        if (string_key(entry(message, r, earlier), &other_scratch) == text) return earlier;
      }
    } else {
      const std::uint64_t key = integer_key(candidate);
      for (int earlier = 0; earlier < i; ++earlier) {
        if (integer_key(entry(message, r, earlier)) == key) return earlier;
      }
    }
    return -1;
  }

  // As insert_or_replace, through the index. The slot keeps the earlier index, where the
  // caller moves entry `i`.
  int insert_hashed(const pb::Message& message, const pb::Reflection* r, int i) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const pb::Message& candidate = entry(message, r, i);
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
        if (string_key(entry(message, r, slot.index), &other_scratch) != text) continue;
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
  // "delimited length exceeded".
  bool fields(const MessageTable& table, pb::Message& message, const char*& p, const char* limit,
              int budget);

  // A length varint, then `message`'s fields within that length, read with `budget - 1`.
  bool nested(const MessageTable& table, pb::Message& message, const char*& p, int budget) {
    if (budget <= 0) return fail("recursion limit reached");
    const char* limit;
    if (!read_length(p, limit)) return false;
    return fields(table, message, p, limit, budget - 1);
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
  bool field(const FieldEntry& field, WireType wire, pb::Message& message, const pb::Reflection* r,
             const char*& p, int budget, MapKeyIndexes& maps);
  template <bool kAdd>
  bool scalar(const FieldEntry& field, pb::Message& message, const pb::Reflection* r,
              const char*& p);
  bool packed(const FieldEntry& field, pb::Message& message, const pb::Reflection* r,
              const char*& p);
  bool message_field(const FieldEntry& field, pb::Message& message, const pb::Reflection* r,
                     const char*& p, int budget);
  bool map_entry(const FieldEntry& field, pb::Message& message, const pb::Reflection* r,
                 const char*& p, int budget, MapKeyIndexes& maps);

  const char* end_;
  std::string description_;
  // Innermost first; the names live in the descriptors.
  std::vector<std::pair<const std::string*, const std::string*>> path_;
};

bool Decoder::fields(const MessageTable& table, pb::Message& message, const char*& p,
                     const char* limit, int budget) {
  const pb::Reflection* r = message.GetReflection();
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
    if (!field(*declared, wire, message, r, p, budget, maps)) {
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

bool Decoder::field(const FieldEntry& field, WireType wire, pb::Message& message,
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
bool Decoder::scalar(const FieldEntry& field, pb::Message& message, const pb::Reflection* r,
                     const char*& p) {
  const Store<kAdd> store{r, &message, field.descriptor};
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
      store.string(std::string(text));
      p = limit;
      return true;
    }
    case Kind::kMessage:
    case Kind::kMap:
      break;
  }
  return false;
}

bool Decoder::packed(const FieldEntry& field, pb::Message& message, const pb::Reflection* r,
                     const char*& p) {
  const char* limit;
  if (!read_length(p, limit)) return false;
  while (p < limit) {
    if (!scalar<true>(field, message, r, p)) return false;
  }
  return p == limit || fail("delimited length exceeded");
}

bool Decoder::message_field(const FieldEntry& field, pb::Message& message, const pb::Reflection* r,
                            const char*& p, int budget) {
  const pb::FieldDescriptor* d = field.descriptor;
  if (field.repeated) {
    // An element joins the list only when it decoded whole.
    pb::Message* element = r->AddMessage(&message, d);
    if (nested(*field.message, *element, p, budget)) return true;
    r->RemoveLast(&message, d);
    return false;
  }
  if (field.oneof != nullptr) {
    const pb::FieldDescriptor* current = r->GetOneofFieldDescriptor(message, field.oneof);
    if (current != nullptr && current != d) {
      // Another member is set: it is replaced only by a member that decoded whole.
      std::unique_ptr<pb::Message> fresh(r->GetMessage(message, d).New());
      if (!nested(*field.message, *fresh, p, budget)) return false;
      r->SetAllocatedMessage(&message, fresh.release(), d);
      return true;
    }
  }
  return nested(*field.message, *r->MutableMessage(&message, d), p, budget);
}

bool Decoder::map_entry(const FieldEntry& field, pb::Message& message, const pb::Reflection* r,
                        const char*& p, int budget, MapKeyIndexes& maps) {
  const pb::FieldDescriptor* d = field.descriptor;
  // Each entry starts with an empty key and a default value.
  pb::Message* entry = r->AddMessage(&message, d);
  if (!nested(*field.message, *entry, p, budget)) {
    r->RemoveLast(&message, d);
    return false;
  }
  for (MapKeyIndex& index : maps) {
    if (index.field() == &field) {
      index.add_newest(message, r);
      return true;
    }
  }
  maps.emplace_back(field).add_newest(message, r);
  return true;
}

}  // namespace

void decode(std::string_view bytes, Message& message) {
  message.Clear();
  const MessageTable& table = internal::table_for(message.GetDescriptor());
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  Decoder decoder(end);
  if (!decoder.fields(table, message, p, end, kRecursionLimit)) {
    message.Clear();
    decoder.throw_error();
  }
}

void merge_nested(Message& message, std::string_view& input, int depth_budget) {
  const MessageTable& table = internal::table_for(message.GetDescriptor());
  const char* p = input.data();
  Decoder decoder(p + input.size());
  if (!decoder.nested(table, message, p, depth_budget)) decoder.throw_error();
  input.remove_prefix(static_cast<std::size_t>(p - input.data()));
}

}  // namespace kovra::codec
