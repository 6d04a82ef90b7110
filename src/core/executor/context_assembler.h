#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace kovra::core {

// Builds the system prompt of a conversation that starts empty from three prompt files in one
// directory: SOUL.md, USER.md and AGENTS.md.
class ContextAssembler {
 public:
  explicit ContextAssembler(std::string base_dir) : base_dir_(std::move(base_dir)) {}

  const std::string& base_dir() const noexcept { return base_dir_; }

  // The whole text of `name` in the base directory, read on the blocking pool of the caller's
  // runtime. Never fails: a file that is missing, unreadable or not valid UTF-8 gives
  // "(No {name} provided)".
  boost::asio::awaitable<std::string> read_file_or_default(std::string name) const;

  // The three files, read one after the other, under their headings:
  //   # IDENTITY & PERSONALITY (SOUL.md)\n<SOUL.md>\n\n
  //   # USER CONTEXT (USER.md)\n<USER.md>\n\n
  //   # OPERATIONAL RULES (AGENTS.md)\n<AGENTS.md>\n
  boost::asio::awaitable<std::string> assemble() const;

 private:
  std::string base_dir_;
};

}  // namespace kovra::core
