/*
 * Turns frames into JSON bodies and back. Outgoing frames go through append_body, where BodyWriter
 * appends the members straight to the caller's string; append_framed leaves a four-byte gap ahead
 * of that body and fills in its length afterwards. Incoming bodies are read whole by
 * read_frame_members, take_type then gives the variant's name, and the take helpers pull out its
 * members, throwing at the first that is missing, repeated or of the wrong type. EncodedPublish
 * keeps a publish body in two halves so that one encoding serves many request ids.
 */
#include "control/pubsub/local_socket/frames.h"

#include <utility>

#include <fmt/format.h>

#include "control/pubsub/local_socket/frame_reader.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/json.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace kovra::control::pubsub::local_socket {

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

// Appends `text` as a JSON string (util::append_json_string); text that is not valid UTF-8 is
// refused rather than replaced.
void append_json_string(std::string& out, std::string_view text) {
  // By now the member's name is already in `out`, so a throw here leaves a half-written body;
  // append_framed cuts it off again, and encode_body drops its local string.
  if (util::find_utf8_error(text)) throw Error("frame text is not valid UTF-8");
  util::append_valid_json_string(out, text);
}

// Builds a body member by member: {"type":"...","name":value,...}.
class BodyWriter {
 public:
  // Neither the type nor the member names are escaped, so they must be plain literals. The type
  // goes first, without a comma, which lets each later member start with one.
  BodyWriter(std::string& out, std::string_view type) : out_(out) {
    out_.append("{\"type\":\"").append(type).append("\"");
  }
  // Continues a body that `out` has begun.
  explicit BodyWriter(std::string& out) : out_(out) {}
  BodyWriter& text(std::string_view name, std::string_view value) {
    out_.append(",\"").append(name).append("\":");
    append_json_string(out_, value);
    return *this;
  }
  BodyWriter& number(std::string_view name, std::uint64_t value) {
    out_.append(",\"").append(name).append("\":");
    fmt::format_to(std::back_inserter(out_), "{}", value);
    return *this;
  }
  // Nothing else closes the body; EncodedPublish leaves this call out to get an open first half.
  void finish() { out_.push_back('}'); }

 private:
  std::string& out_;
};

void append_body(std::string& out, const ClientFrame& frame) {
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, ClientFrame::Publish>) {
          BodyWriter(out, "publish")
              .number("request_id", kind.request_id)
              .text("topic", kind.topic)
              .text("payload_b64", kind.payload_b64)
              .finish();
        } else {
          BodyWriter(out, "subscribe")
              .number("request_id", kind.request_id)
              .text("topic", kind.topic)
              .text("subscription", kind.subscription)
              .finish();
        }
      },
      frame.kind);
}

void append_body(std::string& out, const ServerFrame& frame) {
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, ServerFrame::Ack>) {
          BodyWriter(out, "ack").number("request_id", kind.request_id).finish();
        } else if constexpr (std::is_same_v<Kind, ServerFrame::Error>) {
          BodyWriter(out, "error")
              .number("request_id", kind.request_id)
              .text("message", kind.message)
              .finish();
        } else {
          BodyWriter(out, "delivery")
              .text("topic", kind.topic)
              .text("payload_b64", kind.payload_b64)
              .finish();
        }
      },
      frame.kind);
}

// Appends a frame whose body `append(out)` writes; on a failure `out` is left as it was.
template <typename AppendBody>
void append_framed(std::string& out, AppendBody append) {
  const std::size_t start = out.size();
  // The length is unknown until the texts are escaped, so four bytes hold its place. `start` need
  // not be 0: `out` may already hold earlier frames.
  out.append(4, '\0');
  try {
    append(out);
  } catch (...) {
    // Catches a failed allocation as well as a refused text, so that no half frame stays behind
    // what `out` held before.
    out.resize(start);
    throw;
  }
  const std::size_t length = out.size() - start - 4;
  if (length > kMaxFrameBytes) {
    out.resize(start);
    throw Error("frame too large: {}", length);
  }
  // Big-endian whatever the machine: 300 is 0x12C and gives the bytes 0, 0, 1, 44. The limit
  // checked above fits in 32 bits, so no high bits are lost.
  out[start] = static_cast<char>(length >> 24);
  out[start + 1] = static_cast<char>(length >> 16);
  out[start + 2] = static_cast<char>(length >> 8);
  out[start + 3] = static_cast<char>(length);
}

template <typename Frame>
void append_whole_frame(std::string& out, const Frame& frame) {
  append_framed(out, [&frame](std::string& body) { append_body(body, frame); });
}

// ---------------------------------------------------------------------------------------------
// Reading

FrameMemberValue& required(FrameMembers& members, FrameMember member) {
  // One enumerator indexes both the members and kFrameMemberNames, so the two must keep the same
  // order. The count is looked at just for members that a variant asks for, which is why a repeat
  // of an ignored one passes.
  FrameMemberValue& value = members[member];
  if (value.count == 0) throw Error("missing field `{}`", kFrameMemberNames[member]);
  if (value.count > 1) throw Error("duplicate field `{}`", kFrameMemberNames[member]);
  return value;
}

std::string take_text(FrameMembers& members, FrameMember member) {
  FrameMemberValue& value = required(members, member);
  // Moves the text out, since a payload can be nearly the whole of a 32 MiB body; each member can
  // therefore be taken once.
  if (auto* text = std::get_if<std::string>(&value.value)) return std::move(*text);
  const std::string found = std::holds_alternative<std::uint64_t>(value.value)
                                ? fmt::format("integer `{}`", std::get<std::uint64_t>(value.value))
                                : value.other;
  throw Error("invalid type: {}, expected a string for field `{}`", found,
              kFrameMemberNames[member]);
}

std::uint64_t take_request_id(FrameMembers& members) {
  const FrameMemberValue& value = required(members, kRequestId);
  // The reader stores a number only for an integer from 0 to 2^64 - 1, so -1, 1.0 and 1e2 have
  // none and are described by `other`.
  if (const auto* number = std::get_if<std::uint64_t>(&value.value)) return *number;
  const std::string found =
      std::holds_alternative<std::string>(value.value) ? std::string("string") : value.other;
  throw Error(
      "invalid type: {}, expected an integer from 0 to 18446744073709551615 for field "
      "`request_id`",
      found);
}

// The text of "type"; the caller matches it against its family's names.
std::string take_type(FrameMembers& members) {
  const FrameMemberValue& value = required(members, kType);
  const auto* text = std::get_if<std::string>(&value.value);
  if (text == nullptr) throw Error("invalid type for field `type`: expected a string");
  return *text;
}

}  // namespace

std::string encode_body(const ClientFrame& frame) {
  std::string out;
  append_body(out, frame);
  return out;
}

std::string encode_body(const ServerFrame& frame) {
  std::string out;
  append_body(out, frame);
  return out;
}

void append_frame(std::string& out, const ClientFrame& frame) { append_whole_frame(out, frame); }

EncodedPublish::EncodedPublish(std::string_view topic, std::string_view payload) {
  // The member order of append_body's publish body, split around the request id.
  BodyWriter(before_id_, "publish");
  // This half ends right where the digits go, and the other starts with the comma before "topic".
  before_id_.append(",\"request_id\":");
  BodyWriter{after_id_}.text("topic", topic).text("payload_b64", encode_payload(payload)).finish();
  // The 1 counts a one-digit id. An id can have up to 20 digits, so append_to checks the size
  // again for the id it is given.
  const std::size_t shortest = before_id_.size() + 1 + after_id_.size();
  if (shortest > kMaxFrameBytes) throw Error("frame too large: {}", shortest);
}

void EncodedPublish::check(std::string_view topic, std::size_t payload_bytes) {
  // The body under the shortest id ("0"), with the payload's base64 text (padded) counted.
  std::string body;
  BodyWriter(body, "publish");
  body.append(",\"request_id\":0");
  BodyWriter{body}.text("topic", topic).text("payload_b64", "").finish();
  // Base64 writes four symbols for each started group of three bytes: 0 bytes give 0, 1 to 3 give
  // 4, and 4 give 8. None of the symbols needs a JSON escape, so the count adds directly to the
  // body.
  const std::size_t shortest = body.size() + (payload_bytes + 2) / 3 * 4;
  if (shortest > kMaxFrameBytes) throw Error("frame too large: {}", shortest);
}

void EncodedPublish::append_to(std::string& out, std::uint64_t request_id) const {
  // The constructor has already checked and escaped the texts, so they are copied as they are;
  // append_framed still checks the length.
  append_framed(out, [&](std::string& body) {
    body.append(before_id_);
    fmt::format_to(std::back_inserter(body), "{}", request_id);
    body.append(after_id_);
  });
}
void append_frame(std::string& out, const ServerFrame& frame) { append_whole_frame(out, frame); }

ClientFrame decode_client_frame(std::string_view body) {
  FrameMembers members = read_frame_members(body);
  // The type may stand anywhere in the body, so it is looked up after all members are collected.
  // The order of the take calls below decides which fault is reported first: {"type":"publish"}
  // alone is said to lack `request_id`.
  const std::string type = take_type(members);
  if (type == "publish") {
    ClientFrame::Publish publish;
    publish.request_id = take_request_id(members);
    publish.topic = take_text(members, kTopic);
    publish.payload_b64 = take_text(members, kPayloadB64);
    return ClientFrame{std::move(publish)};
  }
  if (type == "subscribe") {
    ClientFrame::Subscribe subscribe;
    subscribe.request_id = take_request_id(members);
    subscribe.topic = take_text(members, kTopic);
    subscribe.subscription = take_text(members, kSubscription);
    return ClientFrame{std::move(subscribe)};
  }
  throw Error("unknown variant `{}`, expected `publish` or `subscribe`", type);
}

ServerFrame decode_server_frame(std::string_view body) {
  FrameMembers members = read_frame_members(body);
  const std::string type = take_type(members);
  if (type == "ack") return ServerFrame{ServerFrame::Ack{take_request_id(members)}};
  if (type == "error") {
    ServerFrame::Error error;
    error.request_id = take_request_id(members);
    error.message = take_text(members, kMessage);
    return ServerFrame{std::move(error)};
  }
  if (type == "delivery") {
    // A `request_id` in a delivery's body is not looked at, even one of the wrong type.
    ServerFrame::Delivery delivery;
    delivery.topic = take_text(members, kTopic);
    delivery.payload_b64 = take_text(members, kPayloadB64);
    return ServerFrame{std::move(delivery)};
  }
  throw Error("unknown variant `{}`, expected one of `ack`, `error`, `delivery`", type);
}

std::string debug_text(const ServerFrame& frame) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, ServerFrame::Ack>) {
          return fmt::format("Ack {{ request_id: {} }}", kind.request_id);
        } else if constexpr (std::is_same_v<Kind, ServerFrame::Error>) {
          return fmt::format("Error {{ request_id: {}, message: {} }}", kind.request_id,
                             util::debug_quoted(kind.message));
        } else {
          return fmt::format("Delivery {{ topic: {}, payload_b64: {} }}",
                             util::debug_quoted(kind.topic), util::debug_quoted(kind.payload_b64));
        }
      },
      frame.kind);
}

std::string encode_payload(std::string_view bytes) { return util::base64::encode(bytes); }

std::string decode_payload(std::string_view text) {
  auto bytes = util::base64::decode(text);
  // The failed decode carries no reason, so the text is gone over again for one, on this path
  // alone.
  if (!bytes) throw Error(util::base64::decode_fault(text));
  return std::move(*bytes);
}

}  // namespace kovra::control::pubsub::local_socket
