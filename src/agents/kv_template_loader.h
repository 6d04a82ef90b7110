#pragma once

// The agent template loader over the control-plane store.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/template_loader.h"
#include "control/kv/store.h"

namespace kovra::agents {

// Reads templates from the system namespace: the record at ("Sys", no parents, "AgentTemplate",
// name). A template's own metadata namespace plays no part in where it is found. Store errors
// and decoding errors reach the caller unchanged.
class KvTemplateLoader final : public AgentTemplateLoader {
 public:
  explicit KvTemplateLoader(control::kv::KeyValueStorePtr store) : store_(std::move(store)) {}

  boost::asio::awaitable<std::optional<manifests::AgentTemplate>> load_template(
      std::string name) override;

 private:
  control::kv::KeyValueStorePtr store_;
};

}  // namespace kovra::agents
