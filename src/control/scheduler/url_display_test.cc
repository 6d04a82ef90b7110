#include "control/scheduler/url_display.h"

#include <gtest/gtest.h>

#include "control/scheduler/status_text.h"

namespace kovra::control::scheduler {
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
      {"https://a@b@host?x", "https://host"},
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
  const std::string url = "https://alice:s3cret@host/hook?token=abc123#frag";
  EXPECT_EQ(scrub_url_secrets(
                "cannot reach https://alice:s3cret@host/hook?token=abc123 (token=abc123)", url),
            "cannot reach https://***@host/hook?*** (***)");
  // Nothing to remove: the text stays as it is.
  EXPECT_EQ(scrub_url_secrets("connection refused", "http://127.0.0.1:1/x"), "connection refused");
  EXPECT_EQ(scrub_url_secrets("timed out #", "http://host/x?"), "timed out #");
}

TEST(StatusText, StandardPhrasesAndUnknownCodes) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {{200, "200 OK"},
                        {203, "203 Non Authoritative Information"},
                        {403, "403 Forbidden"},
                        {404, "404 Not Found"},
                        {429, "429 Too Many Requests"},
                        {503, "503 Service Unavailable"},
                        {399, "399 <unknown status code>"},
                        {599, "599 <unknown status code>"}};
  for (const Case& c : cases) EXPECT_EQ(status_text(c.code), c.text);
}

}  // namespace
}  // namespace kovra::control::scheduler
