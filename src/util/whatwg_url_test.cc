// The WHATWG absolute-URL check over a table of texts, and the same table held against Node.js's
// URL class, which implements the standard, as the oracle.

#include "util/whatwg_url.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"

namespace kovra::util {
namespace {

struct Row {
  std::string text;
  bool accepted;
};

// Absolute http(s) URLs with a host, as the standard's parser reads them without a base.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Schemes.
      {"http://example.com", true},
      {"https://example.com/path?q=1#frag", true},
      {"HTTPS://EXAMPLE.com", true},
      {"hTtP://example.com", true},
      {"ftp://example.com", false},
      {"file:///etc/passwd", false},
      {"mailto:someone@example.com", false},
      {"javascript:alert(1)", false},
      {"http+x://example.com", false},
      {"ht tp://example.com", false},
      {"1http://example.com", false},
      {"https:", false},
      {"example.com", false},
      {"//example.com", false},
      {"/relative/path", false},
      {"", false},
      // What the parser strips and removes.
      {"  http://example.com  ", true},
      {"\x01http://example.com\x1f", true},
      {"\thttp://exa\nmple.com\r", true},
      // Slashes after a special scheme.
      {"http:example.com", true},
      {"http:/example.com", true},
      {"http:\\\\example.com", true},
      {"http:///example.com", true},
      {"http://\\/example.com", true},
      {"http://", false},
      {"http:///", false},
      {"http://?x", false},
      {"http://#x", false},
      {"http://a\\b", true},
      {"http://exa#mple.com", true},
      // Credentials.
      {"http://user:pass@host", true},
      {"http://@host", true},
      {"http://a@b@c/", true},
      {"http://user:pass@", false},
      {"http://user@/path", false},
      // Ports.
      {"http://host:80", true},
      {"http://host:", true},
      {"http://host:65535", true},
      {"http://host:0080", true},
      {"http://host:65536", false},
      {"http://host:99999999999999999999", false},
      {"http://host:8a", false},
      {"http://host:80:90", false},
      {"http://:80", false},
      {"http://a:b@c:d", false},
      // IPv6.
      {"http://[::1]:8080/", true},
      {"http://[::]", true},
      {"http://[1:2:3:4:5:6:7:8]", true},
      {"http://[::ffff:192.168.0.1]", true},
      {"http://[0:0:0:0:0:0:1.2.3.4]", true},
      {"http://[::1", false},
      {"http://[::1]x/", false},
      {"http://[]", false},
      {"http://[1:2:3:4:5:6:7:8:9]", false},
      {"http://[1:2:3:4:5:6:7]", false},
      {"http://[1::2::3]", false},
      {"http://[g::1]", false},
      {"http://[:1]", false},
      {"http://[1:]", false},
      {"http://[::ffff:192.168.0.256]", false},
      {"http://[::1.2.3]", false},
      {"http://[::01.2.3.4]", false},
      {"http://[0:0:0:0:0:0:0:1.2.3.4]", false},
      {"http://a[b]/", false},
      // IPv4 and hosts that end in a number.
      {"http://192.168.0.1", true},
      {"http://0x7f.1", true},
      {"http://017700000001", true},
      {"http://4294967295", true},
      {"http://1.2.3.4.", true},
      {"http://1.2.3.foo", true},
      {"http://256.0.0.1", false},
      {"http://4294967296", false},
      {"http://0x100000000", false},
      {"http://1.2.3.4.5", false},
      {"http://1.2.3.09", false},
      {"http://foo.09", false},
      {"http://foo.0x", false},
      {"http://1..2", false},
      // Domains.
      {"http://ex_ample.com", true},
      {"http://-a-.com", true},
      {"http://a..b", true},
      {"http://.", true},
      {"http://exa%41mple.com", true},
      {"http://m\xc3\xbcnchen.de", true},
      {"http://xn--mnchen-3ya.de", true},
      {"http://%C3%BC.de", true},
      {"http://\xe2\x80\x8b.com", true},  // ZERO WIDTH SPACE maps to nothing
      {"http://xn--a.com", false},
      {"http://\xc2\xad/", false},  // SOFT HYPHEN alone maps to the empty host
      {"http://%FF.de", false},
      {"http://exa mple.com", false},
      {"http://exa%20mple.com", false},
      {"http://a%b", false},
      {"http://a%2541", false},
      {"http://a<b", false},
      {"http://a^b", false},
      {"http://a|b", false},
      {"http://\x7f.com", false},
      {"http://a\x01z", false},
  };
  return table;
}

TEST(WhatwgUrl, AcceptsAbsoluteHttpUrlsWithAHost) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(nlohmann::json(row.text).dump());
    EXPECT_EQ(is_absolute_http_url(row.text), row.accepted);
  }
}

TEST(WhatwgUrl, NodeUrlClassAgreesWithTheTable) {
  const std::optional<std::string> node = testing::find_program("node");
  if (!node) {
    if (std::getenv("KOVRA_REQUIRE_JS_CLIENTS") != nullptr) FAIL() << "node is missing";
    GTEST_SKIP() << "node is missing";
  }
  nlohmann::json texts = nlohmann::json::array();
  for (const Row& row : rows()) texts.push_back(row.text);
  const std::filesystem::path script =
      std::filesystem::path(KOVRA_JS_DIR) / "whatwg_url_oracle.mjs";
  testing::ChildProcess oracle({.argv = {*node, script.string(), texts.dump()}});
  ASSERT_EQ(oracle.wait(std::chrono::seconds(60)), 0) << oracle.stderr_text();
  const nlohmann::json answers = nlohmann::json::parse(oracle.stdout_text());
  ASSERT_EQ(answers.size(), rows().size());
  for (std::size_t i = 0; i < rows().size(); ++i) {
    SCOPED_TRACE(nlohmann::json(rows()[i].text).dump());
    EXPECT_EQ(answers[i].get<bool>(), rows()[i].accepted);
  }
}

}  // namespace
}  // namespace kovra::util
