/*
 * Runs a program as a child process and collects what it writes to standard output and standard
 * error. The constructor spawns the child and starts one reader thread per pipe; the readers
 * append to the text buffers under mutex_ and signal changed_, on which the waiting methods block.
 * open_streams_ falls as pipes end, and at 0 the waiters know that no more output can come. The
 * destructor kills a child that still runs, joins the readers and only then searches standard
 * error for forbidden texts.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

extern char** environ;

namespace kovra::testing {
namespace {

// An inherited variable is dropped when `overrides` names it, even with nullopt. So A mapped to
// nullopt removes A, and A mapped to "1" leaves a single A=1.
std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!overrides.contains(name)) env.push_back(text);
  }
  for (const auto& [name, value] : overrides) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers lead into `texts`, which must stay alive and unchanged while they are used. The
// closing null marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

// The first folder in PATH order with an executable match wins; an unset PATH finds nothing.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

ChildProcess::ChildProcess(Options options)
    : program_(options.argv.empty() ? std::string() : options.argv.front()),
      forbidden_stderr_(std::move(options.forbidden_stderr)) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies that dup2 makes
  // as descriptors 1 and 2 stay open there.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }
  auto env = child_environment(options.env);
  auto argv = pointers(options.argv);
  auto envp = pointers(env);
  // posix_spawn does not search PATH, and it returns its error number instead of setting errno.
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(spawned));
  }
  // The parent has closed its write ends by now; otherwise the readers would never see end of
  // file.
  stdout_reader_ = std::thread([this, fd = out[0]] { read_into(fd, stdout_); });
  stderr_reader_ = std::thread([this, fd = err[0]] { read_into(fd, stderr_); });
}

ChildProcess::~ChildProcess() {
  // A zero timeout still polls once, so a child that has already exited is reaped and not
  // signalled.
  if (!status_ && !wait(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  // Both readers have been joined, so stderr_ needs no lock here.
  for (const std::string& text : forbidden_stderr_) {
    if (stderr_.find(text) != std::string::npos) {
      ADD_FAILURE() << program_ << " wrote \"" << text << "\" to standard error:\n" << stderr_;
    }
  }
}

void ChildProcess::read_into(int fd, std::string& target) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Taken only after read returns, so a reader blocked on a quiet pipe does not hold up the
    // waiters.
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      --open_streams_;
      changed_.notify_all();
      break;
    }
    target.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

bool ChildProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait also stops when both streams have ended, hence the second search for the text
  // afterwards.
  return changed_.wait_for(lock, timeout, [&] {
    return stdout_.find(text) != std::string::npos || open_streams_ == 0;
  }) && stdout_.find(text) != std::string::npos;
}

// Returns what follows `text` up to the newline: for "port=" and the output "port=80\n" that is
// "80". A line still without its newline does not count, even once the streams have ended.
std::optional<std::string> ChildProcess::wait_for_stdout_line(const std::string& text,
                                                              std::chrono::milliseconds timeout) {
  std::optional<std::string> rest;
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] {
    const std::size_t at = stdout_.find(text);
    const std::size_t end = at == std::string::npos ? at : stdout_.find('\n', at + text.size());
    if (end != std::string::npos) rest = stdout_.substr(at + text.size(), end - at - text.size());
    return rest.has_value() || open_streams_ == 0;
  });
  return rest;
}

void ChildProcess::send_signal(int signal) { ::kill(pid_, signal); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL (9) gives 137.
      status_ = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling an exit status
  }
  // The program's output ends with it (unless it left children holding the pipes).
  std::unique_lock lock(mutex_);
  // Lets the readers catch up, for up to five seconds past the deadline; the status is returned
  // even if a pipe is still open then.
  changed_.wait_until(lock, deadline + std::chrono::seconds(5), [&] { return open_streams_ == 0; });
  return status_;
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

}  // namespace kovra::testing
