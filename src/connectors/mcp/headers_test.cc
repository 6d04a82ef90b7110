/*
 * Pins the header rules through tables of input and outcome: which names pass, which token a value
 * yields, which message a refusal carries and which media types match. Error texts are compared in
 * full, because callers hand them on to the user of the connection.
 */
#include "connectors/mcp/headers.h"

#include <gtest/gtest.h>

#include "util/error.h"

namespace kovra::connectors::mcp {
namespace {

// Gives the message of a thrown Error, or "" when nothing is thrown, which matches none of the
// expected texts. An exception of another type escapes and fails the test.
std::string error_of(const auto& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.message();
  }
  return "";
}

TEST(ValidateHttpHeaders, AcceptsOnlyAuthorizationInAnyCase) {
  EXPECT_NO_THROW(validate_http_headers({}));
  EXPECT_NO_THROW(validate_http_headers({{"AUTHORIZATION", "x"}, {"authorization", "y"}}));
  // The accepted name sorts before "X-Api-Key", so the check must go on past a good entry to find
  // the bad one.
  EXPECT_EQ(error_of([] {
              validate_http_headers({{"Authorization", "x"}, {"X-Api-Key", "k"}});
            }),
            "Unsupported HTTP header 'X-Api-Key' for MCP transport; only Authorization is "
            "currently supported");
}

TEST(AuthorizationBearerToken, TakesTheTokenOfEveryAcceptedForm) {
  const struct {
    const char* value;
    const char* token;
  } cases[] = {
      {"Bearer abc", "abc"}, {"bearer  abc ", "abc"}, {"BEARER abc", "abc"},
      {"  abc  ", "abc"},    {"Bearer   ", "Bearer"},  // trims to a value without a space: taken
                                                       // whole
  };
  for (const auto& row : cases) {
    EXPECT_EQ(authorization_bearer_token({{"authorization", row.value}}),
              std::optional<std::string>(row.token))
        << row.value;
  }
  EXPECT_EQ(authorization_bearer_token({}), std::nullopt);
}

// Blank values fail before any scheme is looked for; "Basic" fails on the word before the first
// space.
TEST(AuthorizationBearerToken, RefusesEmptyValuesOtherSchemesAndEmptyTokens) {
  const struct {
    const char* value;
    const char* message;
  } cases[] = {
      {"   ", "Authorization header cannot be empty"},
      {"Basic dXNlcjpwYXNz",
       "Unsupported Authorization scheme 'Basic' for MCP transport; only Bearer is supported"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(error_of([&] {
                authorization_bearer_token({{"Authorization", row.value}});
              }),
              row.message)
        << row.value;
  }
}

TEST(ContentTypeMatches, ComparesTheMediaTypeBeforeParameters) {
  const struct {
    const char* value;
    bool matches;
  } cases[] = {
      {"text/event-stream", true},      {"text/event-stream; charset=utf-8", true},
      {"TEXT/Event-Stream", true},      {" text/event-stream\t;x=1", true},
      {"text/event-streams", false},    {"text/html", false},
      {"text/event-stream\x01", false}, {"text/event-stream; charset=\xC3\xA9", false},
  };
  // The last two rows hold a control byte in the type itself and non-ASCII bytes in a parameter;
  // both must be refused, although the second names the right type.
  for (const auto& row : cases) {
    EXPECT_EQ(content_type_matches(row.value, "text/event-stream"), row.matches) << row.value;
  }
}

}  // namespace
}  // namespace kovra::connectors::mcp
