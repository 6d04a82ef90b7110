#pragma once

// A test's own temporary directory.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "util/file.h"

namespace kovra::testing {

// A fresh directory under the system's temporary directory, removed with its contents when the
// object goes. Its name is short, so that unix socket paths inside it fit a socket address.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvt-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `text` to the file `name` in the directory (made executable when asked); returns its
  // path.
  std::string write(const std::string& name, const std::string& text,
                    bool executable = false) const {
    const std::string file = (path_ / name).string();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    if (executable) ::chmod(file.c_str(), 0755);
    return file;
  }

  // The bytes of the file `name` in the directory, or empty when it cannot be read.
  std::string read(const std::string& name) const {
    return util::read_whole_file((path_ / name).string()).text;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kovra::testing
