/*
 * Checks configured text for content by handing it to the shared trimming helper.
 */
#include "worker/scheduler_auth.h"

#include "util/text.h"

namespace kovra::worker::scheduler_auth {

std::optional<std::string> non_empty(std::string text) { return util::trimmed_non_empty(text); }

}  // namespace kovra::worker::scheduler_auth
