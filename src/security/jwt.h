#pragma once

namespace kovra::security::jwt {

// Makes the cryptography that signs and verifies tokens (HMAC-SHA256 from OpenSSL's default
// provider) ready for use. Runs its work at most once per process; later and concurrent calls
// return at once. Never fails: a provider that is already loaded is fine.
void install_crypto_provider();

}  // namespace kovra::security::jwt
