#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kovra {

// The one dynamic error of the node: a message plus the chain of messages that led to it.
//
// `what()` and `message()` give the outermost message only, the form that status texts and
// "...: {}" messages embed. `with_context` puts a new message in front and keeps the old chain as
// causes. Subclasses exist only where a caller must tell cases apart.
class Error : public std::exception {
 public:
  explicit Error(std::string message);

  // Formats the message with fmt: `Error("Env var {} not set", name)`.
  template <typename Arg, typename... Args>
  Error(fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args)
      : Error(fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...)) {}

  const char* what() const noexcept override;

  // The outermost message.
  const std::string& message() const noexcept { return chain_.front(); }

  // The messages below the outermost one, outermost first.
  std::vector<std::string_view> causes() const;

  // Makes `context` the outermost message; the previous chain becomes its causes.
  Error& with_context(std::string context) &;
  Error&& with_context(std::string context) &&;

  // Every message, outermost first, joined by ": ".
  std::string chain_text() const;

 private:
  std::vector<std::string> chain_;  // outermost first; never empty
};

// The report that the process writes to standard error when it ends with an error, without the
// leading "Error: ": the message and, when there are causes, a blank line, "Caused by:" and each
// cause on its own line indented by four spaces, numbered from 0 when there are two or more.
// Exceptions other than kovra::Error report their what() text.
std::string error_report(const std::exception& error);

}  // namespace kovra
