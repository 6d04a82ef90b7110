/*
 * Writes keys and listing prefixes as text and takes key text apart again. Kind/name pairs go
 * through append_pair, and head produces the part before the kind for keys and prefixes alike, so
 * the two stay in step. In the other direction, parse_canonical cuts the text into views and
 * leaves the last pair to parse_path, which decodes names through dec. A path is encoded when it
 * is built, while a key's own name stays raw until text is written.
 */
#include "control/keys/resource_key.h"

#include <ostream>

#include "util/error.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kovra::control::keys {
namespace {

constexpr std::string_view kPrefix = "@Namespace/";
constexpr std::string_view kPrefixWord = "@Namespace";

// Encoding the name keeps a "/" inside it from reading as a separator: ("Agent", "a/b") appends
// "Agent/a%2Fb".
void append_pair(std::string& out, std::string_view kind, std::string_view name) {
  out.append(kind);
  out.push_back('/');
  out.append(enc(name));
}

std::string build_path(const KindName* begin, const KindName* end) {
  std::string out;
  for (const KindName* parent = begin; parent != end; ++parent) {
    if (parent != begin) out.push_back('/');
    append_pair(out, parent->first, parent->second);
  }
  return out;
}

// "@Namespace/", ns, "/", then path and "/" when not empty, then "@/".
std::string head(std::string_view ns, std::string_view path) {
  std::string out;
  // The 4 covers the slash after the namespace, the slash after the path and "@/"; an empty path
  // leaves one byte over.
  out.reserve(kPrefix.size() + ns.size() + path.size() + 4);
  out.append(kPrefix);
  out.append(ns);
  out.push_back('/');
  if (!path.empty()) {
    out.append(path);
    out.push_back('/');
  }
  out.append("@/");
  return out;
}

}  // namespace

std::string enc(std::string_view name) { return util::percent_encode(name); }

std::string dec(std::string_view segment) {
  std::string out = util::percent_decode(segment);
  // Checked after decoding, since one character may be spread over several escapes, as in
  // "%C3%A9". The message quotes the segment still encoded.
  if (const auto error = util::find_utf8_error(out)) {
    throw Error("failed to decode key segment '{}': {}", segment,
                util::describe_utf8_error(*error));
  }
  return out;
}

std::string pair(std::string_view kind, std::string_view name) {
  std::string out;
  append_pair(out, kind, name);
  return out;
}

std::string path(std::initializer_list<KindName> parents) {
  return build_path(parents.begin(), parents.end());
}

std::string path(Parents parents) {
  return build_path(parents.data(), parents.data() + parents.size());
}

std::vector<ResourceSegment> parse_path(std::string_view text) {
  std::vector<ResourceSegment> segments;
  // The loop below yields one piece even for empty text, which would then be refused as an odd
  // count.
  if (text.empty()) return segments;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    // After a trailing slash start equals text.size(), and substr gives an empty last piece, so
    // "Agent/" has an empty name.
    if (slash == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  // Counted before any decoding, so an odd path is reported as such even when a name in it is also
  // undecodable.
  if (pieces.size() % 2 != 0) {
    throw Error("resource path must contain kind/name pairs: {}", text);
  }
  segments.reserve(pieces.size() / 2);
  for (std::size_t i = 0; i < pieces.size(); i += 2) {
    segments.push_back(ResourceSegment{std::string(pieces[i]), dec(pieces[i + 1])});
  }
  return segments;
}

ResourceKey ResourceKey::make(std::string_view ns, std::initializer_list<KindName> parents,
                              std::string_view kind, std::string_view name) {
  // The keys:: qualifier is needed because inside the class plain path means the data member.
  return ResourceKey{std::string(ns), keys::path(parents), std::string(kind), std::string(name)};
}

ResourceKey ResourceKey::make(std::string_view ns, Parents parents, std::string_view kind,
                              std::string_view name) {
  return ResourceKey{std::string(ns), keys::path(parents), std::string(kind), std::string(name)};
}

std::string ResourceKey::canonical() const {
  // The path goes in as it stands; encoding it again would turn "%2F" into "%252F".
  std::string out = head(ns, path);
  append_pair(out, kind, name);
  return out;
}

ResourceParent ResourceKey::as_parent() const {
  std::string parent_path;
  if (!path.empty()) {
    parent_path = path;
    parent_path.push_back('/');
  }
  append_pair(parent_path, kind, name);
  return ResourceParent{ns, std::move(parent_path)};
}

ResourceKey ResourceKey::parse_canonical(std::string_view text) {
  if (!text.starts_with(kPrefix)) {
    throw Error("key does not start with {}: {}", kPrefixWord, text);
  }
  const std::string_view rest = text.substr(kPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    throw Error("key is missing namespace separator: {}", text);
  }
  const std::string_view ns = rest.substr(0, slash);
  const std::string_view after = rest.substr(slash + 1);
  std::string_view path_text;
  std::string_view leaf;
  // Must be tried before the search for "/@/". In "@Namespace/default/@/@/x" the remaining text is
  // "@/@/x": here it gives an empty path and leaf "@/x", while the search would give path "@" and
  // leaf "x".
  if (after.starts_with("@/")) {
    leaf = after.substr(2);
  } else {
    // The first match ends the path. Names written by enc cannot match early, since their "@"
    // became "%40".
    const std::size_t separator = after.find("/@/");
    if (separator == std::string_view::npos) {
      throw Error("key is missing direct-child separator: {}", text);
    }
    path_text = after.substr(0, separator);
    leaf = after.substr(separator + 3);
  }
  std::vector<ResourceSegment> segments = parse_path(leaf);
  // Odd counts have already thrown, so this catches an empty leaf and leaves of two or more pairs,
  // and makes segments[0] valid below.
  if (segments.size() != 1) {
    throw Error("key leaf must contain exactly one kind/name segment: {}", text);
  }
  return ResourceKey{std::string(ns), std::string(path_text), std::move(segments[0].kind),
                     std::move(segments[0].name)};
}

std::ostream& operator<<(std::ostream& out, const ResourceKey& key) {
  return out << key.canonical();
}

std::string ResourceList::canonical_prefix() const {
  std::string out = head(ns, path);
  if (kind) {
    out.append(*kind);
    // The closing slash keeps a prefix for "Agent" from also matching "AgentTemplate" keys.
    out.push_back('/');
  }
  return out;
}

bool ResourceList::contains(const ResourceKey& key) const {
  // Paths are compared whole and in encoded form, so a grandchild's longer path does not match,
  // and "%2f" differs from "%2F".
  return key.ns == ns && key.path == path && (!kind || *kind == key.kind);
}

ResourceList direct_child_prefix(std::string_view ns, std::initializer_list<KindName> parents,
                                 std::optional<std::string_view> kind) {
  return direct_child_prefix(ns, Parents(parents.begin(), parents.size()), kind);
}

ResourceList direct_child_prefix(std::string_view ns, Parents parents,
                                 std::optional<std::string_view> kind) {
  ResourceList list{std::string(ns), path(parents), std::nullopt};
  // Set separately because std::string takes a string_view only through an explicit constructor,
  // so the optional would not convert implicitly.
  if (kind) list.kind.emplace(*kind);
  return list;
}

std::optional<std::string> direct_child_name(const ResourceList& list, const ResourceKey& key) {
  if (!list.contains(key)) return std::nullopt;
  return key.name;
}

ResourceKey agent(std::string_view ns, std::string_view name) {
  return ResourceKey::make(ns, {}, kAgent, name);
}

ResourceKey channel(std::string_view ns, std::string_view name) {
  return ResourceKey::make(ns, {}, kChannel, name);
}

ResourceKey channel_message(std::string_view ns, std::string_view channel,
                            std::string_view message_id) {
  return ResourceKey::make(ns, {{kChannel, channel}}, kChannelMessage, message_id);
}

ResourceKey session(std::string_view ns, std::string_view agent, std::string_view session_id) {
  return ResourceKey::make(ns, {{kAgent, agent}}, kSession, session_id);
}

ResourceKey session_message(std::string_view ns, std::string_view agent,
                            std::string_view session_id, std::string_view message_id) {
  return ResourceKey::make(ns, {{kAgent, agent}, {kSession, session_id}}, kSessionMessage,
                           message_id);
}

ResourceKey schedule(std::string_view ns, std::string_view name) {
  return ResourceKey::make(ns, {}, kSchedule, name);
}

ResourceKey mcp_server(std::string_view name) {
  return ResourceKey::make(kSys, {}, kMcpServer, name);
}

ResourceKey mcp_server_binding(std::string_view ns, std::string_view name) {
  return ResourceKey::make(ns, {}, kMcpServerBinding, name);
}

ResourceKey namespace_metadata(std::string_view full_name) {
  return ResourceKey::make(kSys, {}, kNamespace, full_name);
}

ResourceKey namespace_ref(std::optional<std::string_view> parent_ns, std::string_view child_name) {
  // Only an absent parent becomes kSys; a present but empty one stays the empty namespace.
  return ResourceKey::make(parent_ns.value_or(kSys), {}, kNamespaceRef, child_name);
}

ResourceParent session_parent(std::string_view ns, std::string_view agent,
                              std::string_view session_id) {
  return session(ns, agent, session_id).as_parent();
}

ResourceList schedule_prefix(std::string_view ns) { return direct_child_prefix(ns, {}, kSchedule); }

ResourceList session_message_prefix(std::string_view ns, std::string_view agent,
                                    std::string_view session_id) {
  return direct_child_prefix(ns, {{kAgent, agent}, {kSession, session_id}}, kSessionMessage);
}

}  // namespace kovra::control::keys

std::size_t std::hash<kovra::control::keys::ResourceKey>::operator()(
    const kovra::control::keys::ResourceKey& key) const noexcept {
  std::size_t seed = 0;
  const auto mix = [&seed](const std::string& text) {
    // Shifting the earlier seed in makes the result depend on field order; a bare XOR of the
    // hashes would cancel equal texts in two fields.
    seed ^= std::hash<std::string>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  mix(key.ns);
  mix(key.path);
  mix(key.kind);
  mix(key.name);
  return seed;
}
