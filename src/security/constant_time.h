#pragma once

#include <string_view>

namespace kovra::security {

// Whether `a` and `b` hold the same bytes. For secrets (passwords, tokens, MACs): the time taken
// depends on the lengths only, never on where the first differing byte is. Texts of different
// lengths return at once, so the length itself is not hidden.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace kovra::security
