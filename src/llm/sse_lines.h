#pragma once

// The line layer of the model services' server-sent event streams: bytes arrive in pieces cut at
// any offset (inside a line, inside a UTF-8 character) and leave as whole lines.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "llm/call_settings.h"
#include "util/error.h"

namespace kovra::llm {

// A line longer than a whole answer may be; its message is reply_too_large(bound). Told apart
// from other read failures so that it reaches the turn as the answer's own bound would.
class ReplyTooLarge : public Error {
 public:
  using Error::Error;
};

class SseLineBuffer {
 public:
  // `max_line` bounds one line without its line feed, and so the bytes held while no line feed
  // has arrived.
  explicit SseLineBuffer(std::size_t max_line = kDefaultReplyMaxBytes) : max_line_(max_line) {}

  // Adds received bytes. Throws ReplyTooLarge when the bytes after the last line feed already
  // exceed the bound (a peer that never ends its line, or one line past the bound).
  void append(std::string_view bytes);

  // The next whole line (up to a line feed), decoded as UTF-8 with each invalid sequence as
  // U+FFFD and trimmed of white space at both ends; nullopt while no line feed is buffered.
  // Bytes after the last line feed wait for more. Throws ReplyTooLarge when the line is longer
  // than the bound. The line is a view into the buffer (valid UTF-8 is not copied), valid until
  // the next call of append or next_line.
  std::optional<std::string_view> next_line();

  // Bytes held that no line has taken yet.
  std::size_t pending() const noexcept { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::string decoded_;      // the last line taken, when it was not valid UTF-8
  std::size_t start_ = 0;    // where the untaken bytes begin
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  std::size_t max_line_;
};

}  // namespace kovra::llm
