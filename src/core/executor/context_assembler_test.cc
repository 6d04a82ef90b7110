/*
 * Checks that a prompt file comes back byte for byte or as its placeholder, and that the three
 * texts are joined under their headings. Both tests work in a temporary directory of their own and
 * run the coroutines to their end on a small runtime, so each expectation compares a finished
 * string.
 */
#include "core/executor/context_assembler.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/async.h"
#include "testing/temp_dir.h"
#include "util/runtime.h"

namespace kovra::core {
namespace {

// Binary mode keeps "\n" as one byte on every platform, which the exact comparisons need. The
// unnamed stream closes at the end of the statement, so the content is flushed before a read
// starts.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(ContextAssemblerTest, ReadsAFileWholeOrGivesItsPlaceholder) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no such file
    bool as_directory = false;
    std::string expected;
  };
  const Case cases[] = {
      {"SOUL.md", "Be kind.\n\n  trailing  ", false, "Be kind.\n\n  trailing  "},
      {"USER.md", "", false, ""},
      {"AGENTS.md", "caf\xc3\xa9 \xe2\x9c\x93", false, "caf\xc3\xa9 \xe2\x9c\x93"},
      {"missing.md", std::nullopt, false, "(No missing.md provided)"},
      {"bad.md", "ok\xff\xfe", false, "(No bad.md provided)"},
      {"dir.md", std::nullopt, true, "(No dir.md provided)"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    if (c.content) write_file(dir / c.name, *c.content);
    if (c.as_directory) std::filesystem::create_directory(dir / c.name);
  }
  util::Runtime runtime({.threads = 1, .blocking_threads = 1});
  const ContextAssembler assembler(dir.path().string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::run_bounded(runtime, assembler.read_file_or_default(c.name)), c.expected);
  }
}

TEST(ContextAssemblerTest, AssemblesTheThreeFilesUnderTheirHeadings) {
  testing::TempDir dir;
  util::Runtime runtime({.threads = 1, .blocking_threads = 1});
  const ContextAssembler assembler(dir.path().string());
  EXPECT_EQ(testing::run_bounded(runtime, assembler.assemble()),
            "# IDENTITY & PERSONALITY (SOUL.md)\n(No SOUL.md provided)\n\n"
            "# USER CONTEXT (USER.md)\n(No USER.md provided)\n\n"
            "# OPERATIONAL RULES (AGENTS.md)\n(No AGENTS.md provided)\n");

  // The same assembler picks up files written after its first call, because assemble() reads them
  // again each time. The newline ending "rules\n" is kept and the format adds its own, hence two
  // at the end.
  write_file(dir / "SOUL.md", "soul");
  write_file(dir / "AGENTS.md", "rules\n");
  EXPECT_EQ(testing::run_bounded(runtime, assembler.assemble()),
            "# IDENTITY & PERSONALITY (SOUL.md)\nsoul\n\n"
            "# USER CONTEXT (USER.md)\n(No USER.md provided)\n\n"
            "# OPERATIONAL RULES (AGENTS.md)\nrules\n\n");
}

}  // namespace
}  // namespace kovra::core
