#pragma once

// The environment variables that the configuration's secrets are read from, for whoever must
// keep them from other programs (the children the MCP client starts).

#include <string>
#include <vector>

#include "config/model.h"
#include "config/secret.h"

namespace kovra::config::secrets {

// The variables that resolving `secret` reads: the one an environment reference names, and the
// settings a secret store's reference is read with: for AWS the static keys and what leads to
// keys in files (the profile, the credentials and config files), for Google the credentials file
// and gcloud's configuration folder, for Azure the CLI's configuration folder (which holds its
// signed-in account). Empty for a literal, an empty secret and the keychain source, which reads
// no variable.
std::vector<std::string> variables_read(const Secret& secret);

// variables_read of every secret in `config`: the model providers' keys, both database URLs and
// the scheduler's callback secret. Each name once, in that order.
std::vector<std::string> secret_variables(const proto::KovraConfig& config);

}  // namespace kovra::config::secrets
