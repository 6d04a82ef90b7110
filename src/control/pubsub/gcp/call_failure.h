#pragma once

// For tests: the error a call ends with, caught on the runtime that ran it, so that the
// exception object never passes to the test's thread.

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "control/pubsub/gcp/service_client.h"
#include "util/error.h"

namespace kovra::control::pubsub::gcp::testing {

struct CallFailure {
  std::string message;
  int http_status = 0;  // a ServiceError's status; 0 for any other kovra::Error
};

// nullopt when `body` succeeds.
template <typename T>
boost::asio::awaitable<std::optional<CallFailure>> failure_of(boost::asio::awaitable<T> body) {
  try {
    co_await std::move(body);
  } catch (const ServiceError& error) {
    co_return CallFailure{error.message(), error.http_status()};
  } catch (const Error& error) {
    co_return CallFailure{error.message()};
  }
  co_return std::nullopt;
}

}  // namespace kovra::control::pubsub::gcp::testing
