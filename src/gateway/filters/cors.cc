#include "gateway/filters/cors.h"

#include <string>
#include <utility>

namespace kovra::gateway::filters {

namespace asio = boost::asio;
using http::BodyChunk;
using http::CallHandler;
using http::Fields;
using http::RequestHead;
using http::ResponseHead;
using http::ServerCall;

bool is_cors_preflight(const RequestHead& head) {
  return head.method == "OPTIONS" && head.headers.contains("access-control-request-method");
}

namespace {

// "*" covers every request header but "authorization", which a browser only sends when it is
// named.
constexpr const char* kAllowHeaders = "*, authorization";

// Every response leaves with the wildcard allow-origin and expose-headers fields, replacing any
// that an inner layer set.
class CorsCall final : public ServerCall {
 public:
  explicit CorsCall(ServerCall& outer) : outer_(outer) {}

  const RequestHead& request() const noexcept override { return outer_.request(); }
  Fields take_request_headers() override { return outer_.take_request_headers(); }
  asio::awaitable<BodyChunk> read() override { return outer_.read(); }
  const Fields& request_trailers() const noexcept override { return outer_.request_trailers(); }

  asio::awaitable<void> send_head(ResponseHead head, bool end_stream) override {
    allow_any_origin(head);
    return outer_.send_head(std::move(head), end_stream);
  }
  asio::awaitable<void> send_response(ResponseHead head, std::string bytes,
                                      Fields trailers) override {
    allow_any_origin(head);
    return outer_.send_response(std::move(head), std::move(bytes), std::move(trailers));
  }
  asio::awaitable<void> send_data(std::string bytes) override {
    return outer_.send_data(std::move(bytes));
  }
  asio::awaitable<void> send_trailers(Fields trailers) override {
    return outer_.send_trailers(std::move(trailers));
  }
  asio::awaitable<void> finish() override { return outer_.finish(); }
  bool head_sent() const noexcept override { return outer_.head_sent(); }

 private:
  static void allow_any_origin(ResponseHead& head) {
    head.headers.set("access-control-allow-origin", "*");
    head.headers.set("access-control-expose-headers", "*");
  }

  ServerCall& outer_;
};

asio::awaitable<void> serve_cors(const CallHandler& inner, ServerCall& call) {
  if (is_cors_preflight(call.request())) {
    // The answer is the same for every origin and every requested method and header list, so
    // it carries no "vary" field.
    ResponseHead preflight{200,
                           {{"access-control-allow-origin", "*"},
                            {"access-control-allow-methods", "*"},
                            {"access-control-allow-headers", kAllowHeaders}}};
    co_await call.send_head(std::move(preflight), true);
    co_return;
  }
  CorsCall cors(call);
  co_await inner(cors);
}

}  // namespace

CallHandler cors_layer(CallHandler inner) {
  // The returned handler owns `inner`; whoever runs a call keeps the handler alive until the
  // call's coroutine has finished, as with every CallHandler.
  return [inner = std::move(inner)](ServerCall& call) { return serve_cors(inner, call); };
}

}  // namespace kovra::gateway::filters
