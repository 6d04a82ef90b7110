#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::testing {

// A span that ended while a CapturedLog was installed, copied out of the logger.
struct CapturedSpan {
  std::string target;
  std::string name;
  std::uint64_t id = 0;
  std::uint64_t parent_id = 0;
  // Declared fields in declaration order; nullopt for one that never got a value.
  std::vector<std::pair<std::string, std::optional<std::string>>> fields;

  // The value of `name`, or nullopt when it is undeclared or has no value.
  std::optional<std::string> value(std::string_view name) const;
  // The declared field names, in order.
  std::vector<std::string> field_names() const;
};

// Sends the node's log lines to a temporary file for the life of the object, with the given
// filter directives and no colours unless asked, and keeps the spans that end meanwhile. Afterwards the log drops everything again.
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
  // The spans that passed the filter and ended so far, in the order they ended.
  std::vector<CapturedSpan> spans() const;

 private:
  struct Spans;

  std::string path_;
  int fd_ = -1;
  std::shared_ptr<Spans> spans_;  // shared with the hook, which may outlive this object
};

}  // namespace kovra::testing
