#include "control/kv/postgres/redaction.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::control::kv::postgres {
namespace {

struct RedactionCase {
  std::string address;
  std::string shown;                 // redact_database_url(address)
  std::vector<std::string> secrets;  // texts that redact_secrets must hide from a message
};

const RedactionCase kCases[] = {
    // URL userinfo.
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
};

TEST(RedactionTest, ShowsAddressesWithoutTheirSecrets) {
  for (const RedactionCase& c : kCases) {
    SCOPED_TRACE(c.address);
    const std::string shown = redact_database_url(c.address);
    EXPECT_EQ(shown, c.shown);
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    }
  }
}

TEST(RedactionTest, HidesEveryFormOfASecretInMessages) {
  for (const RedactionCase& c : kCases) {
    SCOPED_TRACE(c.address);
    // libpq's refusals quote tokens or the whole address; a message may hold any of them.
    std::string message = "invalid URI: \"" + c.address + "\"";
    for (const std::string& secret : c.secrets) message += " token: \"" + secret + "\"";
    const std::string redacted = redact_secrets(message, c.address);
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(redacted.find(secret), std::string::npos) << secret << " in " << redacted;
    }
  }
}

TEST(RedactionTest, LeavesMessagesWithoutSecretsAlone) {
  const std::string message = "connection to server on socket \"/tmp/.s.PGSQL.5432\" failed";
  EXPECT_EQ(redact_secrets(message, "postgresql://kovra@/db?host=/tmp"), message);
  EXPECT_EQ(
      redact_secrets("password authentication failed for user \"u\"", "postgresql://u:zz9@h/db"),
      "password authentication failed for user \"u\"");
}

}  // namespace
}  // namespace kovra::control::kv::postgres
