#pragma once

#include <string>
#include <string_view>

namespace parcelon {

// The text in double quotes with double quote, backslash and control characters escaped by a backslash, as the
// debug lines write record fields.
std::string debug_quote(std::string_view text);

}  // namespace parcelon
