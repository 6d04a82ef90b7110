#include "llm/sse_stream.h"

#include <utility>

#include "llm/sse_lines.h"
#include "util/error.h"

namespace kovra::llm {

SseChatStream::SseChatStream(net::ResponseStream response, Feed feed)
    : response_(std::move(response)), feed_(std::move(feed)) {}

boost::asio::awaitable<std::optional<ChatStreamEvent>> SseChatStream::next() {
  return next_after({});
}

boost::asio::awaitable<std::optional<ChatStreamEvent>> SseChatStream::next_after(
    std::chrono::milliseconds hold) {
  while (pending_.empty()) {
    if (failure_) throw Error(*std::exchange(failure_, std::nullopt));
    if (!response_) co_return std::nullopt;
    std::optional<std::string_view> chunk;
    try {
      // Held for the first read only: a piece that held no whole item is followed at once.
      chunk = co_await response_->next_piece(std::exchange(hold, {}));
      if (chunk) failure_ = feed_(*chunk, pending_);
    } catch (const ReplyTooLarge& error) {
      // The items of the piece before the long line come out first, as before a reported error.
      response_.reset();
      if (!pending_.empty()) {
        failure_ = error.message();
        break;
      }
      throw;
    } catch (const Error& error) {
      response_.reset();
      throw Error("Stream error: {}", error.message());
    } catch (...) {
      // Cancelled or aborted: finished, and the connection closes with the response.
      response_.reset();
      throw;
    }
    if (!chunk || failure_) response_.reset();
  }
  ChatStreamEvent event = std::move(pending_.front());
  pending_.pop_front();
  co_return event;
}

std::optional<ChatStreamEvent> SseChatStream::try_next() {
  if (pending_.empty()) return std::nullopt;
  ChatStreamEvent event = std::move(pending_.front());
  pending_.pop_front();
  return event;
}

}  // namespace kovra::llm
