#pragma once
// Field values of the logging facility as OTLP attribute values.
#include <cstddef>
#include <string_view>

#include "core/log/value.hpp"
#include "runtime/telemetry/proto/common.pb.h"

namespace tamzel::runtime::trace_context {

namespace otlp_common = opentelemetry::proto::common::v1;
using OtlpAttributes = google::protobuf::RepeatedPtrField<otlp_common::KeyValue>;

// Texts and debug forms become strings (invalid UTF-8 replaced, since the
// wire format only carries UTF-8); integers become int values, except
// unsigned ones beyond the int64 range, which keep their exact decimal text;
// floats become doubles, f32 values through their own shortest digits so
// 0.1f arrives as 0.1; booleans stay booleans.
void set_any_value(otlp_common::AnyValue& out, const log::Value& value);

// Sets `key`: a key already present gets the new value in place; a new key
// is appended while fewer than `limit` attributes exist. Returns false when
// the attribute had to be dropped for the limit.
bool upsert_attribute(OtlpAttributes& attributes, std::string_view key, const log::Value& value,
                      std::size_t limit);

}  // namespace tamzel::runtime::trace_context
