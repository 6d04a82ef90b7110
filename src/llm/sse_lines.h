#pragma once

// The line layer of the model services' server-sent event streams: bytes arrive in pieces cut at
// any offset (inside a line, inside a UTF-8 character) and leave as whole lines.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::llm {

class SseLineBuffer {
 public:
  // The most bytes held while no line feed has arrived.
  static constexpr std::size_t kDefaultMaxPending = std::size_t{16} << 20;

  explicit SseLineBuffer(std::size_t max_pending = kDefaultMaxPending)
      : max_pending_(max_pending) {}

  // Adds received bytes. Throws kovra::Error when the bytes after the last line feed would exceed
  // the bound (a peer that never ends its line).
  void append(std::string_view bytes);

  // The next whole line (up to a line feed), decoded as UTF-8 with each invalid sequence as
  // U+FFFD and trimmed of white space at both ends; nullopt while no line feed is buffered.
  // Bytes after the last line feed wait for more.
  std::optional<std::string> next_line();

  // Bytes held that no line has taken yet.
  std::size_t pending() const noexcept { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;    // where the untaken bytes begin
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  std::size_t max_pending_;
};

}  // namespace kovra::llm
