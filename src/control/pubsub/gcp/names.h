#pragma once

// How the node's topic and subscription names become Pub/Sub resource names.
//
// The node's names are free texts (a channel-event topic carries a namespace such as
// "team:ops"), but the service accepts only IDs of 3 to 255 characters drawn from letters,
// digits and "-_.~+%", starting with a letter and not with "goog". `pubsub_resource_id` maps
// every name onto such an ID: a valid name stays as it is; any other is repaired (characters
// replaced by "_", a leading "k" added, cut to length) and gets a suffix of 16 hex digits of
// the SHA-256 of the original name, so distinct names stay distinct. The mapping depends on
// nothing but the name: every node computes the same ID.

#include <string>
#include <string_view>

namespace kovra::control::pubsub::gcp {

// The project when GCP_PROJECT_ID is unset.
inline constexpr std::string_view kDefaultProjectId = "kovra-local";

// GCP_PROJECT_ID as set (not trimmed; empty stays empty), else "kovra-local" (also when the
// value is not valid UTF-8).
std::string configured_project_id();

// Whether the service accepts `id` as a topic or subscription ID.
bool is_valid_resource_id(std::string_view id) noexcept;

// The Pub/Sub ID for the node's name `name` (see the file comment). Always valid.
std::string pubsub_resource_id(std::string_view name);

// "projects/{project}/topics/{pubsub_resource_id(name)}"; a name that already begins with
// "projects/" is taken as a full name and returned unchanged.
std::string fully_qualified_topic_name(std::string_view project, std::string_view name);

// The same for subscriptions: "projects/{project}/subscriptions/{pubsub_resource_id(name)}".
std::string fully_qualified_subscription_name(std::string_view project, std::string_view name);

// The part of a topic text after its last "/" (the whole text when it has none; empty when it
// ends in "/"): the readable start of a per-call subscription's ID.
std::string_view subscription_segment(std::string_view topic) noexcept;

}  // namespace kovra::control::pubsub::gcp
