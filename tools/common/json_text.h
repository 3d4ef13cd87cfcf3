// JSON string literals for every tool's --json output and messages.
#pragma once

#include <string>
#include <string_view>

namespace nemlo::common {

// A JSON string literal, quotes included: '"' and '\' escaped, control
// characters as \n, \t, \r, \b, \f or \u00XX, and always valid UTF-8: a
// byte that does not belong to a well-formed UTF-8 sequence (a path in
// another encoding, a cut-off character) becomes U+FFFD.
std::string json_string(std::string_view text);

}  // namespace nemlo::common
