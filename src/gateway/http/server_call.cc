#include "gateway/http/server_call.h"

#include <utility>

namespace kovra::gateway::http {

Fields ServerCall::take_request_headers() { return request().headers; }

boost::asio::awaitable<void> ServerCall::send_response(ResponseHead head, std::string bytes,
                                                       Fields trailers) {
  co_await send_head(std::move(head), false);
  co_await send_data(std::move(bytes));
  co_await send_trailers(std::move(trailers));
}

}  // namespace kovra::gateway::http
