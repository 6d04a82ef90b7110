#pragma once

// Running a command-line tool to completion (the keychain's `security`, the Azure CLI's `az`):
// found on the executable search path, started with an argument vector (never through a shell),
// standard input empty, standard output and error captured whole.

#include <optional>
#include <string>
#include <vector>

namespace kovra::config::secrets {

struct ProgramResult {
  std::optional<int> exit_code;  // nullopt when a signal ended the program
  int signal = 0;                // the signal that ended it, else 0
  std::string stdout_text;
  std::string stderr_text;

  bool success() const noexcept { return exit_code == 0; }
};

// Runs `argv` (argv[0] is looked up on PATH unless it holds a "/") and waits for it to end.
// Blocks the calling thread: call it through util::run_blocking. Throws kovra::Error with the
// operating system's error ("No such file or directory (os error 2)") when the program cannot
// be started, and when an argument holds a NUL byte (it could not be passed whole).
ProgramResult run_program(const std::vector<std::string>& argv);

}  // namespace kovra::config::secrets
