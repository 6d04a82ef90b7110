#pragma once

// Keeping database passwords out of every text the node shows.
//
// A PostgreSQL address may carry passwords in several places: the userinfo of a URL
// ("postgresql://user:secret@host/db"), a URL query parameter ("?password=secret", also with a
// percent-encoded key), a key/value connection string ("host=h password='sec ret'"), and a
// dbname that is itself a connection string or URL (libpq expands it). The keys "password" and
// "sslpassword" (the client key's passphrase) count as secret, in any ASCII letter case.
//
// The parsing here is deliberately more lenient than libpq's: it also finds the secrets of an
// address that libpq refuses, because libpq's refusal messages quote parts of the address.
// All functions are pure and safe from any thread.

#include <string>
#include <string_view>

namespace kovra::control::kv::postgres {

// What stands in the place of a removed secret.
inline constexpr std::string_view kRedacted = "***";

// `address` (a postgres:// or postgresql:// URL, or a key/value connection string) in a form
// that may be shown: the value of every secret replaced by kRedacted, everything else as
// written. An address without secrets comes back unchanged.
std::string redact_database_url(std::string_view address);

// `text` (for example a libpq error message about `address`) with every occurrence of every
// secret of `address` replaced by kRedacted, in each form it may take there: as written, and
// percent-decoded or unescaped.
std::string redact_secrets(std::string_view text, std::string_view address);

}  // namespace kovra::control::kv::postgres
