#include "util/redaction.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::util {
namespace {

TEST(DisplayUrl, DropsUserInformationQueryAndFragment) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/wake", "http://127.0.0.1:8080/wake"},
      {"https://user:pass@host:8/a?k=v#f", "https://host:8/a"},
      {"https://token@host/hook", "https://host/hook"},
      {"https://host/hook?token=secret", "https://host/hook"},
      {"https://h:444/v1/x?key=secret", "https://h:444/v1/x"},
      {"https://a@b@host?x", "https://host"},
      {"https://u:p@host#frag?not-a-query", "https://host"},
      {"ftp://u:hunter2@example.com/?token=abc", "ftp://example.com/"},
      // An "@" in the path is not user information.
      {"https://host/a@b", "https://host/a@b"},
      // Texts that are no URL still lose what could be a query.
      {"not a url?key=1", "not a url"},
      {"", ""},
      {" https://u:p@host/x ", " https://host/x "},
  };
  for (const Case& c : cases) EXPECT_EQ(display_url(c.url), c.shown) << c.url;
}

TEST(ScrubUrlSecrets, RemovesEverySecretPartOfTheUrlFromTheText) {
  struct Case {
    const char* text;
    const char* url;
    const char* scrubbed;
  };
  const Case cases[] = {
      {"cannot reach https://alice:s3cret@host/hook?token=abc123 (token=abc123)",
       "https://alice:s3cret@host/hook?token=abc123#frag",
       "cannot reach https://***@host/hook?*** (***)"},
      // Percent-decoded forms too, since a peer may echo the decoded query.
      {"refused: key=a b, sent as key=a%20b", "https://host/x?key=a%20b",
       "refused: ***, sent as ***"},
      {"bad fragment sect1", "https://host/x#sect1", "bad fragment ***"},
      // Nothing to remove: the text stays as it is.
      {"connection refused", "http://127.0.0.1:1/x", "connection refused"},
      {"timed out #", "http://host/x?", "timed out #"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_url_secrets(c.text, c.url), c.scrubbed) << c.url;
}

struct AddressCase {
  std::string address;
  std::string shown;                 // display_address(address)
  std::vector<std::string> secrets;  // texts that scrub_address_secrets must hide from a message
};

const AddressCase kAddressCases[] = {
    // URL user information.
    {"postgresql://kovra:s3cret@db.example:5432/app",
     "postgresql://kovra:***@db.example:5432/app",
     {"s3cret"}},
    {"postgres://kovra@localhost/app", "postgres://kovra@localhost/app", {}},
    {"POSTGRESQL://u:pw0rd@h/db", "POSTGRESQL://u:***@h/db", {"pw0rd"}},
    {"postgresql://u:@h/db", "postgresql://u:***@h/db", {}},
    // Percent-encoded, and unencoded "@" and "/" that libpq would refuse.
    {"postgresql://kovra:p%40ss%2Fw0rd@host/db",
     "postgresql://kovra:***@host/db",
     {"p%40ss%2Fw0rd", "p@ss/w0rd"}},
    {"postgresql://u:p@ss/w@rd@host/db", "postgresql://u:***@host/db", {"p@ss/w@rd"}},
    {"postgresql://u:s3%zzcret@h/db", "postgresql://u:***@h/db", {"s3%zzcret"}},
    // Query parameters, with a percent-encoded key, and the key's passphrase.
    {"postgresql://host/db?user=u&password=hunter2&sslmode=disable",
     "postgresql://host/db?user=u&password=***&sslmode=disable",
     {"hunter2"}},
    {"postgresql:///db?host=/tmp&pass%77ord=hunt%65r2",
     "postgresql:///db?host=/tmp&pass%77ord=***",
     {"hunt%65r2", "hunter2"}},
    {"postgresql://u:one@h/db?password=two&sslpassword=three",
     "postgresql://u:***@h/db?password=***&sslpassword=***",
     {"one", "two", "three"}},
    // Key/value connection strings: plain, blanks around "=", quotes and escapes, an
    // unterminated quote, a stray word, upper-case keys.
    {"host=localhost password=hunter2 user=u", "host=localhost password=*** user=u", {"hunter2"}},
    {"host=h password = 'sec ret\\'s' dbname=d",
     "host=h password = *** dbname=d",
     {"'sec ret\\'s'", "sec ret's"}},
    {"password=a\\ b host=h", "password=*** host=h", {"a\\ b", "a b"}},
    {"host=h password='abc def", "host=h password=***", {"abc def"}},
    {"host=h junk password=pw1 user=u", "host=h junk password=*** user=u", {"pw1"}},
    {"PASSWORD=pw2", "PASSWORD=***", {"pw2"}},
    {"host=/tmp dbname=kovra", "host=/tmp dbname=kovra", {}},
    // A dbname that is itself an address (libpq expands it).
    {"dbname=postgresql://u:inner@h/db user=x", "dbname=postgresql://u:***@h/db user=x", {"inner"}},
    {"dbname='host=h password=inner2' user=x", "dbname=*** user=x", {"inner2"}},
    {"postgresql:///?dbname=host%3Dh%20password%3Dinner3", "postgresql:///?dbname=***", {"inner3"}},
    // Other schemes: SQLite addresses, and addresses handed to the wrong store.
    {"sqlite:///srv/data/kovra-control-plane.db", "sqlite:///srv/data/kovra-control-plane.db", {}},
    {"sqlite://user:secret@host/db?mode=rwc", "sqlite://user:***@host/db?mode=rwc", {"secret"}},
    {"sqlite://user@host/db", "sqlite://user@host/db", {}},
    {"sqlite://host/a@b:c", "sqlite://host/a@b:c", {}},
    {"sqlite:/srv/x.db?password=pw3", "sqlite:/srv/x.db?password=***", {"pw3"}},
    {"mysql://root:pw4@h/db", "mysql://root:***@h/db", {"pw4"}},
    {"/plain/path.db", "/plain/path.db", {}},
    // A word before the pairs that looks like a scheme; blanks inside a URL.
    {"localhost:5432 password=pw5", "localhost:5432 password=***", {"pw5"}},
    {"postgresql://u:pw6@h/db password=pw7",
     "postgresql://u:***@h/db password=***",
     {"pw6", "pw7"}},
};

TEST(DisplayAddress, ShowsAddressesWithoutTheirPasswords) {
  for (const AddressCase& c : kAddressCases) {
    SCOPED_TRACE(c.address);
    const std::string shown = display_address(c.address);
    EXPECT_EQ(shown, c.shown);
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    }
  }
}

TEST(ScrubAddressSecrets, HidesEveryFormOfAPasswordInMessages) {
  for (const AddressCase& c : kAddressCases) {
    SCOPED_TRACE(c.address);
    // libpq's refusals quote tokens or the whole address; a message may hold any of them.
    std::string message = "invalid URI: \"" + c.address + "\"";
    for (const std::string& secret : c.secrets) message += " token: \"" + secret + "\"";
    const std::string scrubbed = scrub_address_secrets(message, c.address);
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(scrubbed.find(secret), std::string::npos) << secret << " in " << scrubbed;
    }
  }
}

TEST(ScrubAddressSecrets, LeavesMessagesWithoutSecretsAlone) {
  const std::string message = "connection to server on socket \"/tmp/.s.PGSQL.5432\" failed";
  EXPECT_EQ(scrub_address_secrets(message, "postgresql://kovra@/db?host=/tmp"), message);
  EXPECT_EQ(scrub_address_secrets("password authentication failed for user \"u\"",
                                  "postgresql://u:zz9@h/db"),
            "password authentication failed for user \"u\"");
}

TEST(ScrubToken, HidesTheSecretOnlyWhereItStandsAsAWholeToken) {
  struct Case {
    const char* text;
    const char* secret;
    const char* scrubbed;
  };
  const Case cases[] = {
      // A short key inside words is no key there.
      {"Unknown field: stream_options", "e", "Unknown field: stream_options"},
      {"Unknown field: stream_options", "stream", "Unknown field: stream_options"},
      {"Unknown field: stream_options", "options", "Unknown field: stream_options"},
      {"error e", "e", "error ***"},
      // Keys echoed whole, between quotes, blanks, punctuation or at either end.
      {"Incorrect API key provided: sk-abc123.", "sk-abc123", "Incorrect API key provided: ***."},
      {R"({"error":"invalid key sk-abc123"})", "sk-abc123", R"({"error":"invalid key ***"})"},
      {"sk-abc123", "sk-abc123", "***"},
      {"Bearer sk-abc123, again sk-abc123", "sk-abc123", "Bearer ***, again ***"},
      {"key=sk-abc123&x=1", "sk-abc123", "key=***&x=1"},
      {"(sk-abc123)\nsk-abc123", "sk-abc123", "(***)\n***"},
      // A longer token that holds the key is another token.
      {"sk-abc1234 xsk-abc123 sk-abc123_2 sk-abc123-x", "sk-abc123",
       "sk-abc1234 xsk-abc123 sk-abc123_2 sk-abc123-x"},
      // Repeats without a separator are one longer token; a later whole one is still found.
      {"aaa aa", "aa", "aaa ***"},
      {"k:k", "k", "***:***"},
      {"anything", "", "anything"},
      {"", "sk-abc123", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scrub_token(c.text, c.secret), c.scrubbed) << c.text << " / " << c.secret;
  }
}

}  // namespace
}  // namespace kovra::util
