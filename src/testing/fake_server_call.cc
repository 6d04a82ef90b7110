/*
 * Plays a prepared request body to the code under test and records what it sends back. read()
 * hands out the queued chunks first and only then gives the failure, the end or an endless wait,
 * while the write methods fill one response record. Apart from the atomic head flag nothing here
 * is synchronized, so prepare the body before the call runs and look at the response after it.
 */
#include "testing/fake_server_call.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kovra::testing {

namespace asio = boost::asio;
using Metadata = gateway::http::Fields;
using gateway::http::BodyChunk;
using gateway::http::ResponseHead;

std::string FakeServerCall::Response::body() const {
  std::string all;
  for (const std::string& chunk : data) all += chunk;
  return all;
}

void FakeServerCall::end_body(Metadata trailers) {
  ended_ = true;
  trailers_ = std::move(trailers);
}

void FakeServerCall::fail_body(gateway::http::BodyError error) { failure_ = std::move(error); }

asio::awaitable<BodyChunk> FakeServerCall::read() {
  ++reads_;
  if (!chunks_.empty()) {
    BodyChunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    // With a failure set, the end is not folded into the last chunk, so that the next read throws.
    if (chunks_.empty() && ended_ && !failure_) {
      // The last chunk and the end may come together, as they do on the wire.
      chunk.end = true;
      consumed_ = true;
    }
    co_return chunk;
  }
  if (failure_) throw *failure_;
  if (ended_) {
    consumed_ = true;
    co_return BodyChunk{{}, true, {}};
  }
  // A peer that sends nothing more: wait until the test's bounded runner gives up.
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::duration::max());
  // Cancelling this wait makes it throw, so the return below is not reached that way.
  co_await forever.async_wait(asio::use_awaitable);
  co_return BodyChunk{{}, true, {}};
}

asio::awaitable<void> FakeServerCall::write_head(ResponseHead head, bool end_stream) {
  response_.head = std::move(head);
  response_.head_ended_stream = end_stream;
  response_.finished = end_stream;
  // Stored after the head, so a thread that sees true in head_out() also sees the head.
  head_out_.store(true, std::memory_order_release);
  co_return;
}

asio::awaitable<void> FakeServerCall::write_data(std::string bytes) {
  response_.data.push_back(std::move(bytes));
  co_return;
}

asio::awaitable<void> FakeServerCall::write_trailers(Metadata trailers) {
  response_.trailers = std::move(trailers);
  response_.finished = true;
  co_return;
}

asio::awaitable<void> FakeServerCall::write_finish() {
  response_.finished = true;
  co_return;
}

}  // namespace kovra::testing
