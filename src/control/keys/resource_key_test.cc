/*
 * Pins the exact texts, error messages, order and hashing of resource keys. Most tests walk a
 * table of literal inputs and expected results, so a change of format shows up as a failing row.
 * Failure cases run through error_of, which turns a thrown Error into its message for comparison.
 * The round-trip test complements the tables by combining awkward names and namespaces and
 * requiring each key to survive being written and parsed.
 */
#include "control/keys/resource_key.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/error.h"

namespace kovra::control::keys {
namespace {

// The message of the kovra::Error that `f` throws; fails the test when it throws none.
template <typename F>
std::string error_of(F&& f) {
  // Only kovra::Error is caught; an exception of another type leaves this function and makes
  // GoogleTest fail the test.
  try {
    f();
  } catch (const Error& error) {
    // A non-fatal check, so the message is still returned and compared when causes are present.
    EXPECT_TRUE(error.causes().empty()) << "unexpected context chain";
    return error.message();
  }
  ADD_FAILURE() << "no error thrown";
  // Reached only after the failure above is recorded; the empty text lets the caller's comparison
  // finish.
  return {};
}

TEST(ResourceKeyEncoding, KeepsUnreservedAndEncodesEveryOtherByte) {
  struct Case {
    std::string name;
    std::string encoded;
  };
  // Both directions use these rows. The name with a zero byte is built with an explicit length of
  // 3, because construction from the bare literal would stop after "a".
  const std::vector<Case> cases = {
      {"", ""},
      {"support-bot", "support-bot"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"/", "%2F"},
      {" ", "%20"},
      {":", "%3A"},
      {"%", "%25"},
      {"@", "%40"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"docs/read me.md", "docs%2Fread%20me.md"},
      {"team:dev", "team%3Adev"},
      {std::string("a\0b", 3), "a%00b"},
      {"\xFF", "%FF"},
      {"+*!'()", "%2B%2A%21%27%28%29"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enc(c.name), c.encoded) << c.name;
    // The lone byte FF can be encoded but is not valid UTF-8, so dec("%FF") throws; the next test
    // checks that error.
    if (c.name != "\xFF") {
      EXPECT_EQ(dec(c.encoded), c.name) << c.encoded;
    }
  }
}

TEST(ResourceKeyEncoding, DecodesLooselyAndChecksUtf8) {
  struct Case {
    std::string encoded;
    std::string name;
  };
  // Two rows show that decoding is a single pass from the left. In "%%41" the first "%" has no two
  // hex digits after it and stays, then "%41" gives "A". "%252F" gives "%2F", which is not decoded
  // a second time.
  const std::vector<Case> cases = {
      {"%41", "A"},       {"%4a", "J"}, {"%4A", "J"},   {"%zz", "%zz"}, {"%4", "%4"},
      {"%", "%"},         {"a%", "a%"}, {"%%41", "%A"}, {"%2f", "/"},   {"%C3%A9", "\xC3\xA9"},
      {"plain", "plain"}, {"", ""},     {"%g1", "%g1"}, {"%1g", "%1g"}, {"%252F", "%2F"},
  };
  for (const Case& c : cases) EXPECT_EQ(dec(c.encoded), c.name) << c.encoded;

  EXPECT_EQ(error_of([] { dec("%FF"); }),
            "failed to decode key segment '%FF': invalid utf-8 sequence of 1 bytes from index 0");
  // C3 opens a two-byte sequence that never ends, hence "incomplete" where FF is "invalid". The
  // index counts decoded bytes: "a", "b", then C3 at 2.
  EXPECT_EQ(error_of([] { dec("ab%C3"); }),
            "failed to decode key segment 'ab%C3': incomplete utf-8 byte sequence from index 2");
}

TEST(ResourceKey, BuildersGiveTheirShapes) {
  struct Case {
    ResourceKey key;
    ResourceKey expected;
    std::string canonical;
  };
  // The expected keys use the four-field constructor, which takes the path as it stands, so the
  // encoding done by make is compared with literal text. For "c/1" the parent must read
  // "Channel/c%2F1", while a leaf name stays raw in the key and is encoded only in the canonical
  // text.
  const std::vector<Case> cases = {
      {agent("default", "support-bot"),
       {"default", "", "Agent", "support-bot"},
       "@Namespace/default/@/Agent/support-bot"},
      {channel("ns", "c"), {"ns", "", "Channel", "c"}, "@Namespace/ns/@/Channel/c"},
      {channel_message("ns", "c/1", "m"),
       {"ns", "Channel/c%2F1", "ChannelMessage", "m"},
       "@Namespace/ns/Channel/c%2F1/@/ChannelMessage/m"},
      {session("ns", "bot", "s1"),
       {"ns", "Agent/bot", "Session", "s1"},
       "@Namespace/ns/Agent/bot/@/Session/s1"},
      {session_message("team:dev", "bot", "s1", "m1"),
       {"team:dev", "Agent/bot/Session/s1", "SessionMessage", "m1"},
       "@Namespace/team:dev/Agent/bot/Session/s1/@/SessionMessage/m1"},
      {schedule("ns", "nightly"),
       {"ns", "", "Schedule", "nightly"},
       "@Namespace/ns/@/Schedule/nightly"},
      {mcp_server("github"),
       {"Sys", "", "MCPServer", "github"},
       "@Namespace/Sys/@/MCPServer/github"},
      {mcp_server_binding("ns", "b"),
       {"ns", "", "MCPServerBinding", "b"},
       "@Namespace/ns/@/MCPServerBinding/b"},
      {namespace_metadata("team:dev"),
       {"Sys", "", "Namespace", "team:dev"},
       "@Namespace/Sys/@/Namespace/team%3Adev"},
      {namespace_ref(std::nullopt, "default"),
       {"Sys", "", "NamespaceRef", "default"},
       "@Namespace/Sys/@/NamespaceRef/default"},
      {namespace_ref("team", "dev"),
       {"team", "", "NamespaceRef", "dev"},
       "@Namespace/team/@/NamespaceRef/dev"},
      {ResourceKey::make("default", {}, "Knowledge", "docs/read me.md"),
       {"default", "", "Knowledge", "docs/read me.md"},
       "@Namespace/default/@/Knowledge/docs%2Fread%20me.md"},
      {ResourceKey::make("default", {{"Agent", "a/b"}}, "Session", "x"),
       {"default", "Agent/a%2Fb", "Session", "x"},
       "@Namespace/default/Agent/a%2Fb/@/Session/x"},
      {ResourceKey::make("default", {}, "Agent", ""),
       {"default", "", "Agent", ""},
       "@Namespace/default/@/Agent/"},
      {ResourceKey::make("", {}, "Agent", "x"), {"", "", "Agent", "x"}, "@Namespace//@/Agent/x"},
      {ResourceKey::make("default", {}, "Agent", "caf\xC3\xA9"),
       {"default", "", "Agent", "caf\xC3\xA9"},
       "@Namespace/default/@/Agent/caf%C3%A9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.key, c.expected) << c.canonical;
    EXPECT_EQ(c.key.canonical(), c.canonical);
    // Parsing the literal text back shows that each builder's key is also what the parser
    // produces, including the rows with an empty name or an empty namespace.
    EXPECT_EQ(ResourceKey::parse_canonical(c.canonical), c.key) << c.canonical;
  }
}

TEST(ResourceKey, MakeTakesParentsFromASpan) {
  // KindName holds views, which is fine here because they point at string literals. The vector
  // converts to the span overload of make.
  const std::vector<KindName> parents = {{"Agent", "bot"}, {"Session", "s 1"}};
  EXPECT_EQ(ResourceKey::make("ns", parents, "SessionMessage", "m"),
            session_message("ns", "bot", "s 1", "m"));
  EXPECT_EQ(path(parents), "Agent/bot/Session/s%201");
  // Empty braces select the initializer_list overload; the vector in the line above takes the span
  // one.
  EXPECT_EQ(path({}), "");
  EXPECT_EQ(pair("Agent", "a b"), "Agent/a%20b");
}

TEST(ResourceKey, AsParentAndPrefixes) {
  EXPECT_EQ(session("default", "bot", "s1").as_parent(),
            (ResourceParent{"default", "Agent/bot/Session/s1"}));
  EXPECT_EQ(agent("default", "bot").as_parent(), (ResourceParent{"default", "Agent/bot"}));
  // The slash in "b/t" has to be encoded, or the path would split into five pieces instead of four
  // and parse_path would refuse it. The extra parentheses around the expected value stop the macro
  // from splitting at the commas inside the braces.
  EXPECT_EQ(session_parent("default", "b/t", "s1"),
            (ResourceParent{"default", "Agent/b%2Ft/Session/s1"}));

  EXPECT_EQ(session_message_prefix("default", "bot", "s1").canonical_prefix(),
            "@Namespace/default/Agent/bot/Session/s1/@/SessionMessage/");
  EXPECT_EQ(schedule_prefix("default").canonical_prefix(), "@Namespace/default/@/Schedule/");
  // With no kind the prefix stops right after "@/", so it covers children of every kind.
  EXPECT_EQ(direct_child_prefix("default", {}, std::nullopt).canonical_prefix(),
            "@Namespace/default/@/");
  EXPECT_EQ(schedule_prefix("default"), (ResourceList{"default", "", std::string("Schedule")}));
  EXPECT_EQ(session_message_prefix("ns", "bot", "s1"),
            (ResourceList{"ns", "Agent/bot/Session/s1", std::string("SessionMessage")}));

  // Every member's canonical text begins with the list's prefix.
  const ResourceList list = session_message_prefix("default", "bot", "s1");
  // The name needs encoding here, so the text ends in "SessionMessage/m%2F1" and still begins with
  // the unencoded part of the prefix.
  EXPECT_TRUE(session_message("default", "bot", "s1", "m/1")
                  .canonical()
                  .starts_with(list.canonical_prefix()));
}

TEST(ResourceKey, DirectChildName) {
  const ResourceList agents = direct_child_prefix("default", {}, "Agent");
  EXPECT_EQ(direct_child_name(agents, agent("default", "x")), "x");
  // A grandchild: its path is "Agent/x" while the list's path is empty.
  EXPECT_EQ(direct_child_name(agents, session("default", "x", "s")), std::nullopt);
  EXPECT_EQ(direct_child_name(agents, channel("default", "x")), std::nullopt);
  // Namespaces are compared as whole texts, so sharing the start "default" is not enough.
  EXPECT_EQ(direct_child_name(agents, agent("default:sub", "x")), std::nullopt);
  const ResourceList any = direct_child_prefix("default", {}, std::nullopt);
  EXPECT_EQ(direct_child_name(any, channel("default", "c")), "c");
  EXPECT_EQ(direct_child_name(any, agent("default", "a")), "a");
  // An empty kind that is present differs from an absent one: it selects just keys whose kind is
  // empty, so the Agent key is refused and the hand-built key accepted.
  const ResourceList empty_kind = direct_child_prefix("default", {}, "");
  EXPECT_EQ(direct_child_name(empty_kind, agent("default", "a")), std::nullopt);
  EXPECT_EQ(direct_child_name(empty_kind, ResourceKey{"default", "", "", "a"}), "a");
}

TEST(ResourceKey, ParsesCanonicalText) {
  struct Case {
    std::string text;
    ResourceKey key;
  };
  // These texts go beyond what the builders write. The path "anything" is kept although it is no
  // kind/name pair, and "%41%4a" is decoded to "AJ" even though enc would never have escaped those
  // letters.
  const std::vector<Case> cases = {
      {"@Namespace/default/@/Agent/x", {"default", "", "Agent", "x"}},
      {"@Namespace//@/Agent/x", {"", "", "Agent", "x"}},
      {"@Namespace/default/@/Agent/", {"default", "", "Agent", ""}},
      {"@Namespace/default/@//x", {"default", "", "", "x"}},
      {"@Namespace/default/anything/@/Agent/x", {"default", "anything", "Agent", "x"}},
      {"@Namespace/default/Agent/a%2Fb/@/Session/x", {"default", "Agent/a%2Fb", "Session", "x"}},
      {"@Namespace/default/@/Agent/%zz", {"default", "", "Agent", "%zz"}},
      {"@Namespace/default/@/Agent/%41%4a", {"default", "", "Agent", "AJ"}},
      {"@Namespace/default/@/Agent/a%40b", {"default", "", "Agent", "a@b"}},
      // The "@" segment: the first "/@/" ends the path; a raw "@" inside a name is kept.
      {"@Namespace/default/@/Agent/a@b", {"default", "", "Agent", "a@b"}},
      {"@Namespace/default/@/@/x", {"default", "", "@", "x"}},
      {"@Namespace/ns/Agent/a/@/@/x", {"ns", "Agent/a", "@", "x"}},
      {"@Namespace/team:dev/@/Agent/x", {"team:dev", "", "Agent", "x"}},
  };
  for (const Case& c : cases) {
    // Catching here names the row that threw and lets the remaining rows run.
    try {
      EXPECT_EQ(ResourceKey::parse_canonical(c.text), c.key) << c.text;
    } catch (const Error& error) {
      ADD_FAILURE() << c.text << ": " << error.message();
    }
  }
}

TEST(ResourceKey, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Rows follow the parser's order of checks. In "Agent/x@/Session/y" the "@" is not a whole
  // segment, so no separator is found. In "Agent/@/@/Session/x" the first "/@/" already ends the
  // path at "Agent", leaving the three-piece leaf "@/Session/x"; that error quotes the leaf alone,
  // as it comes from parse_path.
  const std::vector<Case> cases = {
      {"Namespace/default/@/Agent/x",
       "key does not start with @Namespace: Namespace/default/@/Agent/x"},
      {"", "key does not start with @Namespace: "},
      {"@namespace/default/@/Agent/x",
       "key does not start with @Namespace: @namespace/default/@/Agent/x"},
      {"@Namespace", "key does not start with @Namespace: @Namespace"},
      {"@Namespace/default", "key is missing namespace separator: @Namespace/default"},
      {"@Namespace/", "key is missing namespace separator: @Namespace/"},
      {"@Namespace/default/Agent/x",
       "key is missing direct-child separator: @Namespace/default/Agent/x"},
      {"@Namespace/default/", "key is missing direct-child separator: @Namespace/default/"},
      {"@Namespace/default/@", "key is missing direct-child separator: @Namespace/default/@"},
      {"@Namespace/default/Agent/x@/Session/y",
       "key is missing direct-child separator: @Namespace/default/Agent/x@/Session/y"},
      {"@Namespace/default/@/Agent", "resource path must contain kind/name pairs: Agent"},
      {"@Namespace/default/@/Agent/x/y", "resource path must contain kind/name pairs: Agent/x/y"},
      {"@Namespace/ns/Agent/@/@/Session/x",
       "resource path must contain kind/name pairs: @/Session/x"},
      {"@Namespace/default/@/",
       "key leaf must contain exactly one kind/name segment: @Namespace/default/@/"},
      {"@Namespace/default/@/Agent/x/Session/y",
       "key leaf must contain exactly one kind/name segment: "
       "@Namespace/default/@/Agent/x/Session/y"},
      {"@Namespace/default/@/Agent/%FF",
       "failed to decode key segment '%FF': invalid utf-8 sequence of 1 bytes from index 0"},
      {"@Namespace/default/@/Agent/%C3%28",
       "failed to decode key segment '%C3%28': invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { ResourceKey::parse_canonical(c.text); }), c.message) << c.text;
  }
}

TEST(ResourceKey, ParsePath) {
  EXPECT_TRUE(parse_path("").empty());
  EXPECT_EQ(parse_path("Agent/a%2Fb/Session/s1"),
            (std::vector<ResourceSegment>{{"Agent", "a/b"}, {"Session", "s1"}}));
  EXPECT_EQ(parse_path("Agent/"), (std::vector<ResourceSegment>{{"Agent", ""}}));
  // One slash separates two empty pieces, which make a valid pair with empty kind and name.
  EXPECT_EQ(parse_path("/"), (std::vector<ResourceSegment>{{"", ""}}));
  // The kind keeps its "%20", since only names are decoded.
  EXPECT_EQ(parse_path("A%20/x"), (std::vector<ResourceSegment>{{"A%20", "x"}}));
  EXPECT_EQ(error_of([] { parse_path("Agent"); }),
            "resource path must contain kind/name pairs: Agent");
  EXPECT_EQ(error_of([] { parse_path("a/b/"); }),
            "resource path must contain kind/name pairs: a/b/");
  // Four pieces pass the count check, then names are decoded from the left, so "%FF" is reported
  // and "%FE" is never reached.
  EXPECT_EQ(error_of([] { parse_path("a/%FF/b/%FE"); }),
            "failed to decode key segment '%FF': invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(ResourceKey, RoundTripsEveryKeyWithoutSlashInNamespaceOrKind) {
  // Names that look like syntax are the point here: "/@/" must not end a path early, and "%41"
  // must be written as "%2541" or it would come back as "A".
  const std::vector<std::string> names = {"",    "x",  "a/b",   "@",           "%",    "%41", " ",
                                          "/@/", "@/", "a%2Fb", "caf\xC3\xA9", "~.-_", "\t\n"};
  // Namespaces are written without encoding, so "%20" and "@" must come back untouched; a "/" is
  // left out because it would end the namespace early.
  const std::vector<std::string> namespaces = {"", "default", "team:dev", "a b", "@", "%20"};
  for (const auto& ns : namespaces) {
    for (const auto& name : names) {
      for (const auto& parent : names) {
        // The three keys have zero, one and two parents. The last reuses name as a parent and
        // parent as the leaf, so each text is tried in both positions.
        const ResourceKey keys[] = {
            ResourceKey::make(ns, {}, "Agent", name),
            ResourceKey::make(ns, {{"Agent", parent}}, "Session", name),
            ResourceKey::make(ns, {{"Agent", parent}, {"Session", name}}, "SessionMessage", parent),
        };
        for (const ResourceKey& key : keys) {
          EXPECT_EQ(ResourceKey::parse_canonical(key.canonical()), key) << key.canonical();
        }
      }
    }
  }
}

TEST(ResourceKey, OrdersFieldByFieldOverBytes) {
  EXPECT_LT((ResourceKey{"a", "", "Agent", "z"}), (ResourceKey{"b", "", "Agent", "a"}));
  EXPECT_LT((ResourceKey{"a", "", "Agent", "z"}), (ResourceKey{"a", "", "Channel", "a"}));
  // "Agent" is a prefix of "AgentTemplate" and sorts first; the names, which would order the other
  // way, are not consulted.
  EXPECT_LT((ResourceKey{"a", "", "Agent", "z"}), (ResourceKey{"a", "", "AgentTemplate", "a"}));
  // The path decides before the kind, so an empty path comes first although "Zed" is greater than
  // "Agent".
  EXPECT_LT((ResourceKey{"a", "", "Zed", "z"}), (ResourceKey{"a", "Agent/x", "Agent", "a"}));
  EXPECT_LT((ResourceKey{"a", "", "Agent", "Z"}), (ResourceKey{"a", "", "Agent", "a"}));
  // Bytes compare unsigned: a non-ASCII name sorts after every ASCII one.
  EXPECT_LT((ResourceKey{"a", "", "Agent", "z"}), (ResourceKey{"a", "", "Agent", "\xC3\xA9"}));
  EXPECT_EQ((ResourceKey{"a", "", "Agent", "x"}), agent("a", "x"));
  EXPECT_NE((ResourceKey{"a", "", "Agent", "x"}), agent("a", "y"));

  std::vector<ResourceKey> keys = {agent("b", "a"), channel("a", "a"), agent("a", "z"),
                                   session("a", "x", "s")};
  std::sort(keys.begin(), keys.end());
  // Namespace "a" comes before "b" as a whole. Within it the two keys with an empty path precede
  // the session under "Agent/x", and among those two "Agent" precedes "Channel".
  EXPECT_EQ(keys, (std::vector<ResourceKey>{agent("a", "z"), channel("a", "a"),
                                            session("a", "x", "s"), agent("b", "a")}));
}

TEST(ResourceKey, HashesByValue) {
  std::hash<ResourceKey> hash;
  // Equal keys must hash alike however they were made, or lookups in unordered containers would
  // miss them.
  EXPECT_EQ(hash(agent("a", "x")), hash(ResourceKey{"a", "", "Agent", "x"}));
  // Different keys may share a hash in general; this checks that a change of name alone alters it
  // for this pair.
  EXPECT_NE(hash(agent("a", "x")), hash(agent("a", "y")));
}

}  // namespace
}  // namespace kovra::control::keys
