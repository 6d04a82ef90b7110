#pragma once

// A reply stream over an HTTP body of server-sent events, shared by the providers: the body is
// read piece by piece and each piece is handed to the provider's parser, whose items come out
// one per next(). A failed read ends the stream with the item "Stream error: {}"; an error that
// the service reports inside the stream ends it with the provider's error text, as a refused
// request does; a cancelled or aborted read ends it and closes the connection at once.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.h"
#include "net/client.h"

namespace kovra::llm {

class SseChatStream final : public ChatStream {
 public:
  // Turns received bytes into items appended to `out`. Returns the error text when the service
  // reported a failure in them: the items before it come out first, then the error, and nothing
  // more is read. May throw kovra::Error, which ends the stream as a read failure does; a
  // ReplyTooLarge ends it too but reaches the caller unchanged.
  using Feed = std::function<std::optional<std::string>(std::string_view bytes,
                                                        std::deque<ChatStreamEvent>& out)>;

  SseChatStream(net::ResponseStream response, Feed feed);

  boost::asio::awaitable<std::optional<ChatStreamEvent>> next() override;
  boost::asio::awaitable<std::optional<ChatStreamEvent>> next_after(
      std::chrono::milliseconds hold) override;
  std::optional<ChatStreamEvent> try_next() override;

 private:
  std::optional<net::ResponseStream> response_;  // empty once the stream is finished
  Feed feed_;
  std::deque<ChatStreamEvent> pending_;
  std::optional<std::string> failure_;  // the service's error, thrown once pending_ is empty
};

}  // namespace kovra::llm
