#pragma once
// Percent-decoding of URL pieces and of the values of key=value lists.
#include <optional>
#include <string>
#include <string_view>

namespace tamzel::text {

// `piece` with every "%" and the two hexadecimal digits (either case) after
// it replaced by the byte they encode; none when a "%" is not followed by
// two such digits. "+" stays "+". Callers add their own rules about what
// the decoded bytes may hold.
std::optional<std::string> percent_decode(std::string_view piece);

}  // namespace tamzel::text
