#pragma once

// Fixtures of the secret-resolution tests (test executables only): a temporary folder for fake
// tools and files, and bounded runs of resolve().

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/secret.h"
#include "config/secrets/resolve.h"
#include "testing/async.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::config::secrets::test_support {

// A folder of its own for each test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kovra-secrets-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `text` to `name` in the folder; returns its path.
  std::string write(const std::string& name, const std::string& text,
                    bool executable = false) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    if (executable) ::chmod(file.c_str(), 0755);
    return file;
  }

  // The text of `name`, or empty when it does not exist.
  std::string read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

// The outcome of one resolution: the text, or the kovra::Error's message.
struct Outcome {
  std::optional<std::string> value;
  std::string error;
};

inline Outcome resolve_outcome(util::Runtime& runtime, const Secret& secret,
                               const ResolverOptions& options) {
  try {
    return {kovra::testing::run_bounded(runtime, resolve(secret, options)), {}};
  } catch (const Error& error) {
    return {std::nullopt, error.message()};
  }
}

// The message of a resolution that must fail.
inline std::string resolve_error(util::Runtime& runtime, const Secret& secret,
                                 const ResolverOptions& options) {
  Outcome outcome = resolve_outcome(runtime, secret, options);
  EXPECT_FALSE(outcome.value.has_value()) << "resolved to a value";
  return outcome.error;
}

}  // namespace kovra::config::secrets::test_support
