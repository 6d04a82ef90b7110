/*
 * Checks split_host_port against a table of addresses, each with its expected parts or nullopt,
 * including empty hosts and ports and misplaced brackets.
 */
#include "util/socket_address.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace kovra::util {
namespace {

TEST(SplitHostPort, SplitsAtTheLastColonOrAtTheBrackets) {
  struct Case {
    std::string_view address;
    std::optional<HostPort> parts;  // nullopt: refused
  };
  const Case cases[] = {
      {"127.0.0.1:8080", HostPort{"127.0.0.1", "8080", false}},
      {"localhost:", HostPort{"localhost", "", false}},
      {":80", HostPort{"", "80", false}},
      {"::1:80", HostPort{"::1", "80", false}},
      {"[::1]:50051", HostPort{"::1", "50051", true}},
      {"[]:1", HostPort{"", "1", true}},
      {"[::1]:x", HostPort{"::1", "x", true}},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:", HostPort{"::1", "", true}},
      {"[::1]80", std::nullopt},
      {"[::1:80", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the address to each failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.address);
    const std::optional<HostPort> parts = split_host_port(c.address);
    // Fatal, because the lines below dereference both optionals; a mismatch ends the whole test,
    // not just this case.
    ASSERT_EQ(parts.has_value(), c.parts.has_value());
    // Both are nullopt here, so a refused address has nothing more to compare.
    if (!parts) continue;
    EXPECT_EQ(parts->host, c.parts->host);
    EXPECT_EQ(parts->port, c.parts->port);
    EXPECT_EQ(parts->bracketed, c.parts->bracketed);
  }
}

}  // namespace
}  // namespace kovra::util
