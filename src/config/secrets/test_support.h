#pragma once

// Fixtures of the secret-resolution tests (test executables only): a temporary folder for fake
// tools and files, and bounded runs of resolve().

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/secret.h"
#include "config/secrets/resolve.h"
#include "testing/async.h"
#include "testing/temp_dir.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::config::secrets::test_support {

// A folder of its own for each test, removed afterwards.
using kovra::testing::TempDir;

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
