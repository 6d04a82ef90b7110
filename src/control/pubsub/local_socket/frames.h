#pragma once

// The local broker's wire format. A Unix stream carries frames back to back: a 4-byte
// big-endian body length, then the body, one compact JSON object tagged by its member "type".
// Clients write ClientFrames and read ServerFrames; the broker does the reverse. Both ends
// belong to the node: no version, no handshake.
//
// This header is the pure part (bodies, texts, limits); frame_io.h reads and writes frames on a
// socket. Nothing here logs or keeps state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kovra::control::pubsub::local_socket {

// The largest body either side accepts or writes (32 MiB); one byte more is refused.
inline constexpr std::size_t kMaxFrameBytes = 33'554'432;

struct ClientFrame {
  struct Publish {
    std::uint64_t request_id = 0;
    std::string topic;
    std::string payload_b64;
    friend bool operator==(const Publish&, const Publish&) = default;
  };
  struct Subscribe {
    std::uint64_t request_id = 0;
    std::string topic;
    std::string subscription;
    friend bool operator==(const Subscribe&, const Subscribe&) = default;
  };

  std::variant<Publish, Subscribe> kind;
  friend bool operator==(const ClientFrame&, const ClientFrame&) = default;
};

struct ServerFrame {
  struct Ack {
    std::uint64_t request_id = 0;
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  // Part of the format although the node's broker never sends one; clients read it.
  struct Error {
    std::uint64_t request_id = 0;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Delivery {
    std::string topic;
    std::string payload_b64;
    friend bool operator==(const Delivery&, const Delivery&) = default;
  };

  std::variant<Ack, Error, Delivery> kind;
  friend bool operator==(const ServerFrame&, const ServerFrame&) = default;
};

// The compact JSON body: "type" first, then the members in their fixed order, texts escaped
// only where JSON requires it (control characters as \u00xx in lower case, except the short
// forms \b \t \n \f \r). Throws kovra::Error when a text is not valid UTF-8.
std::string encode_body(const ClientFrame& frame);
std::string encode_body(const ServerFrame& frame);

// Appends the whole frame (length prefix and body) to `out`. Throws kovra::Error "frame too
// large: {body length}" when the body exceeds kMaxFrameBytes, leaving `out` unchanged.
void append_frame(std::string& out, const ClientFrame& frame);
void append_frame(std::string& out, const ServerFrame& frame);

// A publish request encoded once, to be framed under any request id: append_to(out, id) appends
// exactly what append_frame does for ClientFrame{Publish{id, topic, encode_payload(payload)}}.
// Pipelined senders give each attempt an id of its own without encoding the payload again.
class EncodedPublish {
 public:
  // Throws kovra::Error when the topic is not valid UTF-8, and "frame too large: {body length}"
  // when even the shortest request id leaves the body over kMaxFrameBytes.
  EncodedPublish(std::string_view topic, std::string_view payload);

  // Throws what the constructor throws for `topic` and a payload of `payload_bytes` bytes,
  // without encoding a payload: for a publish handed over in memory that keeps to the limits of
  // the frame it would have been.
  static void check(std::string_view topic, std::size_t payload_bytes);

  // Appends the frame under `request_id`. Throws "frame too large: {body length}" when this id's
  // digits take the body over the limit, leaving `out` unchanged.
  void append_to(std::string& out, std::uint64_t request_id) const;

 private:
  std::string before_id_;  // the body up to the request id
  std::string after_id_;   // the body after it
};

// Decodes one body. The body is one JSON object (white space around it allowed, nothing after
// it) with "type" exactly once naming a variant of the family, and each member of that variant
// exactly once with its JSON type ("request_id" an integer from 0 to 2^64 - 1, the texts
// strings); other members are ignored whatever their values. Throws kovra::Error with the JSON
// reader's description otherwise.
ClientFrame decode_client_frame(std::string_view body);
ServerFrame decode_server_frame(std::string_view body);

template <typename Frame>
Frame decode_frame(std::string_view body);
template <>
inline ClientFrame decode_frame<ClientFrame>(std::string_view body) {
  return decode_client_frame(body);
}
template <>
inline ServerFrame decode_frame<ServerFrame>(std::string_view body) {
  return decode_server_frame(body);
}

// The debug form that error texts embed, for example `Ack { request_id: 1 }` or
// `Delivery { topic: "t", payload_b64: "AA==" }` (texts quoted, with \" \\ and control
// characters escaped).
std::string debug_text(const ServerFrame& frame);

// Payload bytes as the "payload_b64" text: standard base64 alphabet with "=" padding.
std::string encode_payload(std::string_view bytes);

// The bytes of a "payload_b64" text, decoded strictly (only what encode_payload writes).
// Throws kovra::Error describing the fault ("Invalid symbol 33, offset 0.", "Invalid padding",
// ...).
std::string decode_payload(std::string_view text);

}  // namespace kovra::control::pubsub::local_socket
