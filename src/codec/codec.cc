#include "codec/codec.h"

#include <fmt/format.h>

namespace kovra::codec {
namespace {

std::string decode_error_text(const std::string& description,
                              const std::vector<DecodeError::PathEntry>& path) {
  std::string text = "failed to decode Protobuf message: ";
  for (const DecodeError::PathEntry& entry : path) {
    fmt::format_to(std::back_inserter(text), "{}.{}: ", entry.message, entry.field);
  }
  text += description;
  return text;
}

}  // namespace

DecodeError::DecodeError(std::string description, std::vector<PathEntry> path)
    : Error(decode_error_text(description, path)),
      description_(std::move(description)),
      path_(std::move(path)) {}

EncodeError::EncodeError(std::size_t required, std::size_t remaining)
    : Error(
          "failed to encode Protobuf message: insufficient buffer capacity (required: {}, "
          "remaining: {})",
          required, remaining),
      required_(required),
      remaining_(remaining) {}

}  // namespace kovra::codec
