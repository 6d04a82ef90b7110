/*
 * Checks the conversion of old keys by tables of namespace, key and expected text. The accepted
 * shapes run through all three functions of the header, which must agree; the refused ones must
 * give the same message from namespaced_key and convert_legacy_key. The last two tests cover keys
 * that only convert_legacy_key refuses, by its own comparison or by the parser's error.
 */
#include "control/keys/legacy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"

namespace kovra::control::keys {
namespace {

struct Case {
  std::string ns;
  std::string key;
  std::string expected;  // canonical text, or the error message
};

TEST(NamespacedKey, ConvertsEveryShape) {
  // In the expected text, the part before "/@/" is the namespace and its path, the part after it
  // the kind and name. A name is escaped, so "team:dev" becomes "team%3Adev" and a slash becomes
  // "%2F", while a namespace such as "a:b" is written as it is. Empty names and namespaces are
  // accepted: "Agent/" leaves nothing after its slash, and ":ns:internal" has an empty parent,
  // which shows as two slashes in a row.
  const std::vector<Case> cases = {
      {"kovra-system:ns", "Namespace/team:dev", "@Namespace/Sys/@/Namespace/team%3Adev"},
      {"Sys:ns", "Namespace/team:dev", "@Namespace/Sys/@/Namespace/team%3Adev"},
      {"Sys:ns", "Namespace/", "@Namespace/Sys/@/Namespace/"},
      {"Sys:ns", "Namespace/a/b", "@Namespace/Sys/@/Namespace/a%2Fb"},
      {"kovra-system:ns:internal", "NamespaceRef/default", "@Namespace/Sys/@/NamespaceRef/default"},
      {"Sys:ns:internal", "NamespaceRef/team:dev", "@Namespace/Sys/@/NamespaceRef/team%3Adev"},
      {"team:ns:internal", "NamespaceRef/team:dev", "@Namespace/team/@/NamespaceRef/dev"},
      {"team:ns:internal", "NamespaceRef/dev", "@Namespace/team/@/NamespaceRef/dev"},
      {"a:b:ns:internal", "NamespaceRef/a:b:c", "@Namespace/a:b/@/NamespaceRef/c"},
      {":ns:internal", "NamespaceRef/x", "@Namespace//@/NamespaceRef/x"},
      {"default", "Agent/bot", "@Namespace/default/@/Agent/bot"},
      {"default", "Agent/", "@Namespace/default/@/Agent/"},
      {"default", "Schedule/nightly", "@Namespace/default/@/Schedule/nightly"},
      {"default", "McpServer/github", "@Namespace/Sys/@/MCPServer/github"},
      {"default", "AgentTemplate/t", "@Namespace/Sys/@/AgentTemplate/t"},
      {"default", "McpServerBinding/github", "@Namespace/default/@/MCPServerBinding/github"},
      {"default", "Knowledge/docs/guide.md", "@Namespace/default/@/Knowledge/docs%2Fguide.md"},
      {"default", "Knowledge/", "@Namespace/default/@/Knowledge/"},
      {"default", "KnowledgeResource/r/s", "@Namespace/default/@/KnowledgeResource/r%2Fs"},
      {"default", "Agent/bot/Session/s1", "@Namespace/default/Agent/bot/@/Session/s1"},
      {"default", "Agent/bot/Session/s1/Messages/m1",
       "@Namespace/default/Agent/bot/Session/s1/@/SessionMessage/m1"},
      {"default", "Agent/bot/Session/s1/Messages/m1/Steps/x",
       "@Namespace/default/Agent/bot/Session/s1/SessionMessage/m1/@/SessionStep/x"},
      {"default", "Agent/bot/Memory/notes/today",
       "@Namespace/default/Agent/bot/@/Memory/notes%2Ftoday"},
      {"default", "Agent/bot/Memory/", "@Namespace/default/Agent/bot/@/Memory/"},
      // 6 pieces without Messages in place: tried as memory.
      {"default", "Agent/bot/Memory/Session/s1/x",
       "@Namespace/default/Agent/bot/@/Memory/Session%2Fs1%2Fx"},
      {"default", "Agent/b t/Session/s:1", "@Namespace/default/Agent/b%20t/@/Session/s%3A1"},
      {"team:dev", "Agent/a", "@Namespace/team:dev/@/Agent/a"},
      {"", "Agent/a", "@Namespace//@/Agent/a"},
      // "ns:internal" is 11 characters: not rule C.
      {"ns:internal", "Agent/a", "@Namespace/ns:internal/@/Agent/a"},
  };
  for (const Case& c : cases) {
    // Inside the loop, so that a row that throws is reported with its input and the rows after it
    // still run.
    try {
      EXPECT_EQ(namespaced_key(c.ns, c.key), c.expected) << c.ns << " " << c.key;
      EXPECT_EQ(convert_legacy_key(c.ns, c.key).canonical(), c.expected);
      // Comparing the keys themselves, and not only their texts, shows that parsing gave back the
      // same key that the conversion built.
      EXPECT_EQ(convert_legacy_key(c.ns, c.key), namespaced_resource_key(c.ns, c.key));
    } catch (const Error& error) {
      ADD_FAILURE() << c.ns << " " << c.key << ": " << error.message();
    }
  }
}

TEST(NamespacedKey, RefusesUnknownShapes) {
  // Many rows miss an accepted shape by little. "Namespace" lacks the slash that belongs to the
  // prefix, "Agent/a/Memory" has three pieces where memory needs at least four, and "Messages" and
  // "Steps" must be spelled exactly. The namespace "sys:ns" is not the reserved "Sys:ns", so its
  // key is judged by shape and refused with the message of rule D.
  const std::vector<Case> cases = {
      {"Sys:ns", "Agent/x", "unknown legacy namespace metadata key 'Agent/x'"},
      {"kovra-system:ns", "Namespace", "unknown legacy namespace metadata key 'Namespace'"},
      {"Sys:ns:internal", "Agent/x", "unknown legacy root namespace edge key 'Agent/x'"},
      {"kovra-system:ns:internal", "NamespaceRef",
       "unknown legacy root namespace edge key 'NamespaceRef'"},
      {"team:ns:internal", "Agent/x", "unknown legacy namespace edge key 'Agent/x'"},
      {"default", "Agent/bot/Sessions/s1",
       "unknown legacy key shape namespace='default' key='Agent/bot/Sessions/s1'"},
      {"default", "agent/x", "unknown legacy key shape namespace='default' key='agent/x'"},
      {"default", "Channel/c", "unknown legacy key shape namespace='default' key='Channel/c'"},
      {"default", "Agent", "unknown legacy key shape namespace='default' key='Agent'"},
      {"default", "", "unknown legacy key shape namespace='default' key=''"},
      {"default", "Agent/a/b", "unknown legacy key shape namespace='default' key='Agent/a/b'"},
      {"default", "Agent/a/Memory",
       "unknown legacy key shape namespace='default' key='Agent/a/Memory'"},
      {"default", "Knowledge", "unknown legacy key shape namespace='default' key='Knowledge'"},
      {"default", "KnowledgeResource",
       "unknown legacy key shape namespace='default' key='KnowledgeResource'"},
      {"default", "Agent/a/x", "unknown legacy key shape namespace='default' key='Agent/a/x'"},
      {"default", "Schedule/a/b",
       "unknown legacy key shape namespace='default' key='Schedule/a/b'"},
      {"default", "Agent/a/Session/s/Message/m",
       "unknown legacy key shape namespace='default' key='Agent/a/Session/s/Message/m'"},
      {"default", "Agent/a/Session/s/Messages/m/Step/x",
       "unknown legacy key shape namespace='default' key='Agent/a/Session/s/Messages/m/Step/x'"},
      {"sys:ns", "Namespace/a", "unknown legacy key shape namespace='sys:ns' key='Namespace/a'"},
  };
  for (const Case& c : cases) {
    try {
      namespaced_key(c.ns, c.key);
      ADD_FAILURE() << "no error for " << c.ns << " " << c.key;
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), c.expected);
      // The error comes straight from the conversion, with no earlier error wrapped in it.
      EXPECT_TRUE(error.causes().empty());
    }
    try {
      // The conversion fails before there is a text to parse, so the checked function must pass on
      // the very same message.
      convert_legacy_key(c.ns, c.key);
      ADD_FAILURE() << "no error for " << c.ns << " " << c.key;
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), c.expected);
    }
  }
}

// The mend: a converted key whose canonical text parses to another key fails the conversion
// instead of landing under that other key.
TEST(ConvertLegacyKey, RefusesAKeyThatDoesNotParseBackToItself) {
  // What matters is the namespace left after the rules are applied: in the second row that is the
  // parent "team/a", once ":ns:internal" is cut off.
  const std::vector<Case> cases = {
      // A "/" in the namespace turns part of it into a path.
      {"a/b", "Agent/x",
       "legacy key namespace='a/b' key='Agent/x' converts to '@Namespace/a/b/@/Agent/x', which "
       "does not parse back to the same key"},
      {"team/a:ns:internal", "NamespaceRef/x",
       "legacy key namespace='team/a:ns:internal' key='NamespaceRef/x' converts to "
       "'@Namespace/team/a/@/NamespaceRef/x', which does not parse back to the same key"},
      {"a/", "Agent/x",
       "legacy key namespace='a/' key='Agent/x' converts to '@Namespace/a//@/Agent/x', which does "
       "not parse back to the same key"},
  };
  for (const Case& c : cases) {
    // The plain conversion gives the text; only the checked one refuses it.
    EXPECT_NO_THROW(namespaced_key(c.ns, c.key));
    try {
      convert_legacy_key(c.ns, c.key);
      ADD_FAILURE() << "no error for " << c.ns;
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), c.expected);
      // Parsing succeeded here and gave another key, so the comparison raises the error and there
      // is no earlier one to carry as a cause.
      EXPECT_TRUE(error.causes().empty());
    }
  }
}

TEST(ConvertLegacyKey, PassesTheParserErrorOnUnchanged) {
  // A namespace ending in "/@" makes the text "@Namespace/x/@/@/Agent/a" parse a leaf of three
  // pieces... which the parser refuses with its own message.
  try {
    // The conversion itself succeeds, and parse_canonical throws before the keys can be compared.
    // The first "/@/" ends the namespace "x", which leaves "@/Agent/a", the odd number of pieces
    // quoted in the message.
    convert_legacy_key("x/@", "Agent/a");
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    // Full equality, so nothing about the old row may be put around the parser's message.
    EXPECT_EQ(error.message(), "resource path must contain kind/name pairs: @/Agent/a");
  }
}

}  // namespace
}  // namespace kovra::control::keys
