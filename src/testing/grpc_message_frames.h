#pragma once

// Raw gRPC message frames for tests that write request bodies byte by byte: any length and flag,
// well formed or not.

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra::testing {

// The five-byte prefix: the flag byte, then `length` as a big-endian 32-bit number.
inline std::string grpc_prefix(std::uint32_t length, unsigned char flag = 0) {
  std::string bytes(5, '\0');
  bytes[0] = static_cast<char>(flag);
  bytes[1] = static_cast<char>(length >> 24);
  bytes[2] = static_cast<char>(length >> 16);
  bytes[3] = static_cast<char>(length >> 8);
  bytes[4] = static_cast<char>(length);
  return bytes;
}

// An uncompressed frame carrying `message`.
inline std::string grpc_frame(std::string_view message) {
  return grpc_prefix(static_cast<std::uint32_t>(message.size())) + std::string(message);
}

}  // namespace kovra::testing
