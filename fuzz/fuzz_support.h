#pragma once

// What the fuzz targets share: cutting an input into pieces the way a socket delivers them,
// and one runtime to run coroutines on. Each target includes this from its own translation unit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/runtime.h"

namespace kovra::fuzz {

// The input as bytes.
inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the first byte of `input` (0 when empty) as a selector and drops it.
inline std::uint8_t take_byte(std::string_view& input) {
  if (input.empty()) return 0;
  const auto byte = static_cast<std::uint8_t>(input.front());
  input.remove_prefix(1);
  return byte;
}

// `bytes` cut into pieces whose sizes follow from `seed`: seed 0 keeps it whole, any other seed
// cuts it at offsets of a simple generator, from single bytes up to a few hundred. The same
// seed and bytes always give the same pieces.
inline std::vector<std::string_view> pieces(std::string_view bytes, std::uint8_t seed) {
  std::vector<std::string_view> out;
  if (seed == 0) {
    out.push_back(bytes);
    return out;
  }
  std::uint32_t state = seed * 2654435761u;
  const std::size_t largest = seed < 64 ? 1 + seed % 8 : seed < 160 ? 17 : 300;
  while (!bytes.empty()) {
    state = state * 1103515245u + 12345u;
    const std::size_t size = std::min<std::size_t>(bytes.size(), 1 + (state >> 8) % largest);
    out.push_back(bytes.substr(0, size));
    bytes.remove_prefix(size);
  }
  return out;
}

// `input` up to the first `separator`, which is dropped with it; the whole input when there is
// none.
inline std::string_view take_until(std::string_view& input, std::string_view separator) {
  const std::size_t at = input.find(separator);
  const std::string_view head = input.substr(0, at);
  input.remove_prefix(at == std::string_view::npos ? input.size() : at + separator.size());
  return head;
}

// One runtime loop for the whole fuzzing process: targets run each input with block_on.
inline util::Runtime& runtime() {
  static util::Runtime* runtime = new util::Runtime({.threads = 1, .blocking_threads = 1});
  return *runtime;
}

}  // namespace kovra::fuzz
