#pragma once

// The environment variables that the configuration's secrets are read from, for whoever must
// keep them from other programs (the children the MCP client starts).

#include <string>
#include <vector>

#include "config/model.h"
#include "config/secret.h"

namespace kovra::config::secrets {

// The variables that resolving `secret` reads: the one an environment reference names, and the
// credentials a secret store's reference is read with (the static AWS keys, the Google
// credentials file). Empty for a literal, an empty secret and the keychain and Azure sources,
// which read no variable of their own.
std::vector<std::string> variables_read(const Secret& secret);

// variables_read of every secret in `config`: the model providers' keys, both database URLs and
// the scheduler's callback secret. Each name once, in that order.
std::vector<std::string> secret_variables(const proto::KovraConfig& config);

}  // namespace kovra::config::secrets
