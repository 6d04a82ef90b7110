#pragma once

// Keeping the secrets that addresses and keys carry out of every text the node shows: log lines,
// error texts, stored failure messages.
//
// Two kinds of address, which differ in what counts as secret:
// - A URL the node calls (a model API, a wake-up target, a token endpoint). Its user information
//   ("https://user:pass@host/"), its query ("?key=...") and its fragment may each carry a
//   credential under any name, so each is secret as a whole.
// - A store address: a URL of any scheme ("postgresql://user:secret@host/db", "sqlite://...")
//   or a PostgreSQL key/value connection string ("host=h password='sec ret'"). Only passwords are
//   secret, since the rest names the database an operator looks for: the password of the user
//   information, and the values of the keys "password" and "sslpassword" (the client key's
//   passphrase), in any ASCII letter case, in the query or the connection string, also inside a
//   dbname that is itself an address (libpq expands it).
//
// The reading here is deliberately more lenient than libpq's or a URL parser's: it also finds the
// secrets of an address they refuse, because their refusals quote parts of it.
// All functions are pure and safe from any thread.

#include <string>
#include <string_view>

namespace kovra::util {

// What stands in the place of a removed secret.
inline constexpr std::string_view kRedacted = "***";

// `url` without its user information, query and fragment: "https://u:p@h:8/a?k=v#f" gives
// "https://h:8/a". Works on any text, also one that does not parse as a URL; a text without
// "://" only loses its query and fragment. An "@" after the first "/" of the authority is part of
// the path, not user information.
std::string display_url(std::string_view url);

// `text` (an error message about a request to `url`) with the user information, the query and
// the fragment of `url` (each when not empty; as written and percent-decoded) replaced by
// kRedacted wherever they occur.
std::string scrub_url_secrets(std::string_view text, std::string_view url);

// `address` (a store address) with the value of every password replaced by kRedacted and
// everything else as written: "postgresql://u:pw@h/db?sslmode=require" gives
// "postgresql://u:***@h/db?sslmode=require". An address without passwords comes back unchanged.
// The user information of a URL ends at the last "@" before its query, so an unencoded "@" or "/"
// in a password stays hidden.
std::string display_address(std::string_view address);

// `text` (for example libpq's refusal of `address`) with every password of `address` replaced by
// kRedacted wherever it occurs, in each form it may take there: as written, and percent-decoded
// or unescaped.
std::string scrub_address_secrets(std::string_view text, std::string_view address);

// `text` (for example a service's error message) with every occurrence of `secret` (a key the
// node sent it) that stands as a whole token replaced by kRedacted: one whose neighbours, where
// it has any, are not ASCII letters, digits, "-" or "_". An occurrence inside a longer word is
// another word and stays, so that a short key ("e") leaves "field" alone. An empty secret
// changes nothing.
std::string scrub_token(std::string_view text, std::string_view secret);

}  // namespace kovra::util
