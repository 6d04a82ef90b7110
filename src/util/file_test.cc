#include "util/file.h"

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kovra::util {
namespace {

TEST(ReadWholeFile, GivesTheBytesOrTheErrno) {
  const testing::TempDir dir;
  const std::string bytes = std::string("a\0b\n", 4) + std::string(40000, 'x');
  std::ofstream((dir / "f").string(), std::ios::binary) << bytes;
  std::ofstream((dir / "empty").string(), std::ios::binary);
  struct Case {
    std::string path;
    std::string text;
    int error;
  };
  const Case cases[] = {
      {(dir / "f").string(), bytes, 0},         {(dir / "empty").string(), "", 0},
      {(dir / "missing").string(), "", ENOENT}, {(dir / "f" / "below").string(), "", ENOTDIR},
      {dir.path().string(), "", EISDIR},
  };
  for (const Case& c : cases) {
    const FileContent read = read_whole_file(c.path);
    EXPECT_EQ(read.error, c.error) << c.path;
    EXPECT_EQ(read.text, c.text) << c.path;
  }
}

}  // namespace
}  // namespace kovra::util
