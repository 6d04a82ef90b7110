/*
 * Checks how messages stack up in an Error and how error_report lays them out. Chains are built
 * innermost message first, through the constructor and then with_context, and read back as text.
 */
#include "util/error.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(Error, ContextBecomesTheMessageAndKeepsTheChain) {
  Error error("connection refused");
  error.with_context("Failed to open store").with_context("Start-up failed");

  EXPECT_STREQ(error.what(), "Start-up failed");
  EXPECT_EQ(error.message(), "Start-up failed");
  EXPECT_EQ(error.causes(),
            (std::vector<std::string_view>{"Failed to open store", "connection refused"}));
  EXPECT_EQ(error.chain_text(), "Start-up failed: Failed to open store: connection refused");
}

TEST(Error, FormatsItsMessage) {
  const Error error("Env var {} not set", "API_KEY");
  EXPECT_EQ(error.message(), "Env var API_KEY not set");
  EXPECT_TRUE(error.causes().empty());
}

TEST(Error, ContextOnATemporaryCanBeRethrown) {
  try {
    try {
      throw Error("inner");
    } catch (Error& e) {
      // std::move picks the && overload, so the new exception is moved from the caught one rather
      // than copied.
      throw std::move(e).with_context("outer");
    }
  } catch (const Error& e) {
    EXPECT_EQ(e.chain_text(), "outer: inner");
  }
}

TEST(ErrorReport, ShowsCausesAsTheProcessReportDoes) {
  struct Case {
    std::vector<std::string> chain;  // innermost first, as contexts are added
    std::string report;
  };
  const Case cases[] = {
      {{"No configuration file found"}, "No configuration file found"},
      {{"denied", "Failed to read secret"}, "Failed to read secret\n\nCaused by:\n    denied"},
      {{"eof", "bad frame", "subscribe failed"},
       "subscribe failed\n\nCaused by:\n    0: bad frame\n    1: eof"},
  };
  for (const auto& c : cases) {
    Error error(c.chain.front());
    // Starts at 1 because the constructor has taken chain[0]. The third case ends as subscribe
    // failed, bad frame, eof, so bad frame is cause 0 and eof cause 1; a lone cause gets no
    // number.
    for (std::size_t i = 1; i < c.chain.size(); ++i) error.with_context(c.chain[i]);
    EXPECT_EQ(error_report(error), c.report);
  }
}

TEST(ErrorReport, OtherExceptionsReportTheirText) {
  EXPECT_EQ(error_report(std::runtime_error("boom")), "boom");
}

}  // namespace
}  // namespace kovra
