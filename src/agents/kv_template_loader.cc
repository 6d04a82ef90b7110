/*
 * Turns a template name into one typed store read under a parentless system key, passing the
 * result on without checking name or content.
 */
#include "agents/kv_template_loader.h"

#include <utility>

#include "control/keys/resource_key.h"

namespace kovra::agents {

boost::asio::awaitable<std::optional<manifests::AgentTemplate>> KvTemplateLoader::load_template(
    std::string name) {
  namespace keys = control::keys;
  co_return co_await control::kv::get_msg<manifests::AgentTemplate>(
      *store_, keys::ResourceKey::make(keys::kSys, {}, keys::kAgentTemplate, name));
}

}  // namespace kovra::agents
