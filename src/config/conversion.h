#pragma once

// The conversion of the file form into the configuration model. It cannot fail: everything the
// model needs was checked when the file was read.

#include <string>
#include <string_view>

#include "config/file_config.h"
#include "config/model.h"

namespace kovra::config {

// Field by field; absent texts become empty and an absent `workspace_dir` becomes "." (the
// working directory). Relative directories must have been resolved before.
proto::KovraConfig to_model(FileConfig file);

// A text is the literal secret, unchanged; a reference keeps its key unchanged and maps its
// source word with `secret_source`.
Secret to_secret(FileSecret secret);

// The only scheduler variant, Cloud Tasks.
proto::SchedulerConfig to_model(SchedulerConfigWrapper scheduler);

// The source of a reference by its word: full Unicode lower-casing, nothing trimmed, then
// exactly "env", "gcp", "keychain", "aws" or "azure"; any other word is env.
SecretSource secret_source(std::string_view word);

}  // namespace kovra::config
