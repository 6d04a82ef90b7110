#include "core/executor/context_assembler.h"

#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "util/file.h"
#include "util/outcome.h"
#include "util/runtime.h"
#include "util/task.h"
#include "util/text.h"

namespace kovra::core {
namespace {

namespace asio = boost::asio;

// The caller's runtime's pool, or for a caller outside a runtime a small pool of this file's,
// created on first use and never destroyed, so that no read still queued at exit meets a joined
// pool.
asio::thread_pool& blocking_pool_for(const asio::any_io_executor& executor) {
  const asio::any_io_executor inner = util::underlying_executor(executor);
  if (const auto* loop = inner.target<asio::io_context::executor_type>()) {
    if (util::Runtime* runtime = util::runtime_of(*loop)) return runtime->blocking_pool();
  }
  static auto* const pool = new asio::thread_pool(1);
  return *pool;
}

// The file's text, or nullopt when it cannot be read whole (a directory included) or is not
// valid UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  util::FileContent content = util::read_whole_file(path.string());
  if (content.error != 0 || !util::is_valid_utf8(content.text)) return std::nullopt;
  return std::move(content.text);
}

}  // namespace

asio::awaitable<std::string> ContextAssembler::read_file_or_default(std::string name) const {
  const std::filesystem::path path = std::filesystem::path(base_dir_) / name;
  asio::thread_pool& pool = blocking_pool_for(co_await asio::this_coro::executor);
  // A file that cannot be read is one that is missing.
  std::optional<std::string> text = (co_await util::outcome_of(util::run_blocking(pool, [path] {
                                      return read_text(path);
                                    }))).value_or(std::nullopt);
  if (text) co_return std::move(*text);
  co_return fmt::format("(No {} provided)", name);
}

asio::awaitable<std::string> ContextAssembler::assemble() const {
  const std::string soul = co_await read_file_or_default("SOUL.md");
  const std::string user = co_await read_file_or_default("USER.md");
  const std::string agents = co_await read_file_or_default("AGENTS.md");
  co_return fmt::format(
      "# IDENTITY & PERSONALITY (SOUL.md)\n{}\n\n# USER CONTEXT (USER.md)\n{}\n\n"
      "# OPERATIONAL RULES (AGENTS.md)\n{}\n",
      soul, user, agents);
}

}  // namespace kovra::core
