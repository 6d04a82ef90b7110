#include "security/jwt.h"

#include <mutex>

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace kovra::security::jwt {

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading the default provider pins it for the life of the process, so no later
    // configuration change can unload the HMAC implementation under a running verifier. A
    // failure leaves OpenSSL's built-in fallback in place, which serves as well.
    (void)OSSL_PROVIDER_load(nullptr, "default");
  });
}

}  // namespace kovra::security::jwt
