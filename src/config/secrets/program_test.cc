/*
 * Runs real `sh` scripts through run_program and compares exit code, signal and both captured
 * streams. Further tests cover large output on both streams at once and the inputs that are
 * refused with an error.
 */
#include "config/secrets/program.h"

#include <gtest/gtest.h>

#include "util/error.h"

namespace kovra::config::secrets {
namespace {

TEST(ProgramTest, CollectsStatusAndBothStreams) {
  struct Case {
    std::string script;
    // Empty when a signal ends the script; `signal` is 0 when it exits by itself.
    std::optional<int> exit_code;
    int signal;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"printf out; printf err >&2", 0, 0, "out", "err"},
      {"printf 'a\\n'; exit 3", 3, 0, "a\n", ""},
      {"kill -KILL $$", std::nullopt, 9, "", ""},
      // Standard input is empty, not the test's own.
      {"cat; printf done", 0, 0, "done", ""},
  };
  for (const Case& c : cases) {
    const ProgramResult result = run_program({"sh", "-c", c.script});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(result.signal, c.signal) << c.script;
    // An empty exit code does not equal 0, so a killed program counts as failed.
    EXPECT_EQ(result.success(), c.exit_code == 0) << c.script;
    EXPECT_EQ(result.stdout_text, c.out) << c.script;
    EXPECT_EQ(result.stderr_text, c.err) << c.script;
  }
}

TEST(ProgramTest, DrainsBothStreamsWhileTheProgramRuns) {
  // Far more than a pipe holds, on both streams: reading one to its end first would stall.
  const ProgramResult result = run_program(
      {"sh", "-c",
       "i=0; while [ $i -lt 4000 ]; do echo "
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef; echo "
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef >&2; i=$((i+1)); done"});
  EXPECT_TRUE(result.success());
  // Each echo writes 64 characters and a line end, so 4000 rounds give 260,000 bytes per stream.
  EXPECT_EQ(result.stdout_text.size(), 4000u * 65);
  EXPECT_EQ(result.stderr_text.size(), 4000u * 65);
}

TEST(ProgramTest, RefusesWhatCannotBeStarted) {
  try {
    run_program({"kovra-no-such-program-here"});
    ADD_FAILURE() << "started a missing program";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "No such file or directory (os error 2)");
  }
  // The explicit length of 4 keeps the NUL and the "x" after it; without it the string would stop
  // at "-c".
  EXPECT_THROW(run_program({"sh", std::string("-c\0x", 4)}), Error);
  EXPECT_THROW(run_program({}), Error);
}

}  // namespace
}  // namespace kovra::config::secrets
