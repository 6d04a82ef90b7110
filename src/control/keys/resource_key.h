#pragma once

// Resource keys of the control-plane store.
//
// Every object that the node keeps in its key/value store is addressed by a `ResourceKey`: a
// namespace, the chain of parent objects it lives under (the path), its kind and its name. This
// header gives the key and listing types, their one text form (canonical key text, listing
// prefix) and its parser, the percent-encoding of names, the key builders and the system
// namespace.
//
// Nothing here touches the store. Building keys, texts and prefixes never fails and checks
// nothing (empty texts, a "/" in a namespace or kind, any characters in a name are accepted);
// only the parsers (`ResourceKey::parse_canonical`, `parse_path`, `dec`) fail, by throwing
// kovra::Error with one of the fixed messages documented on each, with no context chain.
//
// All functions are pure and may be called from any thread at once.

#include <compare>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::control::keys {

// The system namespace: namespace records, the edges of root namespaces, MCP servers and agent
// templates live in it.
inline constexpr std::string_view kSys = "Sys";

// The kind words of the stored records. Kinds are never encoded.
inline constexpr std::string_view kAgent = "Agent";
inline constexpr std::string_view kAgentTemplate = "AgentTemplate";
inline constexpr std::string_view kChannel = "Channel";
inline constexpr std::string_view kChannelMessage = "ChannelMessage";
inline constexpr std::string_view kChannelSubscription = "ChannelSubscription";
inline constexpr std::string_view kKnowledge = "Knowledge";
inline constexpr std::string_view kKnowledgeResource = "KnowledgeResource";
inline constexpr std::string_view kMcpServer = "MCPServer";
inline constexpr std::string_view kMcpServerBinding = "MCPServerBinding";
inline constexpr std::string_view kMemory = "Memory";  // produced by the legacy conversion only
inline constexpr std::string_view kNamespace = "Namespace";
inline constexpr std::string_view kNamespaceRef = "NamespaceRef";
inline constexpr std::string_view kSchedule = "Schedule";
inline constexpr std::string_view kSession = "Session";
inline constexpr std::string_view kSessionMessage = "SessionMessage";
inline constexpr std::string_view kSessionStep = "SessionStep";  // legacy conversion only

// One parent of a key as the caller names it: (kind, raw name). Parents are given outermost
// first, e.g. {{"Agent", agent}, {"Session", session_id}}.
using KindName = std::pair<std::string_view, std::string_view>;
using Parents = std::span<const KindName>;

// One kind/name pair parsed out of a path: the kind exactly as it stood, the name decoded.
struct ResourceSegment {
  std::string kind;
  std::string name;

  ResourceSegment() = default;
  ResourceSegment(std::string kind_, std::string name_)
      : kind(std::move(kind_)), name(std::move(name_)) {}

  friend bool operator==(const ResourceSegment&, const ResourceSegment&) = default;
};

// A key seen as the parent of other keys: the namespace and the path that its children carry.
struct ResourceParent {
  std::string ns;
  std::string path;

  ResourceParent() = default;
  ResourceParent(std::string ns_, std::string path_) : ns(std::move(ns_)), path(std::move(path_)) {}

  friend bool operator==(const ResourceParent&, const ResourceParent&) = default;
};

// The address of one stored object. A plain value: four owned UTF-8 texts, compared by value.
//
// - `ns`: the namespace's full name ("default", "team:dev") or "Sys"; never encoded.
// - `path`: the parent chain, outermost first, each parent as its `pair` text, joined by "/";
//   empty for a top-level object. Kept in this encoded form (it is the `parent_path` column).
// - `kind`: the kind word; never encoded.
// - `name`: the object's own name, raw (not encoded).
//
// The store keeps the four fields in four columns exactly as they stand, so a key rebuilt from a
// row equals the key that wrote it. `ResourceKey{ns, path, kind, name}` takes the path text as it
// stands; `make` builds the path from parent pairs.
struct ResourceKey {
  std::string ns;
  std::string path;
  std::string kind;
  std::string name;

  // `ResourceKey{ns, path, kind, name}`: the four fields as given (the path as it stands).
  ResourceKey() = default;
  ResourceKey(std::string ns_, std::string path_, std::string kind_, std::string name_)
      : ns(std::move(ns_)),
        path(std::move(path_)),
        kind(std::move(kind_)),
        name(std::move(name_)) {}

  // The key of `kind`/`name` under `parents` in `ns`: namespace, kind and name copied, path =
  // `keys::path(parents)`.
  static ResourceKey make(std::string_view ns, std::initializer_list<KindName> parents,
                          std::string_view kind, std::string_view name);
  static ResourceKey make(std::string_view ns, Parents parents, std::string_view kind,
                          std::string_view name);

  // The canonical key text: "@Namespace/", the namespace, "/", then the path and "/" when the
  // path is not empty, then "@/", the kind, "/", and the percent-encoded name:
  //   @Namespace/default/@/Agent/support-bot
  //   @Namespace/team:dev/Agent/bot/Session/s1/@/SessionMessage/m1
  // Logs, the session streaming hub and the legacy migration use this text.
  std::string canonical() const;

  // The parent that this key is to its children: same namespace; path = this key's own
  // `pair(kind, name)` when its path is empty, else its path, "/", and that pair.
  ResourceParent as_parent() const;

  // The inverse of `canonical`. Throws kovra::Error, with the whole input in the placeholder
  // unless said otherwise, in this order of checks:
  //   "key does not start with @Namespace: {}"          no "@Namespace/" prefix
  //   "key is missing namespace separator: {}"          no "/" after the namespace
  //   "key is missing direct-child separator: {}"       neither "@/" right after the namespace
  //                                                     nor "/@/" later
  //   the error of `parse_path` on the leaf, unchanged  ("resource path must contain kind/name
  //                                                     pairs: {leaf}", or a `dec` error)
  //   "key leaf must contain exactly one kind/name segment: {}"
  // The namespace may be empty; the path (text between the namespace's "/" and the first "/@/")
  // is taken over as it stands, neither decoded nor checked. For every key whose namespace and
  // kind hold no "/", parse_canonical(k.canonical()) == k.
  static ResourceKey parse_canonical(std::string_view text);

  // Equality of all four fields; the order compares ns, then path, then kind, then name, each
  // over the UTF-8 bytes (unsigned), a prefix first.
  friend bool operator==(const ResourceKey&, const ResourceKey&) = default;
  friend std::strong_ordering operator<=>(const ResourceKey&, const ResourceKey&) = default;
};

// Prints the canonical text (for test failure messages and debugging).
std::ostream& operator<<(std::ostream& out, const ResourceKey& key);

// The unit of listing: the direct children of the parent at (ns, path), of `kind` when it is
// present, of every kind when it is absent. A present but empty kind selects the empty kind.
// Grandchildren are never members.
struct ResourceList {
  std::string ns;
  std::string path;
  std::optional<std::string> kind;

  ResourceList() = default;
  ResourceList(std::string ns_, std::string path_, std::optional<std::string> kind_)
      : ns(std::move(ns_)), path(std::move(path_)), kind(std::move(kind_)) {}

  // The listing prefix: "@Namespace/", ns, "/", the path and "/" when not empty, "@/", then the
  // kind and "/" when present. Every member's canonical text begins with it.
  std::string canonical_prefix() const;

  // Whether `key` is a member: same ns, same path, and no kind or the same kind.
  bool contains(const ResourceKey& key) const;

  friend bool operator==(const ResourceList&, const ResourceList&) = default;
};

// --- Name encoding and paths ---

// Percent-encoding of one name: the bytes A-Z, a-z, 0-9, "-", ".", "_", "~" are kept; every other
// byte becomes "%" and two upper-case hex digits ("/" -> %2F, " " -> %20, ":" -> %3A,
// "%" -> %25, "@" -> %40, "é" -> %C3%A9).
std::string enc(std::string_view name);

// Decoding of one encoded name: each "%" followed by two hex digits (either case) becomes that
// byte; any other "%" stays as it is with what follows ("%zz" stays "%zz", a trailing "%4"
// stays "%4"). The result must be valid UTF-8, else throws kovra::Error
// "failed to decode key segment '{segment}': {utf-8 error description}".
std::string dec(std::string_view segment);

// kind, "/", enc(name).
std::string pair(std::string_view kind, std::string_view name);

// Each parent through `pair`, joined by "/"; empty for no parents.
std::string path(std::initializer_list<KindName> parents);
std::string path(Parents parents);

// Splits a path at every "/" (empty pieces kept) into kind/name pairs, decoding each name. The
// empty text gives no segments. An odd number of pieces throws kovra::Error
// "resource path must contain kind/name pairs: {text}"; the first `dec` error is thrown as is.
std::vector<ResourceSegment> parse_path(std::string_view text);

// --- Listings ---

// The ResourceList (ns, path(parents), kind).
ResourceList direct_child_prefix(std::string_view ns, std::initializer_list<KindName> parents,
                                 std::optional<std::string_view> kind);
ResourceList direct_child_prefix(std::string_view ns, Parents parents,
                                 std::optional<std::string_view> kind);

// A copy of key.name when `key` is a member of `list`, nothing otherwise.
std::optional<std::string> direct_child_name(const ResourceList& list, const ResourceKey& key);

// --- Builders (each is ResourceKey::make / direct_child_prefix of the arguments shown) ---

ResourceKey agent(std::string_view ns, std::string_view name);    // (ns, -, Agent, name)
ResourceKey channel(std::string_view ns, std::string_view name);  // (ns, -, Channel, name)
// (ns, [Channel/channel], ChannelMessage, message_id)
ResourceKey channel_message(std::string_view ns, std::string_view channel,
                            std::string_view message_id);
// (ns, [Agent/agent], Session, session_id)
ResourceKey session(std::string_view ns, std::string_view agent, std::string_view session_id);
// (ns, [Agent/agent, Session/session_id], SessionMessage, message_id)
ResourceKey session_message(std::string_view ns, std::string_view agent,
                            std::string_view session_id, std::string_view message_id);
ResourceKey schedule(std::string_view ns, std::string_view name);  // (ns, -, Schedule, name)
ResourceKey mcp_server(std::string_view name);                     // (Sys, -, MCPServer, name)
// (ns, -, MCPServerBinding, name)
ResourceKey mcp_server_binding(std::string_view ns, std::string_view name);
// (Sys, -, Namespace, full_name)
ResourceKey namespace_metadata(std::string_view full_name);
// (parent or Sys when absent, -, NamespaceRef, child_name)
ResourceKey namespace_ref(std::optional<std::string_view> parent_ns, std::string_view child_name);

// session(ns, agent, session_id).as_parent(): path "Agent/{agent}/Session/{session_id}" (encoded).
ResourceParent session_parent(std::string_view ns, std::string_view agent,
                              std::string_view session_id);
// (ns, "", "Schedule")
ResourceList schedule_prefix(std::string_view ns);
// (ns, path [Agent/agent, Session/session_id], "SessionMessage")
ResourceList session_message_prefix(std::string_view ns, std::string_view agent,
                                    std::string_view session_id);

}  // namespace kovra::control::keys

template <>
struct std::hash<kovra::control::keys::ResourceKey> {
  std::size_t operator()(const kovra::control::keys::ResourceKey& key) const noexcept;
};
