#include "config/secrets/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/error.h"
#include "util/spawn_attributes.h"

extern char** environ;

namespace kovra::config::secrets {
namespace {

Error os_error(int error) { return Error("{} (os error {})", std::strerror(error), error); }

// Closes the descriptors it holds when it goes out of scope.
struct Fds {
  int values[4] = {-1, -1, -1, -1};  // stdout read, stdout write, stderr read, stderr write
  ~Fds() {
    for (int& fd : values) close_one(fd);
  }
  static void close_one(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) throw Error("no program to run");
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) throw Error("an argument holds a NUL byte");
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  // Close-on-exec everywhere, so that a program started by another thread meanwhile inherits
  // none of these; the child's copies on 1 and 2 are made by dup2, which clears the flag.
  Fds fds;
  if (::pipe2(fds.values, O_CLOEXEC) != 0 || ::pipe2(fds.values + 2, O_CLOEXEC) != 0) {
    throw os_error(errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds.values[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds.values[3], 2);
  const util::SpawnAttributes attributes;
  pid_t pid = -1;
  const int started =
      ::posix_spawnp(&pid, args[0], &actions, attributes.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw os_error(started);
  Fds::close_one(fds.values[1]);
  Fds::close_one(fds.values[3]);

  // Both pipes are drained together, so a program that fills one while we wait on the other
  // cannot stall.
  ProgramResult result;
  std::string* targets[2] = {&result.stdout_text, &result.stderr_text};
  pollfd polled[2] = {{fds.values[0], POLLIN, 0}, {fds.values[2], POLLIN, 0}};
  int open_streams = 2;
  char buffer[8192];
  while (open_streams > 0) {
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; still reap the child below
    }
    for (int i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t got = ::read(polled[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        targets[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        polled[i].fd = -1;  // poll ignores negative descriptors
        --open_streams;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw os_error(errno);
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace kovra::config::secrets
