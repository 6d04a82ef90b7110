#include "gateway/filters/cors.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "gateway/grpc/framing.h"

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
constexpr const char* kWildcard = "*";

// Every response leaves with the allow-origin and expose-headers fields of the layer, replacing
// any that an inner layer set; without an origin to allow, with none of them.
class CorsCall final : public ServerCall {
 public:
  CorsCall(ServerCall& outer, std::optional<std::string> allowed_origin)
      : outer_(outer), allowed_origin_(std::move(allowed_origin)) {}

  const RequestHead& request() const noexcept override { return outer_.request(); }
  Fields take_request_headers() override { return outer_.take_request_headers(); }
  asio::awaitable<BodyChunk> read() override { return outer_.read(); }
  const Fields& request_trailers() const noexcept override { return outer_.request_trailers(); }

  void mark_authenticated() noexcept override { outer_.mark_authenticated(); }
  http::AnswerBudget* answer_budget() noexcept override { return outer_.answer_budget(); }

 private:
  asio::awaitable<void> write_head(ResponseHead head, bool end_stream) override {
    allow_origin(head);
    return outer_.send_head(std::move(head), end_stream);
  }
  asio::awaitable<void> write_response(ResponseHead head, std::string bytes,
                                       Fields trailers) override {
    allow_origin(head);
    return outer_.send_response(std::move(head), std::move(bytes), std::move(trailers));
  }
  asio::awaitable<void> write_data(std::string bytes) override {
    return outer_.send_data(std::move(bytes));
  }
  asio::awaitable<void> write_trailers(Fields trailers) override {
    return outer_.send_trailers(std::move(trailers));
  }
  asio::awaitable<void> write_finish() override { return outer_.finish(); }

  void allow_origin(ResponseHead& head) const {
    if (!allowed_origin_) {
      head.headers.remove("access-control-allow-origin");
      head.headers.remove("access-control-expose-headers");
      return;
    }
    head.headers.set("access-control-allow-origin", *allowed_origin_);
    head.headers.set("access-control-expose-headers", kWildcard);
    if (*allowed_origin_ != kWildcard) head.headers.set("vary", "origin");
  }

  ServerCall& outer_;
  std::optional<std::string> allowed_origin_;
};

bool is_grpc_call(const RequestHead& head) {
  const std::optional<std::string_view> type = head.headers.first("content-type");
  return type && type->starts_with("application/grpc");
}

asio::awaitable<void> refuse(ServerCall& call, CorsRefusal form, std::string_view text) {
  ResponseHead head{403, {}};
  std::string body;
  if (form == CorsRefusal::json) {
    head.headers.add("content-type", "application/json");
    body = nlohmann::json{{"error", text}}.dump();
  } else if (is_grpc_call(call.request())) {
    head.headers.add("content-type", std::string(*call.request().headers.first("content-type")));
    head.headers.add("grpc-status", "7");
    head.headers.add("grpc-message", grpc::percent_encode_grpc_message(text));
  } else {
    head.headers.add("content-type", "text/plain; charset=utf-8");
    body = std::string(text);
  }
  if (body.empty()) {
    co_await call.send_head(std::move(head), true);
    co_return;
  }
  co_await call.send_head(std::move(head), false);
  co_await call.send_data(std::move(body));
  co_await call.finish();
}

// The allow-origin value for the request: the wildcard on an open port; on a confined one the
// request's origin as sent when it may call, else none.
std::optional<std::string> allowed_origin(const CorsPolicy& policy, const RequestHead& head) {
  if (!policy.access.confined) return kWildcard;
  const std::optional<std::string_view> origin = head.headers.first("origin");
  if (!origin || match_origin(head, policy.access.allowed_origins) == OriginMatch::foreign) {
    return std::nullopt;
  }
  return std::string(*origin);
}

asio::awaitable<void> serve_cors(const CallHandler& inner, const CorsPolicy& policy,
                                 ServerCall& call) {
  if (std::optional<std::string_view> refusal = browser_refusal(policy.access, call.request())) {
    co_return co_await refuse(call, policy.refusal, *refusal);
  }
  std::optional<std::string> origin = allowed_origin(policy, call.request());
  if (is_cors_preflight(call.request())) {
    // On an open port the answer is the same for every origin and every requested method and
    // header list, so it carries no "vary" field.
    ResponseHead preflight{200, {}};
    if (origin) {
      preflight.headers.add("access-control-allow-origin", *origin);
      preflight.headers.add("access-control-allow-methods", kWildcard);
      preflight.headers.add("access-control-allow-headers", kAllowHeaders);
      if (*origin != kWildcard) preflight.headers.add("vary", "origin");
    }
    co_await call.send_head(std::move(preflight), true);
    co_return;
  }
  CorsCall cors(call, std::move(origin));
  co_await inner(cors);
}

}  // namespace

CallHandler cors_layer(CallHandler inner, CorsPolicy policy) {
  // The returned handler owns `inner`; whoever runs a call keeps the handler alive until the
  // call's coroutine has finished, as with every CallHandler.
  auto shared = std::make_shared<const CorsPolicy>(std::move(policy));
  return [inner = std::move(inner), shared = std::move(shared)](ServerCall& call) {
    return serve_cors(inner, *shared, call);
  };
}

}  // namespace kovra::gateway::filters
