#pragma once

// The requests and answer checks that the handler tests share (test executables only).

#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "gateway/grpc/call.h"
#include "gateway/handlers/resource_frame.h"

namespace kovra::gateway::handlers {

template <typename Message>
grpc::CallRequest<Message> request_of(Message message, grpc::Metadata metadata = {}) {
  grpc::CallRequest<Message> request;
  request.metadata = std::move(metadata);
  request.message = std::move(message);
  return request;
}

// The answer (unary or streaming) is the status `code` with `message`, no details, no metadata.
template <typename Outcome>
void expect_status(const Outcome& answer, grpc::Code code, std::string_view message) {
  ASSERT_FALSE(answer.ok()) << "the call succeeded";
  EXPECT_EQ(answer.status().code, code) << answer.status().message;
  EXPECT_EQ(answer.status().message, message);
  EXPECT_TRUE(answer.status().details.empty());
  EXPECT_TRUE(answer.status().metadata.empty());
}

// The response message of a successful answer (a copy: the answer is often a temporary).
template <typename T>
T expect_ok(const Answer<T>& answer) {
  if (!answer.ok()) {
    ADD_FAILURE() << "status " << static_cast<int>(answer.status().code) << ": "
                  << answer.status().message;
    return T();
  }
  EXPECT_TRUE(answer.value().metadata.empty());
  return answer.value().message;
}

}  // namespace kovra::gateway::handlers
