/*
 * Keeps a response's steps in order before the transport sees them. The public send functions move
 * the shared phase through enter, which throws on a step out of order, and then return the
 * awaitable of the matching virtual write function. They are plain functions, so the check runs at
 * the call and not at the co_await.
 */
#include "gateway/http/server_call.h"

#include <utility>

namespace kovra::gateway::http {

Fields ServerCall::take_request_headers() { return request().headers; }

void ServerCall::enter(ResponsePhase next, const char* step) {
  if (response_.enter(next)) return;
  // The phase table allows head from unsent alone, so a refused head means one went out earlier,
  // even if the response has ended since.
  if (next == ResponsePhase::head) throw Error("The response head was already sent");
  if (response_.now() == ResponsePhase::unsent) {
    throw Error("{} before the response head", step);
  }
  throw Error("{} after the end of the response", step);
}

// Each step is checked here and handed on as the transport's own awaitable, without a
// coroutine frame of its own.

boost::asio::awaitable<void> ServerCall::send_head(ResponseHead head, bool end_stream) {
  enter(ResponsePhase::head, "send_head");
  if (end_stream) enter(ResponsePhase::ended, "send_head");
  return write_head(std::move(head), end_stream);
}

boost::asio::awaitable<void> ServerCall::send_data(std::string bytes) {
  enter(ResponsePhase::body, "send_data");
  return write_data(std::move(bytes));
}

boost::asio::awaitable<void> ServerCall::send_trailers(Fields trailers) {
  enter(ResponsePhase::ended, "send_trailers");
  return write_trailers(std::move(trailers));
}

boost::asio::awaitable<void> ServerCall::finish() {
  enter(ResponsePhase::ended, "finish");
  return write_finish();
}

boost::asio::awaitable<void> ServerCall::send_response(ResponseHead head, std::string bytes,
                                                       Fields trailers) {
  enter(ResponsePhase::head, "send_response");
  enter(ResponsePhase::ended, "send_response");
  return write_response(std::move(head), std::move(bytes), std::move(trailers));
}

boost::asio::awaitable<void> ServerCall::write_response(ResponseHead head, std::string bytes,
                                                        Fields trailers) {
  // The phase is already ended here, so this goes through the write functions; send_head would
  // throw.
  co_await write_head(std::move(head), false);
  co_await write_data(std::move(bytes));
  co_await write_trailers(std::move(trailers));
}

}  // namespace kovra::gateway::http
