#pragma once

// The agent that the node-binary tests create: its one model profile is the "fake" provider of
// fake_model_node_config (support/node_process.h).

#include <string>

#include "kovra/gateway/resources.pb.h"

namespace kovra::testing {

// A CreateAgent request for `name` in `ns` with `system_prompt`, on the provider "fake" and its
// model "fake-model".
inline gateway::CreateAgentRequest fake_model_agent_request(std::string ns, std::string name,
                                                            std::string system_prompt) {
  gateway::CreateAgentRequest request;
  request.set_ns(std::move(ns));
  request.set_name(std::move(name));
  manifests::AgentSpec* spec = request.mutable_definition()->mutable_agent_spec();
  spec->set_system_prompt(std::move(system_prompt));
  manifests::ModelProfile* profile = spec->mutable_model_policy()->add_profiles();
  profile->set_name("default");
  profile->mutable_model()->set_provider("fake");
  profile->mutable_model()->set_name("fake-model");
  return request;
}

}  // namespace kovra::testing
