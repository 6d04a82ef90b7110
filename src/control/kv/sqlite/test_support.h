#pragma once

// Helpers for tests and benchmarks of the SQLite store (never linked into the node).

#include "testing/temp_dir.h"

namespace kovra::control::kv::sqlite::testing {

// A fresh directory of the test's own, removed with its contents when the object goes.
using TempDir = kovra::testing::TempDir;

}  // namespace kovra::control::kv::sqlite::testing
