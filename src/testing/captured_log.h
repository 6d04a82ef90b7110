#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovra::testing {

// Sends the node's log lines to a temporary file for the life of the object, with the given
// filter directives and no colours unless asked. Afterwards the log drops everything again.
class CapturedLog {
 public:
  explicit CapturedLog(std::string_view directives = "trace", bool colors = false);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Everything written so far.
  std::string text() const;
  // The lines written so far, without their line ends.
  std::vector<std::string> lines() const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace kovra::testing
