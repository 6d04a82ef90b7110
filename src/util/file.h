#pragma once

// Reading a whole file; folders and files that only this process's user may use.

#include <filesystem>
#include <string>
#include <system_error>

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

// Creates the folder `path` and each missing folder above it with mode 0700 (a umask can only
// narrow it). A folder that exists already is left as it is, whoever made it: this never
// changes the mode of a folder it did not create. The error of the first step that failed, or
// none. Blocks.
std::error_code create_private_directories(const std::filesystem::path& path);

// Takes the group's and others' access away from the regular file at `path` (following links)
// when it belongs to this process's effective user; a file of another user, or something that
// is not a regular file, is left as it is. With `create`, a missing file is created empty with
// mode 0600 first. 0, or the errno of the step that failed (ENOENT: nothing at `path`, and
// `create` not set). Blocks.
int restrict_file_to_owner(const std::string& path, bool create);

}  // namespace kovra::util
