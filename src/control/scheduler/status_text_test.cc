#include "control/scheduler/status_text.h"

#include <gtest/gtest.h>

namespace kovra::control::scheduler {
namespace {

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
                        {418, "418 I'm a teapot"},
                        {421, "421 Misdirected Request"},
                        {444, "444 <unknown status code>"},
                        {499, "499 <unknown status code>"},
                        {503, "503 Service Unavailable"},
                        {399, "399 <unknown status code>"},
                        {599, "599 <unknown status code>"}};
  for (const Case& c : cases) EXPECT_EQ(status_text(c.code), c.text);
}

}  // namespace
}  // namespace kovra::control::scheduler
