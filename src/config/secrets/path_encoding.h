#pragma once

// Placing configuration texts into the path of a REST URL without letting them change its
// shape: a "?", "#", "%" or ".." in a secret's name stays part of that name.

#include <string>
#include <string_view>

namespace kovra::config::secrets {

// `segment` with every byte outside RFC 3986's unreserved characters percent-encoded, and the
// dot segments "." and ".." encoded whole, so that no server folds them away.
std::string encode_path_segment(std::string_view segment);

// Each "/"-separated segment of `path` encoded by encode_path_segment; the "/" kept.
std::string encode_path(std::string_view path);

}  // namespace kovra::config::secrets
