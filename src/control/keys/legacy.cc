/*
 * Rewrites a (namespace, key) pair of an old table as a ResourceKey. The namespace is looked at
 * first: once its alias is resolved, three reserved forms take a key with a fixed prefix, and any
 * other namespace leaves the choice to by_shape, which goes by the slash-separated pieces of the
 * key. convert_legacy_key adds a check to this conversion by sending the result through its
 * canonical text and back.
 */
#include "control/keys/legacy.h"

#include <vector>

#include "util/error.h"

namespace kovra::control::keys {
namespace {

constexpr std::string_view kSystemNsAlias = "kovra-system:ns";
constexpr std::string_view kSystemInternalAlias = "kovra-system:ns:internal";
constexpr std::string_view kSystemNs = "Sys:ns";
constexpr std::string_view kSystemInternal = "Sys:ns:internal";
constexpr std::string_view kInternalSuffix = ":ns:internal";
constexpr std::string_view kNamespacePrefix = "Namespace/";
constexpr std::string_view kNamespaceRefPrefix = "NamespaceRef/";

// The result has one piece more than the key has slashes, empty ones included: "Agent/" gives
// "Agent" and "", and an empty key gives one empty piece, so p[0] exists for any key.
std::vector<std::string_view> split_pieces(std::string_view key) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(key.substr(start));
      return pieces;
    }
    pieces.push_back(key.substr(start, slash - start));
    start = slash + 1;
  }
}

// Everything after the first `count` pieces and their slashes.
std::string_view rest_after(std::string_view key, std::size_t count) {
  std::size_t at = 0;
  // The key must hold at least `count` slashes, which the callers ensure by checking the number of
  // pieces: a failed find plus one would wrap around to 0 and start over.
  for (std::size_t i = 0; i < count; ++i) at = key.find('/', at) + 1;
  return key.substr(at);
}

// Rule D: the old key's shape decides the new key.
keys::ResourceKey by_shape(std::string_view original_ns, std::string_view ns,
                           std::string_view key) {
  using keys::ResourceKey;
  const std::vector<std::string_view> p = split_pieces(key);
  const std::size_t n = p.size();
  if (n == 2) {
    if (p[0] == "Agent") return ResourceKey::make(ns, {}, keys::kAgent, p[1]);
    if (p[0] == "Schedule") return ResourceKey::make(ns, {}, keys::kSchedule, p[1]);
    // The caller's namespace is dropped here and for AgentTemplate, so entries of the same name
    // from two namespaces get the same key.
    if (p[0] == "McpServer") return ResourceKey::make(keys::kSys, {}, keys::kMcpServer, p[1]);
    if (p[0] == "AgentTemplate") {
      return ResourceKey::make(keys::kSys, {}, keys::kAgentTemplate, p[1]);
    }
    if (p[0] == "McpServerBinding") {
      return ResourceKey::make(ns, {}, keys::kMcpServerBinding, p[1]);
    }
  }
  // These names may hold slashes of their own: "Knowledge/docs/guide.md" gives the single name
  // "docs/guide.md".
  if (n >= 2) {
    if (p[0] == "Knowledge") return ResourceKey::make(ns, {}, keys::kKnowledge, rest_after(key, 1));
    if (p[0] == "KnowledgeResource") {
      return ResourceKey::make(ns, {}, keys::kKnowledgeResource, rest_after(key, 1));
    }
  }
  if (n == 4 && p[0] == "Agent" && p[2] == "Session") {
    return ResourceKey::make(ns, {{keys::kAgent, p[1]}}, keys::kSession, p[3]);
  }
  if (n == 6 && p[0] == "Agent" && p[2] == "Session" && p[4] == "Messages") {
    return keys::session_message(ns, p[1], p[3], p[5]);
  }
  if (n == 8 && p[0] == "Agent" && p[2] == "Session" && p[4] == "Messages" && p[6] == "Steps") {
    return ResourceKey::make(
        ns, {{keys::kAgent, p[1]}, {keys::kSession, p[3]}, {keys::kSessionMessage, p[5]}},
        keys::kSessionStep, p[7]);
  }
  if (n >= 4 && p[0] == "Agent" && p[2] == "Memory") {
    return ResourceKey::make(ns, {{keys::kAgent, p[1]}}, keys::kMemory, rest_after(key, 3));
  }
  throw Error("unknown legacy key shape namespace='{}' key='{}'", original_ns, key);
}

}  // namespace

keys::ResourceKey namespaced_resource_key(std::string_view ns, std::string_view key) {
  const std::string_view original_ns = ns;
  if (ns == kSystemInternalAlias) {
    ns = kSystemInternal;
  } else if (ns == kSystemNsAlias) {
    ns = kSystemNs;
  }

  if (ns == kSystemNs) {  // rule A
    if (!key.starts_with(kNamespacePrefix)) {
      throw Error("unknown legacy namespace metadata key '{}'", key);
    }
    return keys::ResourceKey::make(keys::kSys, {}, keys::kNamespace,
                                   key.substr(kNamespacePrefix.size()));
  }
  // Must come before rule C, whose suffix this namespace ends in as well. Rule C would cut
  // "NamespaceRef/team:dev" down to "dev", while a root reference keeps the full name "team:dev".
  if (ns == kSystemInternal) {  // rule B
    if (!key.starts_with(kNamespaceRefPrefix)) {
      throw Error("unknown legacy root namespace edge key '{}'", key);
    }
    return keys::ResourceKey::make(keys::kSys, {}, keys::kNamespaceRef,
                                   key.substr(kNamespaceRefPrefix.size()));
  }
  if (ns.size() >= kInternalSuffix.size() && ns.ends_with(kInternalSuffix)) {  // rule C
    if (!key.starts_with(kNamespaceRefPrefix)) {
      throw Error("unknown legacy namespace edge key '{}'", key);
    }
    const std::string_view parent = ns.substr(0, ns.size() - kInternalSuffix.size());
    std::string_view child = key.substr(kNamespaceRefPrefix.size());
    // Only the last segment of the child is kept: "a:b:ns:internal" with "NamespaceRef/a:b:c"
    // gives the parent "a:b" and the child "c".
    if (const std::size_t colon = child.rfind(':'); colon != std::string_view::npos) {
      child = child.substr(colon + 1);
    }
    return keys::ResourceKey::make(parent, {}, keys::kNamespaceRef, child);
  }
  return by_shape(original_ns, ns, key);  // rule D
}

std::string namespaced_key(std::string_view ns, std::string_view key) {
  return namespaced_resource_key(ns, key).canonical();
}

keys::ResourceKey convert_legacy_key(std::string_view ns, std::string_view key) {
  const keys::ResourceKey converted = namespaced_resource_key(ns, key);
  const std::string canonical = converted.canonical();
  keys::ResourceKey parsed = keys::ResourceKey::parse_canonical(canonical);
  // A slash in a name is written as %2F in the text and survives the trip; a slash in the
  // namespace is written as it is and can end up here.
  if (parsed != converted) {
    throw Error(
        "legacy key namespace='{}' key='{}' converts to '{}', which does not parse back to the "
        "same key",
        ns, key, canonical);
  }
  return parsed;
}

}  // namespace kovra::control::keys
