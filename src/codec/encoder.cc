// The writer: encoded_len, encode_to_vec, encode, encode_nested and encode_delimited.
//
// Reflection calls are the cost of encoding, so the bytes are made in one walk over the message:
// the walk writes back to front (last field first, each value before its key), which gives every
// nested length when its prefix is due. The bytes land in a per-thread scratch buffer and are
// copied once into an output of the exact size. `encoded_len` alone walks forward and counts.
//
// A message that outgrows the scratch buffer's kept size (a large listing's answer) is not grown
// into it: that would double a fresh buffer a dozen times and copy the bytes each time, and then
// once more into the output, all of it memory the process has to fault in. Such a message is
// counted first and written straight into its output instead, two walks but one buffer.

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "codec/codec.h"
#include "codec/message_table.h"

namespace kovra::codec {
namespace {

namespace pb = google::protobuf;
using internal::FieldEntry;
using internal::Kind;
using internal::MessageTable;
using internal::WireType;

inline std::size_t varint_size(std::uint64_t value) noexcept {
  return static_cast<std::size_t>(std::bit_width(value | 1) + 6) / 7;
}

// One scalar value as it goes on the wire: the varint or fixed-width bits, and whether it is the
// type's default (which an implicit-presence field leaves out).
struct WireValue {
  std::uint64_t bits;
  bool is_default;
};

inline std::uint64_t sign_extend(std::int32_t v) noexcept {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// The value of a singular scalar (`index` < 0) or of one element of a repeated one.
WireValue wire_value(const FieldEntry& field, const pb::Message& m, const pb::Reflection* r,
                     int index) {
  const pb::FieldDescriptor* d = field.descriptor;
  const bool one = index < 0;
  switch (field.kind) {
    case Kind::kInt32: {
      const std::int32_t v = one ? r->GetInt32(m, d) : r->GetRepeatedInt32(m, d, index);
      return {sign_extend(v), v == 0};
    }
    case Kind::kEnum: {
      const int v = one ? r->GetEnumValue(m, d) : r->GetRepeatedEnumValue(m, d, index);
      return {sign_extend(v), v == 0};
    }
    case Kind::kInt64:
    case Kind::kSFixed64: {
      const std::int64_t v = one ? r->GetInt64(m, d) : r->GetRepeatedInt64(m, d, index);
      return {static_cast<std::uint64_t>(v), v == 0};
    }
    case Kind::kUInt32:
    case Kind::kFixed32: {
      const std::uint32_t v = one ? r->GetUInt32(m, d) : r->GetRepeatedUInt32(m, d, index);
      return {v, v == 0};
    }
    case Kind::kUInt64:
    case Kind::kFixed64: {
      const std::uint64_t v = one ? r->GetUInt64(m, d) : r->GetRepeatedUInt64(m, d, index);
      return {v, v == 0};
    }
    case Kind::kSInt32: {
      const std::int32_t v = one ? r->GetInt32(m, d) : r->GetRepeatedInt32(m, d, index);
      const std::uint32_t zigzag =
          (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
      return {zigzag, v == 0};
    }
    case Kind::kSInt64: {
      const std::int64_t v = one ? r->GetInt64(m, d) : r->GetRepeatedInt64(m, d, index);
      const std::uint64_t zigzag =
          (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
      return {zigzag, v == 0};
    }
    case Kind::kSFixed32: {
      const std::int32_t v = one ? r->GetInt32(m, d) : r->GetRepeatedInt32(m, d, index);
      return {static_cast<std::uint32_t>(v), v == 0};
    }
    case Kind::kBool: {
      const bool v = one ? r->GetBool(m, d) : r->GetRepeatedBool(m, d, index);
      return {v ? 1u : 0u, !v};
    }
    case Kind::kFloat: {
      // -0.0 counts as the default; NaN does not.
      const float v = one ? r->GetFloat(m, d) : r->GetRepeatedFloat(m, d, index);
      return {std::bit_cast<std::uint32_t>(v), v == 0.0f};
    }
    case Kind::kDouble: {
      const double v = one ? r->GetDouble(m, d) : r->GetRepeatedDouble(m, d, index);
      return {std::bit_cast<std::uint64_t>(v), v == 0.0};
    }
    default:
      return {0, true};
  }
}

inline std::size_t value_size(const FieldEntry& field, std::uint64_t bits) noexcept {
  switch (field.wire_type) {
    case WireType::kThirtyTwoBit:
      return 4;
    case WireType::kSixtyFourBit:
      return 8;
    default:
      return varint_size(bits);
  }
}

// Counts bytes, walking forward.
class Sizer {
 public:
  static constexpr bool kBackward = false;

  std::size_t size() const noexcept { return size_; }

  void scalar(const FieldEntry& field, std::uint64_t bits) noexcept {
    size_ += field.key_size + value_size(field, bits);
  }
  void element(const FieldEntry& field, std::uint64_t bits) noexcept {
    size_ += value_size(field, bits);
  }
  void bytes(const FieldEntry& field, std::string_view data) noexcept {
    size_ += field.key_size + varint_size(data.size()) + data.size();
  }
  // The key, the length and what `body` adds; nothing at all when `omit_empty` and `body` adds
  // nothing.
  template <typename Body>
  void delimited(const FieldEntry& field, bool omit_empty, Body&& body) {
    const std::size_t before = size_;
    body();
    const std::size_t length = size_ - before;
    if (omit_empty && length == 0) return;
    size_ += field.key_size + varint_size(length);
  }

 private:
  std::size_t size_ = 0;
};

// What a bounded BackwardWriter throws instead of growing past its bound.
struct WriterFull {};

// Writes back to front into a buffer; the bytes so far are [position, end). A writer of its own
// buffer grows it (up to its bound, when it has one); a writer into a range it is given never
// grows: the range must hold what is written.
class BackwardWriter {
 public:
  static constexpr bool kBackward = true;

  explicit BackwardWriter(std::size_t initial_capacity)
      : capacity_(initial_capacity < 256 ? 256 : initial_capacity),
        storage_(new char[capacity_]),
        begin_(storage_.get()),
        position_(begin_ + capacity_) {}

  // Writes into [begin, begin + size), ending at its end.
  BackwardWriter(char* begin, std::size_t size) noexcept
      : capacity_(size), begin_(begin), position_(begin + size) {}

  std::size_t size() const noexcept {
    return static_cast<std::size_t>(begin_ + capacity_ - position_);
  }
  std::string_view bytes() const noexcept { return {position_, size()}; }
  std::size_t capacity() const noexcept { return capacity_; }
  void clear() noexcept { position_ = begin_ + capacity_; }
  // Growing past `bound` bytes throws WriterFull; 0: no bound.
  void bound(std::size_t bound) noexcept { bound_ = bound; }

  void scalar(const FieldEntry& field, std::uint64_t bits) {
    element(field, bits);
    key(field);
  }
  void element(const FieldEntry& field, std::uint64_t bits) {
    switch (field.wire_type) {
      case WireType::kThirtyTwoBit:
        fixed(bits, 4);
        break;
      case WireType::kSixtyFourBit:
        fixed(bits, 8);
        break;
      default:
        varint(bits);
        break;
    }
  }
  void bytes(const FieldEntry& field, std::string_view data) {
    reserve(data.size());
    position_ -= data.size();
    if (!data.empty()) std::memcpy(position_, data.data(), data.size());
    varint(data.size());
    key(field);
  }
  template <typename Body>
  void delimited(const FieldEntry& field, bool omit_empty, Body&& body) {
    const std::size_t before = size();
    body();
    const std::size_t length = size() - before;
    if (omit_empty && length == 0) return;
    varint(length);
    key(field);
  }
  void varint(std::uint64_t value) {
    const std::size_t n = varint_size(value);
    reserve(n);
    position_ -= n;
    char* out = position_;
    while (value >= 0x80) {
      *out++ = static_cast<char>(value | 0x80);
      value >>= 7;
    }
    *out = static_cast<char>(value);
  }

 private:
  void key(const FieldEntry& field) {
    reserve(field.key_size);
    position_ -= field.key_size;
    std::memcpy(position_, field.key, field.key_size);
  }
  void fixed(std::uint64_t value, int n) {
    reserve(n);
    position_ -= n;
    for (int i = 0; i < n; ++i) position_[i] = static_cast<char>(value >> (8 * i));
  }
  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(position_ - begin_) < n) grow(n);
  }
  void grow(std::size_t n) {
    // A range was given with the exact count: writing past it is a fault of the count.
    if (!storage_) throw Error("the protobuf encoder wrote more than it counted");
    const std::size_t used = size();
    std::size_t capacity = capacity_ * 2;
    while (capacity - used < n) capacity *= 2;
    if (bound_ != 0 && capacity > bound_) throw WriterFull{};
    std::unique_ptr<char[]> storage(new char[capacity]);
    char* position = storage.get() + capacity - used;
    std::memcpy(position, position_, used);
    storage_ = std::move(storage);
    begin_ = storage_.get();
    capacity_ = capacity;
    position_ = position;
  }

  std::size_t capacity_;
  std::unique_ptr<char[]> storage_;  // null for a given range
  char* begin_;
  char* position_;
  std::size_t bound_ = 0;
};

// Calls `f(i)` for i in [0, count), in the order the output walks.
template <typename Out, typename F>
void for_each_index(int count, F&& f) {
  if constexpr (Out::kBackward) {
    for (int i = count - 1; i >= 0; --i) f(i);
  } else {
    for (int i = 0; i < count; ++i) f(i);
  }
}

template <typename Out>
void write_message(const MessageTable& table, const pb::Message& message, const pb::Reflection* r,
                   Out& out);

template <typename Out>
void write_repeated(const FieldEntry& field, const pb::Message& message, const pb::Reflection* r,
                    Out& out) {
  const pb::FieldDescriptor* d = field.descriptor;
  const int count = r->FieldSize(message, d);
  if (count == 0) return;
  switch (field.kind) {
    case Kind::kMessage:
    case Kind::kMap: {
      // The elements of one repeated field are all of one class, so they share a reflection.
      // A map is written entry by entry in the order reflection lists them.
      const pb::Reflection* element_reflection =
          r->GetRepeatedMessage(message, d, 0).GetReflection();
      for_each_index<Out>(count, [&](int i) {
        const pb::Message& element = r->GetRepeatedMessage(message, d, i);
        out.delimited(field, false,
                      [&] { write_message(*field.message, element, element_reflection, out); });
      });
      return;
    }
    case Kind::kString:
    case Kind::kBytes: {
      std::string scratch;
      for_each_index<Out>(count, [&](int i) {
        out.bytes(field, r->GetRepeatedStringReference(message, d, i, &scratch));
      });
      return;
    }
    default:
      if (field.packed) {
        out.delimited(field, false, [&] {
          for_each_index<Out>(
              count, [&](int i) { out.element(field, wire_value(field, message, r, i).bits); });
        });
      } else {
        for_each_index<Out>(
            count, [&](int i) { out.scalar(field, wire_value(field, message, r, i).bits); });
      }
      return;
  }
}

template <typename Out>
void write_field(const MessageTable& table, const FieldEntry& field, const pb::Message& message,
                 const pb::Reflection* r, Out& out) {
  if (field.repeated) return write_repeated(field, message, r, out);
  const pb::FieldDescriptor* d = field.descriptor;
  if (field.explicit_presence && !r->HasField(message, d)) return;
  switch (field.kind) {
    case Kind::kMessage: {
      const pb::Message& nested = r->GetMessage(message, d);
      // A map entry leaves out a message value that holds nothing; elsewhere a present message
      // is written even when empty.
      out.delimited(field, table.map_entry,
                    [&] { write_message(*field.message, nested, nested.GetReflection(), out); });
      return;
    }
    case Kind::kString:
    case Kind::kBytes: {
      std::string scratch;
      const std::string& text = r->GetStringReference(message, d, &scratch);
      if (field.explicit_presence || !text.empty()) out.bytes(field, text);
      return;
    }
    default: {
      const WireValue value = wire_value(field, message, r, -1);
      if (field.explicit_presence || !value.is_default) out.scalar(field, value.bits);
      return;
    }
  }
}

// Fields in ascending number order on the wire.
template <typename Out>
void write_message(const MessageTable& table, const pb::Message& message, const pb::Reflection* r,
                   Out& out) {
  if constexpr (Out::kBackward) {
    for (auto field = table.fields.rbegin(); field != table.fields.rend(); ++field) {
      write_field(table, *field, message, r, out);
    }
  } else {
    for (const FieldEntry& field : table.fields) write_field(table, field, message, r, out);
  }
}

// The scratch buffer of this thread, cleared and bounded to the size it keeps. Encodes do not
// nest, so one per thread serves.
class Scratch {
 public:
  Scratch() : writer_(writer()) { writer_.clear(); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  BackwardWriter& operator*() noexcept { return writer_; }

 private:
  // One huge message should not pin its memory for the life of the thread.
  static constexpr std::size_t kKeep = std::size_t{1} << 20;

  static BackwardWriter& writer() {
    thread_local BackwardWriter instance = [] {
      BackwardWriter made(4096);
      made.bound(kKeep);
      return made;
    }();
    return instance;
  }

  BackwardWriter& writer_;
};

void write_whole(const pb::Message& message, BackwardWriter& out) {
  write_message(internal::table_for(message.GetDescriptor()), message, message.GetReflection(),
                out);
}

// The key and length of `message` as the field `tag` (0: none) of an enclosing message, written
// before what `out` holds, which is `length` bytes.
void write_nesting(int tag, std::size_t length, BackwardWriter& out) {
  if (tag == 0) return;
  out.varint(length);
  out.varint((static_cast<std::uint64_t>(tag) << 3) | 2);
}

std::size_t nesting_size(int tag, std::size_t length) {
  if (tag == 0) return 0;
  return varint_size(length) + varint_size((static_cast<std::uint64_t>(tag) << 3) | 2);
}

// Throws Error unless `tag` is a field number that protobuf allows.
void check_field_number(int tag) {
  if (tag < 1 || tag > 536870911) throw Error("invalid protobuf field number {}", tag);
}

// Appends `message`, as the field `tag` of an enclosing message (0: on its own), to `output`,
// at most `room` bytes: in the scratch buffer first, copied once; counted and written straight
// into `output` when it outgrows the scratch buffer. Throws EncodeError, appending nothing, when
// it needs more than `room`.
void append_encoding(int tag, const pb::Message& message, std::string& output, std::size_t room) {
  try {
    Scratch scratch;
    write_whole(message, *scratch);
    write_nesting(tag, (*scratch).size(), *scratch);
    const std::string_view bytes = (*scratch).bytes();
    if (bytes.size() > room) throw EncodeError(bytes.size(), room);
    output.append(bytes);
    return;
  } catch (const WriterFull&) {
    // Too large for the scratch buffer: counted below.
  }
  const std::size_t length = encoded_len(message);
  const std::size_t total = length + nesting_size(tag, length);
  if (total > room) throw EncodeError(total, room);
  const std::size_t before = output.size();
  output.resize(before + total);
  try {
    BackwardWriter out(output.data() + before, total);
    write_whole(message, out);
    write_nesting(tag, length, out);
  } catch (...) {
    output.resize(before);
    throw;
  }
}

}  // namespace

std::size_t encoded_len(const Message& message) {
  Sizer sizer;
  write_message(internal::table_for(message.GetDescriptor()), message, message.GetReflection(),
                sizer);
  return sizer.size();
}

std::string encode_to_vec(const Message& message) {
  std::string output;
  append_encoding(0, message, output, output.max_size());
  return output;
}

void encode(const Message& message, Buffer& buffer) {
  append_encoding(0, message, buffer.bytes(), buffer.remaining());
}

void encode_delimited(int tag, std::string_view bytes, Buffer& buffer) {
  check_field_number(tag);
  const std::size_t head_size = nesting_size(tag, bytes.size());
  if (head_size + bytes.size() > buffer.remaining()) {
    throw EncodeError(head_size + bytes.size(), buffer.remaining());
  }
  // A key and a length take at most twenty bytes.
  char head[20];
  BackwardWriter out(head, sizeof head);
  write_nesting(tag, bytes.size(), out);
  buffer.bytes().append(out.bytes());
  buffer.bytes().append(bytes);
}

void encode_nested(int tag, const Message& message, Buffer& buffer) {
  check_field_number(tag);
  append_encoding(tag, message, buffer.bytes(), buffer.remaining());
}

}  // namespace kovra::codec
