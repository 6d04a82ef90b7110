#pragma once

// Namespace ancestry.

#include <string>
#include <string_view>
#include <vector>

namespace kovra::control::keys {

// The namespace itself and each ancestor, nearest first: "team:dev:bots" gives team:dev:bots,
// team:dev, team. The argument is trimmed of Unicode white space at both ends first (inner
// characters untouched); a blank argument gives the empty list. Each step cuts at the last ":"
// and stops when there is none or the cut leaves nothing: ":a" gives ":a"; "a:" gives "a:", "a";
// "a::b" gives "a::b", "a:", "a". Never fails; invalid UTF-8 is trimmed of ASCII white space only.
std::vector<std::string> ancestry(std::string_view ns);

}  // namespace kovra::control::keys
