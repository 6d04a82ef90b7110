#pragma once

// How the scheduler shows the URLs it calls. A wake-up target or service URL may carry
// credentials in its user information ("https://user:pass@host/") or a token in its query
// ("?key=..."); neither may reach a log line or a stored error text.

#include <string>
#include <string_view>

namespace kovra::control::scheduler {

// What stands in the place of a removed secret.
inline constexpr std::string_view kRedactedText = "***";

// `url` without its user information, query and fragment: "https://u:p@h:8/a?k=v#f" gives
// "https://h:8/a". Works on any text, also one that does not parse as a URL; a text without
// "://" only loses its query and fragment.
std::string display_url(std::string_view url);

// `text` (an error message about a request to `url`) with the parts of `url` that may hold a
// secret (its user information, query and fragment, each when not empty) replaced by
// kRedactedText wherever they occur.
std::string scrub_url_secrets(std::string_view text, std::string_view url);

}  // namespace kovra::control::scheduler
