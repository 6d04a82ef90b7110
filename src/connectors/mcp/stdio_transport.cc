/*
 * Runs an MCP server as a child process and exchanges JSON-RPC messages with it, one per line,
 * over a socket pair that serves as the child's standard input and output. start() spawns the
 * child in its own process group with a filtered environment. send() writes one line; receive()
 * feeds the raw bytes it reads to StdioMessageReader, which cuts them into messages. close() kills
 * and reaps the child, and the destructor finishes whatever close() did not; the flags in Impl
 * record how far that has got, so the two can run one after the other.
 */
#include "connectors/mcp/stdio_transport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "connectors/mcp/deadline.h"
#include "telemetry/log.h"
#include "util/json.h"
#include "util/spawn_attributes.h"

extern char** environ;

namespace kovra::connectors::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constinit telemetry::LogTarget kLog{"kovra::connectors::mcp"};

// ENOENT, for example, reads "No such file or directory (os error 2)".
Error os_error(int error) { return Error("{} (os error {})", std::strerror(error), error); }

// How long a killed child may take to disappear before close() stops waiting for it.
constexpr std::chrono::seconds kReapTimeout{5};

// Gives -1 when the kernel or the build headers lack pidfds; the caller then goes without an exit
// watch.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

}  // namespace

std::vector<std::string> child_environment(const std::vector<std::string>& withheld) {
  const std::set<std::string, std::less<>> hidden(withheld.begin(), withheld.end());
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The name ends at the first '=', since a value may hold more of them. An entry without one
    // counts as a name in full.
    const std::string_view name = text.substr(0, text.find('='));
    if (!hidden.contains(name)) result.emplace_back(text);
  }
  return result;
}

// What the transport's operations share. It lives on the heap behind a pointer, so the buffer and
// the sockets keep their address while an operation is pending.
struct StdioTransport::Impl {
  Impl(const asio::any_io_executor& executor, std::size_t max_bytes)
      : socket(executor), exit_watch(executor), messages(max_bytes) {}

  // Kills the child's process group (the child and what it started) and reaps the child without
  // waiting: true when it is gone.
  bool kill_and_try_reap() {
    // Once the child is reaped the kernel may give its pid to another process, so no signal may be
    // sent after that. Until then even an ended child keeps its pid taken.
    if (reaped) return true;
    if (!killed) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as gone. A result of 0
    // means that it has not ended yet, and a later call tries again.
    if (got == pid || (got < 0 && errno == ECHILD)) reaped = true;
    return reaped;
  }

  asio::local::stream_protocol::socket socket;
  asio::posix::stream_descriptor exit_watch;  // the child's pidfd, readable once it has ended
  pid_t pid = -1;
  bool killed = false;
  bool reaped = false;
  bool closed = false;
  StdioMessageReader messages;
  std::array<char, 65536> buffer{};
};

// Cuts the next complete line off the pending bytes, or gives nullopt until more arrive. scanned_
// marks how far the search has got, so a long line that comes in many pieces is not searched from
// its start each time.
std::optional<std::string> StdioMessageReader::take_line() {
  const auto end = pending_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = pending_.size();
    // Checked on the unfinished line too: a child that never sends a newline would otherwise grow
    // the buffer without end.
    if (pending_.size() > max_message_bytes_) {
      throw Error("MCP server sent a message over {} bytes", max_message_bytes_);
    }
    return std::nullopt;
  }
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  scanned_ = 0;
  // Runs before the carriage return is dropped, so that byte counts: with a bound of 64, a line of
  // 64 characters ending in CRLF is refused at 65.
  if (line.size() > max_message_bytes_) {
    throw Error("MCP server sent a message over {} bytes", max_message_bytes_);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Hands out what is left of a batch before it takes another line, which keeps messages in the
// order they were sent. nullopt means that more bytes must be appended first.
std::optional<json> StdioMessageReader::next() {
  for (;;) {
    if (!batch_.empty()) {
      json message = std::move(batch_.front());
      batch_.pop_front();
      return message;
    }
    std::optional<std::string> line = take_line();
    if (!line) return std::nullopt;
    if (line->find_first_not_of(" \t") == std::string::npos) continue;
    json parsed = util::parse_json_or_discarded(*line);
    if (parsed.is_object()) return parsed;
    if (parsed.is_array()) {
      for (json& member : parsed) {
        // Members that are not objects are dropped: [{"id":1},3,{"id":2}] gives two messages. An
        // empty array queues nothing and the loop goes on to the next line.
        if (member.is_object()) batch_.push_back(std::move(member));
      }
      continue;
    }
    // Some servers write log lines to their standard output.
    KOVRA_DEBUG(kLog, "ignored a line of the MCP server that is not a JSON-RPC message");
  }
}

StdioTransport::StdioTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StdioTransport::~StdioTransport() {
  if (!impl_ || impl_->reaped) return;
  // Nobody can wait here: the child is killed and, since SIGKILL cannot be caught, reaped at
  // once; a child that has not gone after that (stuck in the kernel) is waited for.
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
  impl_->kill_and_try_reap();
  if (!impl_->reaped) {
    int status = 0;
    if (::waitpid(impl_->pid, &status, 0) == impl_->pid) impl_->reaped = true;
  }
}

pid_t StdioTransport::pid() const noexcept { return impl_->pid; }

std::unique_ptr<StdioTransport> StdioTransport::start(const asio::any_io_executor& executor,
                                                      const StdioCommand& command,
                                                      std::size_t max_message_bytes) {
  if (command.program.empty()) throw Error("no program to start");
  std::vector<std::string> argv_text;
  argv_text.push_back(command.program);
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  for (const std::string& arg : argv_text) {
    // The child gets its arguments as C strings, so one with a NUL inside would be cut short there
    // without notice.
    if (arg.find('\0') != std::string::npos) throw Error("an argument holds a NUL byte");
  }
  // These pointers lead into argv_text, and those in envp into env_text, so neither vector may
  // change before the spawn.
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(command.withheld_environment);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // A socket pair rather than two pipes: writing to a child that has gone fails with EPIPE
  // instead of raising SIGPIPE in the node (Asio sends with MSG_NOSIGNAL).
  int fds[2] = {-1, -1};
  // Close-on-exec keeps both ends out of other children the node starts; a copy held there would
  // keep the connection open after this child has ended. The duplicates made below do not inherit
  // the flag, so the child keeps its descriptors 0 and 1. Its standard error is not redirected.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw os_error(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // A process group of its own, so that killing it also ends what it started (npx, a shell).
  const util::SpawnAttributes attributes(/*own_process_group=*/true);
  pid_t pid = -1;
  const int started =
      ::posix_spawnp(&pid, argv[0], &actions, attributes.get(), argv.data(), envp.data());
  // The node gives up its copy of the child's end next, whether or not the spawn worked. While it
  // stayed open, the child's exit would not show as end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (started != 0) {
    ::close(fds[0]);
    throw os_error(started);
  }

  auto impl = std::make_unique<Impl>(executor, max_message_bytes);
  impl->pid = pid;
  boost::system::error_code error;
  // From here the socket owns the descriptor; when assign fails it does not, so the error path
  // closes it by hand.
  impl->socket.assign(asio::local::stream_protocol(), fds[0], error);
  if (error) {
    ::close(fds[0]);
    StdioTransport killed(std::move(impl));  // kills and reaps the child
    throw Error("cannot watch the MCP server's output: {}", error.message());
  }
  // Optional: without a pidfd, close() cannot wait for the child's end and leaves a slow one to
  // the destructor.
  if (const int pidfd = open_pidfd(pid); pidfd >= 0) impl->exit_watch.assign(pidfd, error);
  return std::make_unique<StdioTransport>(std::move(impl));
}

asio::awaitable<void> StdioTransport::send(json message, Deadline deadline) {
  if (impl_->closed) throw Error("MCP transport is closed");
  // dump() escapes newlines inside strings, so the one added here is the only one and ends the
  // message. The string stays in the coroutine's frame until the write is done. Sends must not
  // overlap, because async_write may take several steps and two of them could mix their bytes.
  std::string line = message.dump();
  line += '\n';
  const auto [error, written] = co_await detail::run_until<std::size_t>(
      deadline, "writing to the MCP server", [&](auto token) {
        return asio::async_write(impl_->socket, asio::buffer(line), std::move(token));
      });
  if (error) throw Error("cannot write to the MCP server: {}", error.message());
}

asio::awaitable<json> StdioTransport::receive(Deadline deadline) {
  for (;;) {
    // Members of a batch that was already read are still handed out after close(); only then does
    // the transport report that it is closed.
    if (impl_->closed && !impl_->messages.holds_batch()) throw Error("MCP transport is closed");
    // Asked before reading, since one read may have brought several messages and waiting for more
    // bytes would hold back those already here.
    if (std::optional<json> message = impl_->messages.next()) co_return std::move(*message);
    const auto [error, got] = co_await detail::run_until<std::size_t>(
        deadline, "waiting for the MCP server", [&](auto token) {
          return impl_->socket.async_read_some(asio::buffer(impl_->buffer), std::move(token));
        });
    // A child that ended without reading what it was sent resets the connection.
    if (error == asio::error::eof || error == asio::error::connection_reset) {
      throw Error("MCP server closed its standard output");
    }
    if (error) throw Error("cannot read from the MCP server: {}", error.message());
    impl_->messages.append(std::string_view(impl_->buffer.data(), got));
  }
}

asio::awaitable<void> StdioTransport::close() {
  // A second call returns at once only if the child is gone; otherwise it tries to reap it again.
  if (impl_->closed && impl_->reaped) co_return;
  impl_->closed = true;
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
  if (impl_->kill_and_try_reap()) co_return;
  // A child that was just killed often needs a moment to end. The pidfd becomes readable when it
  // has, so the wait blocks no thread.
  if (impl_->exit_watch.is_open()) {
    try {
      co_await detail::run_until_done(std::chrono::steady_clock::now() + kReapTimeout,
                                      "reaping the MCP server", [&](auto token) {
                                        return impl_->exit_watch.async_wait(
                                            asio::posix::stream_descriptor::wait_read,
                                            std::move(token));
                                      });
    } catch (const TimeoutError&) {
      KOVRA_WARN(kLog, "MCP server process did not end after it was killed",
                 telemetry::field("pid", impl_->pid));
    } catch (const std::exception&) {
      // Aborted: the destructor reaps what is left.
    }
  }
  // A readable pidfd only tells that the child has ended; this waitpid removes it. The signals are
  // not sent a second time.
  impl_->kill_and_try_reap();
}

}  // namespace kovra::connectors::mcp
