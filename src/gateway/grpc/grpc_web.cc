#include "gateway/grpc/grpc_web.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/base64.h"
#include "util/text.h"

namespace kovra::gateway::grpc {

namespace asio = boost::asio;
using http::BodyChunk;
using http::BodyError;
using http::CallHandler;
using http::RequestHead;
using http::ResponseHead;
using http::ServerCall;

namespace {

constexpr std::string_view kGrpcType = "application/grpc";
constexpr std::string_view kBinaryResponseType = "application/grpc-web+proto";
constexpr std::string_view kTextResponseType = "application/grpc-web-text+proto";

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<GrpcWebMode> grpc_web_mode(const RequestHead& head) {
  const std::optional<std::string_view> content_type = head.headers.first("content-type");
  if (!content_type) return std::nullopt;
  // Media types compare without their parameters and without regard to letter case.
  std::string_view type = *content_type;
  type = trim_blanks(type.substr(0, type.find(';')));
  const auto is = [type](std::string_view media_type) {
    return util::equals_ignoring_case(type, media_type);
  };
  if (is("application/grpc-web") || is("application/grpc-web+proto")) return GrpcWebMode::binary;
  if (is("application/grpc-web-text") || is("application/grpc-web-text+proto")) {
    return GrpcWebMode::text;
  }
  return std::nullopt;
}

bool GrpcWebTextDecoder::decode_run(std::string_view text, std::string& out) {
  // Padding ends a segment: decode up to and including each quantum that holds a '=', so that
  // concatenated padded encodings decode as one stream.
  while (!text.empty()) {
    const std::size_t pad = text.find('=');
    const std::size_t end = pad == std::string_view::npos ? text.size() : (pad / 4 + 1) * 4;
    std::optional<std::string> bytes = util::base64::decode(text.substr(0, end));
    if (!bytes) return false;
    if (out.empty()) {
      out = std::move(*bytes);
    } else {
      out += *bytes;
    }
    text.remove_prefix(end);
  }
  return true;
}

bool GrpcWebTextDecoder::feed(std::string_view text, std::string& out) {
  if (!pending_.empty()) {
    const std::size_t take = std::min(text.size(), 4 - pending_.size());
    pending_.append(text.substr(0, take));
    text.remove_prefix(take);
    if (pending_.size() < 4) return true;
    if (!decode_run(pending_, out)) return false;
    pending_.clear();
  }
  const std::size_t whole = text.size() / 4 * 4;
  if (!decode_run(text.substr(0, whole), out)) return false;
  pending_.assign(text.substr(whole));
  return true;
}

std::string grpc_web_trailer_frame(const Metadata& trailers) {
  std::size_t length = 0;
  for (const auto& [name, value] : trailers) length += name.size() + 1 + value.size() + 2;
  std::string frame;
  frame.reserve(5 + length);
  frame.push_back(static_cast<char>(0x80));
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((static_cast<std::uint32_t>(length) >> shift) & 0xFF));
  }
  for (const auto& [name, value] : trailers) {
    frame += util::ascii_lower(name);
    frame += ':';
    frame += value;
    frame += "\r\n";
  }
  return frame;
}

namespace {

// The gRPC call that the layers inside see in place of a gRPC-web call: the request converted
// on the way in, the response converted on the way out.
class GrpcWebCall final : public ServerCall {
 public:
  GrpcWebCall(ServerCall& outer, GrpcWebMode mode) : outer_(outer), mode_(mode) {
    head_ = outer.request();
    head_.headers.set("content-type", std::string(kGrpcType));
  }

  const RequestHead& request() const noexcept override { return head_; }
  Metadata take_request_headers() override { return std::move(head_.headers); }

  asio::awaitable<BodyChunk> read() override {
    if (mode_ == GrpcWebMode::binary) {
      BodyChunk chunk = co_await outer_.read();
      co_return chunk;
    }
    if (failed_) throw bad_text();
    for (;;) {
      BodyChunk chunk = co_await outer_.read();
      std::string bytes;
      const bool valid = decoder_.feed(chunk.data, bytes) && (!chunk.end || decoder_.finished());
      if (!valid) {
        failed_ = true;
        throw bad_text();
      }
      // A piece that completed no quantum yields nothing; read on rather than hand out empty
      // chunks.
      if (chunk.end || !bytes.empty()) {
        co_return BodyChunk{std::move(bytes), chunk.end, std::move(chunk.lease)};
      }
    }
  }

  const Metadata& request_trailers() const noexcept override { return outer_.request_trailers(); }

  void mark_authenticated() noexcept override { outer_.mark_authenticated(); }

 private:
  asio::awaitable<void> write_head(ResponseHead head, bool end_stream) override {
    head.headers.set("content-type", std::string(mode_ == GrpcWebMode::binary ? kBinaryResponseType
                                                                              : kTextResponseType));
    return outer_.send_head(std::move(head), end_stream);
  }

  asio::awaitable<void> write_data(std::string bytes) override {
    if (mode_ == GrpcWebMode::text) bytes = util::base64::encode(bytes);
    return outer_.send_data(std::move(bytes));
  }

  // gRPC-web carries the trailers as the last frame of the body: browsers cannot read HTTP
  // trailers.
  asio::awaitable<void> write_trailers(Metadata trailers) override {
    std::string frame = grpc_web_trailer_frame(trailers);
    if (mode_ == GrpcWebMode::text) frame = util::base64::encode(frame);
    co_await outer_.send_data(std::move(frame));
    co_await outer_.finish();
  }

  asio::awaitable<void> write_finish() override { return outer_.finish(); }

  static BodyError bad_text() {
    return {BodyError::Reason::malformed, "Invalid base64 in the grpc-web-text request body"};
  }

  ServerCall& outer_;
  const GrpcWebMode mode_;
  RequestHead head_;
  GrpcWebTextDecoder decoder_;
  bool failed_ = false;
};

// A gRPC-web call in `mode`.
asio::awaitable<void> serve_grpc_web(const CallHandler& inner, ServerCall& call, GrpcWebMode mode) {
  if (call.request().method != "POST") {
    ResponseHead refusal{405, {}};
    co_await call.send_head(std::move(refusal), true);
    co_return;
  }
  GrpcWebCall web(call, mode);
  co_await inner(web);
}

}  // namespace

CallHandler grpc_web_layer(CallHandler inner) {
  // The returned handler owns `inner`; whoever runs a call keeps the handler alive until the
  // call's coroutine has finished, as with every CallHandler. Any other call goes on to `inner`
  // as it is, without a coroutine step of this layer.
  return [inner = std::move(inner)](ServerCall& call) -> asio::awaitable<void> {
    const std::optional<GrpcWebMode> mode = grpc_web_mode(call.request());
    if (!mode) return inner(call);
    return serve_grpc_web(inner, call, *mode);
  };
}

}  // namespace kovra::gateway::grpc
