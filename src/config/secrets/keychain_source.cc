// The macOS keychain through its command-line tool:
// security find-generic-password -a kovra-engine -s <key> -w

#include <boost/asio/thread_pool.hpp>

#include "config/secrets/program.h"
#include "config/secrets/sources.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kovra::config::secrets::detail {

boost::asio::awaitable<std::string> resolve_keychain(const std::string& key,
                                                     const ResolverOptions& options) {
  const std::vector<std::string> argv = {
      "security", "find-generic-password", "-a", "kovra-engine", "-s", key, "-w"};
  // The tool runs to its end on the blocking pool rather than holding a runtime thread.
  auto run = [&argv] { return run_program(argv); };
  const ProgramResult result = co_await util::run_blocking(blocking_pool(options), run);
  if (!result.success()) {
    throw Error("Keychain error for {}: {}", key, util::lossy_utf8(result.stderr_text));
  }
  if (const auto bad = util::find_utf8_error(result.stdout_text)) {
    throw Error(util::describe_utf8_error(*bad));
  }
  // The tool ends the password with a line end.
  co_return std::string(util::trim(result.stdout_text));
}

}  // namespace kovra::config::secrets::detail
