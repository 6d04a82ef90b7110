#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kovra::testing {

// A program started by a test, with its standard output and error collected as it runs.
// Every wait is bounded; the destructor kills the program if it still runs.
// The path of the executable `name` in the folders of PATH, the first one found; nullopt when
// none has it.
std::optional<std::string> find_program(const std::string& name);

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv = {};                          // argv[0] is the program's path
    std::map<std::string, std::optional<std::string>> env = {};  // set (value) or unset (nullopt)
    std::string working_directory = {};                          // empty: the test's own
    // Texts the program must never write to standard error: the destructor fails the running
    // test when what it wrote holds one of them.
    std::vector<std::string> forbidden_stderr = {};
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until standard output contains `text`; false when the program ends or `timeout`
  // passes first.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until standard output holds `text` and the end of its line; gives what follows `text`
  // up to that end. nullopt when the program ends or `timeout` passes first.
  std::optional<std::string> wait_for_stdout_line(const std::string& text,
                                                  std::chrono::milliseconds timeout);

  void send_signal(int signal);

  // Waits for the program to end and for its output to be read; its exit status, 128 + the
  // signal number when a signal ended it, or nullopt when `timeout` passed first.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  std::string stdout_text() const;
  std::string stderr_text() const;

  pid_t pid() const noexcept { return pid_; }

 private:
  void read_into(int fd, std::string& target);

  std::string program_;  // argv[0]
  std::vector<std::string> forbidden_stderr_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_, stderr_;
  int open_streams_ = 2;
  std::thread stdout_reader_, stderr_reader_;
};

}  // namespace kovra::testing
