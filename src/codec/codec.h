#pragma once

// The node's one protobuf codec. Every encode and decode of a protobuf message in the node goes
// through these functions; nothing else calls libprotobuf's parser or serializer.
//
// The codec works on any proto3 message class that protoc generated, driven by its descriptor:
// the in-memory type is libprotobuf's, the wire rules are ours.
//
// Writing: fields in ascending number order. A singular scalar without `optional` is left out
// when it holds its default (a float or double when it compares equal to 0.0, so -0.0 too);
// `optional` scalars, message fields and oneof members are written whenever they are present,
// even when empty. Repeated strings, bytes and messages take one key per element; repeated
// scalars are packed, as proto3 declares them. A map entry leaves out an empty-string (or zero)
// key and a default value (a message value that would encode to nothing). Maps are written in
// the order libprotobuf keeps their entries, so encodings of messages with maps are not
// byte-stable: compare decoded values.
//
// Reading: strict. Unknown fields are skipped and dropped; a declared field that arrives with
// another wire type fails (map fields excepted: every occurrence is read as length-delimited);
// varints are at most 10 bytes; strings must be UTF-8; nesting is bounded by a budget of
// `kRecursionLimit` levels. Errors carry fixed texts and the (message, field) path innermost
// first.
//
// All functions are safe to call from any number of threads at once (on distinct messages, or
// on one message that no thread changes meanwhile).

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace kovra::codec {
namespace internal {
struct FieldEntry;
struct MessageTable;
}  // namespace internal

using google::protobuf::Message;

// The depth budget that `decode` starts with: at most this many levels of nested messages, map
// entries and skipped groups below the top-level message.
inline constexpr int kRecursionLimit = 100;

// Bytes that do not decode as the message type. Its text is "failed to decode Protobuf
// message: ", then "Message.field: " for each pair of the path, then the description.
class DecodeError : public Error {
 public:
  struct PathEntry {
    std::string message;  // the short message name ("ScheduleSpec")
    std::string field;    // the field name, or the oneof's name for a oneof member

    friend bool operator==(const PathEntry&, const PathEntry&) = default;
  };

  DecodeError(std::string description, std::vector<PathEntry> path);

  // The fixed text of what went wrong ("invalid varint", "buffer underflow", ...).
  const std::string& description() const noexcept { return description_; }

  // The fields in which the error lies, innermost first; empty for an error in a key or in an
  // unknown field of the top-level message.
  const std::vector<PathEntry>& path() const noexcept { return path_; }

 private:
  std::string description_;
  std::vector<PathEntry> path_;
};

// An encoding that does not fit into the room left in a Buffer.
class EncodeError : public Error {
 public:
  EncodeError(std::size_t required, std::size_t remaining);

  std::size_t required() const noexcept { return required_; }
  std::size_t remaining() const noexcept { return remaining_; }

 private:
  std::size_t required_;
  std::size_t remaining_;
};

// The growable transport buffer that `encode` appends to: the bytes so far and a ceiling on
// their total size. A default Buffer may grow as far as a std::string can, so encoding into it
// fails only by exhausting memory. Callers may also write into `bytes()` directly (a framer
// reserving its prefix, say); the ceiling binds only the codec's appends.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t max_size) : max_size_(max_size) {}

  std::string& bytes() noexcept { return bytes_; }
  const std::string& bytes() const noexcept { return bytes_; }

  // Takes the bytes out, leaving the buffer empty.
  std::string take() noexcept { return std::exchange(bytes_, std::string()); }

  std::size_t max_size() const noexcept { return max_size_; }

  // How many more bytes the codec may append.
  std::size_t remaining() const noexcept {
    return bytes_.size() < max_size_ ? max_size_ - bytes_.size() : 0;
  }

 private:
  std::string bytes_;
  std::size_t max_size_ = std::string().max_size();
};

// The exact number of bytes that `encode` and `encode_to_vec` write for `message`.
std::size_t encoded_len(const Message& message);

// The encoding of `message` in a new string of exactly `encoded_len(message)` bytes, allocated
// once.
std::string encode_to_vec(const Message& message);

// Appends the encoding of `message` to `buffer`. Throws EncodeError, writing nothing, when it
// needs more than `buffer.remaining()` bytes.
void encode(const Message& message, Buffer& buffer);

// Appends `message` as the length-delimited field `tag` of an enclosing message: the key, the
// length and the encoding. Throws EncodeError, writing nothing, when it does not fit.
void encode_nested(int tag, const Message& message, Buffer& buffer);

// Appends `bytes` as the length-delimited field `tag` of an enclosing message: the key, the
// length and the bytes, as the writer writes a string or bytes value, or an element of a
// repeated one. Throws EncodeError, writing nothing, when it does not fit.
void encode_delimited(int tag, std::string_view bytes, Buffer& buffer);

// Replaces `message` with the message that `bytes` encode, starting from the default message.
// The empty input gives the default message. Throws DecodeError, leaving `message` cleared.
void decode(std::string_view bytes, Message& message);

// Adds the entries of the map field `from_field` of `from` to the map field `to_field` of `to`,
// in the order `from` holds them. A decoded message holds each map as the list of entries that
// `decode` read, and the writer takes that list as it stands, so a map copied this way from one
// decoded record into an answer builds neither message's hash table, as the generated map
// accessors would (each entry then costs an allocation twice over). Entries are added, not
// merged: `to` should hold none of the keys. Throws Error unless both fields are maps of the same
// key and value types.
void copy_map_entries(const Message& from, const google::protobuf::FieldDescriptor* from_field,
                      Message& to, const google::protobuf::FieldDescriptor* to_field);

// Which fields of the records of one message type (the source) a `decode_projected` keeps, and
// the field of another type (the target) that each goes into: a record read for a few of its
// fields, without building the rest. Built once and shared; safe to use from any number of
// threads at once.
class Projection {
 public:
  // `fields` pairs a source field number with a target field number. Throws Error unless each
  // pair names a declared field of each type, the two of one kind (message fields: of one
  // message type; maps: of one key type and one value type) and both repeated or both not, no
  // field is named twice, and a member of a oneof goes into a member of a oneof, with every
  // other member of its oneof, into that same oneof of as many members.
  Projection(const google::protobuf::Descriptor* source, const google::protobuf::Descriptor* target,
             const std::vector<std::pair<int, int>>& fields);

 private:
  friend void decode_projected(std::string_view bytes, const Projection& projection,
                               Message& target);

  const internal::MessageTable* source_;
  const internal::MessageTable* target_;
  // By index of the source table's fields: the target's field it goes into, or null.
  std::vector<const internal::FieldEntry*> kept_;
};

// Reads `bytes` as `decode` reads a message of the projection's source type, by every one of its
// rules, and merges the fields that the projection names into `target`, a message of its target
// type: into a default `target`, exactly what that `decode` would have set in them. The fields
// left out are checked and dropped. (A default target is not cleared again: clearing a map
// field costs its next reader a sync of the map's two representations.) Throws DecodeError as
// that `decode` would (its path names the source type's fields), leaving `target` cleared; Error
// when `target` is of another type.
void decode_projected(std::string_view bytes, const Projection& projection, Message& target);

template <typename T>
T decode(std::string_view bytes) {
  T message;
  decode(bytes, static_cast<Message&>(message));
  return message;
}

// Reads one length-delimited occurrence (a length varint and that many bytes) from the front of
// `input` and merges its fields into `message`: the second occurrence of a nested field. The
// nested fields are read with `depth_budget - 1`; a budget of 0 fails with "recursion limit
// reached". Advances `input` past the occurrence. Throws DecodeError, leaving `message`
// partially merged and `input` unchanged.
void merge_nested(Message& message, std::string_view& input, int depth_budget);

}  // namespace kovra::codec
