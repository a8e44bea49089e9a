#pragma once
// The list form of OTEL_RESOURCE_ATTRIBUTES and OTEL_EXPORTER_OTLP_HEADERS:
// "key1=value1,key2=value2", values percent-encoded, blanks around keys and
// values ignored.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamzel::runtime::trace_context {

// The entries in order. A malformed entry (no "=", an empty key, a broken
// percent escape, or a decoded value that is not UTF-8) is skipped on its
// own: one typo does not cost the user every other setting.
std::vector<std::pair<std::string, std::string>> parse_key_value_list(std::string_view text);

}  // namespace tamzel::runtime::trace_context
