#pragma once

// The gRPC-web adapter: a call whose content type is "application/grpc-web" (binary, with an
// optional "+proto" suffix) or "application/grpc-web-text" (base64, likewise) is translated into
// a gRPC call for the layer inside and its answer back, on either HTTP version:
// - the request: content type "application/grpc", the body decoded (text mode);
// - the response: content type "application/grpc-web+proto" or "application/grpc-web-text+proto",
//   the data as it comes (text mode: each piece base64-encoded with padding), and the trailers
//   as one last body frame (see grpc_web_trailer_frame) instead of HTTP trailers. A
//   trailers-only answer stays one head, its content type converted.
// A gRPC-web call whose method is not POST is answered 405 without a body and goes no further.
// Any other call passes through unchanged (the inner layer gets the very same ServerCall).

#include <optional>
#include <string>
#include <string_view>

#include "gateway/grpc/status.h"
#include "gateway/http/server_call.h"

namespace kovra::gateway::grpc {

http::CallHandler grpc_web_layer(http::CallHandler inner);

enum class GrpcWebMode { binary, text };

// The gRPC-web framing that the request's content type asks for (compared without parameters
// and letter case), or nullopt for any other call.
std::optional<GrpcWebMode> grpc_web_mode(const http::RequestHead& head);

// The body frame that carries a gRPC-web response's trailers: the flag byte 0x80, the length
// as four bytes big-endian, then "name:value\r\n" for each field, names lower-cased.
std::string grpc_web_trailer_frame(const grpc::Metadata& trailers);

// Decodes a grpc-web-text body that arrives in pieces cut anywhere. The text may be several
// padded base64 encodings one after another (a padded quantum ends one and the next starts
// fresh); the alphabet and padding are checked strictly.
class GrpcWebTextDecoder {
 public:
  // Appends to `out` the bytes of every quantum that `text` completes; keeps the rest for the
  // next call. Returns false on text that is not base64.
  bool feed(std::string_view text, std::string& out);
  // Whether the text fed so far ended on a whole quantum (required at the end of the body).
  bool finished() const noexcept { return pending_.empty(); }

 private:
  static bool decode_run(std::string_view text, std::string& out);

  std::string pending_;  // fewer than four characters of an incomplete quantum
};

}  // namespace kovra::gateway::grpc
