#pragma once

// What the loaded configuration says that the node accepts but that is most likely a mistake:
// logged as warnings at start, so that a typing error shows before the first turn fails on it.

#include <string>
#include <vector>

#include "config/model.h"

namespace kovra::node {

// Logs a WARN event for each of `unknown_keys` (the paths of the file's keys that name no
// field, as config::read_file_config reports them; one under message_broker says where the
// broker's settings are), and one when `default_provider` names no provider of the
// configuration.
void warn_about_configuration(const config::proto::KovraConfig& config,
                              const std::vector<std::string>& unknown_keys);

}  // namespace kovra::node
