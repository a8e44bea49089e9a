#pragma once
// Standard base64 (A-Z, a-z, 0-9, "+", "/") without "=" padding: the form of
// the task-ready notification payload.
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace tamzel::postgres::wakeup {

std::string base64_encode_unpadded(std::string_view bytes);

// Strict: a character outside the alphabet, any "=", a final group of a
// single character, or a final character whose unused low bits are not zero
// is refused with a description of the fault and its offset.
Result<std::string, std::string> base64_decode_unpadded(std::string_view text);

}  // namespace tamzel::postgres::wakeup
