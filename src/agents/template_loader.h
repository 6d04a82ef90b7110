#pragma once

// Where agent definition resolution finds the templates that a definition names.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kovra/manifests/manifests.pb.h"

namespace kovra::agents {

// Looks agent templates up by name. Safe to call from any number of coroutines at once.
class AgentTemplateLoader {
 public:
  virtual ~AgentTemplateLoader() = default;

  // The template stored under `name` (taken as given, not trimmed), or nothing when there is
  // none. Throws kovra::Error when the templates cannot be read.
  virtual boost::asio::awaitable<std::optional<manifests::AgentTemplate>> load_template(
      std::string name) = 0;
};

}  // namespace kovra::agents
