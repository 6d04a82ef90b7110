// libFuzzer target for the configuration documents: the loader (config::load_config_file) reads
// the input as a file of the format the first byte picks (YAML, JSON or TOML) and converts it
// into the model. A document it refuses gives kovra::Error; any other exception is a fault.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "config/loader.h"
#include "fuzz/fuzz_support.h"
#include "util/error.h"

namespace {

// A folder of this process's own for the file the loader reads.
const std::string& folder() {
  static const std::string path = [] {
    std::string pattern = "/tmp/kovra-config-fuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kNames[] = {"kovra.yaml", "kovra.json", "kovra.toml"};
  std::string_view input = kovra::fuzz::bytes_of(data, size);
  const std::string path = folder() + "/" + kNames[kovra::fuzz::take_byte(input) % 3];
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(input.data(), static_cast<std::streamsize>(input.size()));
  try {
    (void)kovra::config::load_config_file("", path);
  } catch (const kovra::Error&) {
  }
  return 0;
}
