#pragma once

#include <string>
#include <string_view>

namespace tarq {

// The SHA-1 digest of the bytes of text, as 40 lowercase hexadecimal digits.
std::string sha1_hex(std::string_view text);

}  // namespace tarq
