#pragma once

// Reading a whole file.

#include <string>

namespace kovra::util {

// What read_whole_file gives: the file's bytes, or the errno of the open(2) or read(2) that
// failed (ENOENT for a file that does not exist).
struct FileContent {
  std::string text;
  int error = 0;  // 0: `text` is the whole file
};

// Reads the file at `path` whole, with open(2) and read(2) (an interrupted read is retried).
// Blocks: call it from the blocking pool or at start-up. Never throws for a file that cannot be
// read; each caller words its own error from `error`.
FileContent read_whole_file(const std::string& path);

}  // namespace kovra::util
