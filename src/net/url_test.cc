#include "net/url.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/error.h"

namespace kovra::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(UrlTest, ParsesWhatARequestNeeds) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* target;
    bool ipv6;
    const char* authority;
  };
  const Case cases[] = {
      {"http://example.com", "http", "example.com", 80, "/", false, "example.com"},
      {"https://Example.COM/v1/chat?x=1#frag", "https", "example.com", 443, "/v1/chat?x=1", false,
       "example.com"},
      {"HTTPS://api.example.com:8443/a/b", "https", "api.example.com", 8443, "/a/b", false,
       "api.example.com:8443"},
      {"http://127.0.0.1:8080/path?", "http", "127.0.0.1", 8080, "/path?", false, "127.0.0.1:8080"},
      {"http://[::1]:9000/x", "http", "::1", 9000, "/x", true, "[::1]:9000"},
      {"https://[2001:DB8::1]/", "https", "2001:db8::1", 443, "/", true, "[2001:db8::1]"},
      {"http://169.254.169.254/computeMetadata/v1/", "http", "169.254.169.254", 80,
       "/computeMetadata/v1/", false, "169.254.169.254"},
      {"http://example.com:/x", "http", "example.com", 80, "/x", false, "example.com"},
      {"http://example.com:443/", "http", "example.com", 443, "/", false, "example.com:443"},
      {"https://h/p%20q?a=%2F", "https", "h", 443, "/p%20q?a=%2F", false, "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Url url = Url::parse(c.text);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
    EXPECT_EQ(url.ipv6, c.ipv6);
    EXPECT_EQ(url.authority(), c.authority);
  }
}

TEST(UrlTest, TellsAddressesFromNames) {
  EXPECT_TRUE(Url::parse("http://10.0.0.1/").host_is_ip());
  EXPECT_TRUE(Url::parse("http://[fe80::1]/").host_is_ip());
  EXPECT_FALSE(Url::parse("http://metadata.google.internal/").host_is_ip());
  EXPECT_FALSE(Url::parse("http://1.example/").host_is_ip());
}

TEST(UrlTest, RedactedFormDropsTheQuery) {
  EXPECT_EQ(Url::parse("https://h:444/v1/x?key=secret").redacted(), "https://h:444/v1/x");
  EXPECT_EQ(Url::parse("http://[::1]/").redacted(), "http://[::1]/");
}

TEST(UrlTest, RefusesWhatIsNotAnHttpUrl) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "not an absolute URL"},
      {"example.com/path", "not an absolute URL"},
      {"/relative", "not an absolute URL"},
      {"http://exa mple.com/", "not an absolute URL"},
      {" http://example.com/", "not an absolute URL"},
      {"http://[::1/", "not an absolute URL"},
      {"ftp://example.com/", "the scheme must be http or https"},
      {"unix:/tmp/socket", "the scheme must be http or https"},
      {"http:/example.com", "no host"},
      {"http:///path", "no host"},
      {"https://:443/", "no host"},
      {"http://exa$mple.com/", "not a valid name"},
      {"http://ex%41mple.com/", "not a valid name"},
      {"http://1.2.3/", "not a valid IPv4 address"},
      {"http://999.1.1.1/", "not a valid IPv4 address"},
      {"http://example.com:0/", "the port is out of range"},
      {"http://example.com:65536/", "the port is out of range"},
      {"http://example.com:99999999999999999999/", "the port is out of range"},
      {"http://[v1.x]/", "no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Url::parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_THAT(error.message(), HasSubstr("invalid URL"));
      EXPECT_THAT(error.message(), HasSubstr(c.reason));
    }
  }
}

TEST(UrlTest, RefusesCredentialsWithoutRepeatingThem) {
  for (const char* text :
       {"https://user:hunter2@example.com/x?token=abc", "http://hunter2@example.com/",
        "ftp://u:hunter2@example.com/?token=abc"}) {
    SCOPED_TRACE(text);
    try {
      Url::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_THAT(error.message(), Not(HasSubstr("hunter2")));
      EXPECT_THAT(error.message(), Not(HasSubstr("token=abc")));
    }
  }
}

}  // namespace
}  // namespace kovra::net
