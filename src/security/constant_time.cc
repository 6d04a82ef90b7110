/*
 * Compares two byte strings, settling unequal lengths and empty input before the constant-time
 * step.
 */
#include "security/constant_time.h"

#include <openssl/crypto.h>

namespace kovra::security {

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // An empty view may have a null data(), which this keeps from CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kovra::security
