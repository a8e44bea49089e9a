#pragma once
// The schema versions, in order of application. Each text is executed as
// one multi-statement script and recorded with the SHA-384 of its bytes:
// once a version has been applied to a database its text must never change,
// not even a comment or a blank, or every later start against that database
// refuses to run. Schema changes go into a new version.
#include <cstdint>
#include <span>
#include <string_view>

namespace tamzel::postgres {

struct SchemaVersion {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

std::span<const SchemaVersion> schema_versions();

}  // namespace tamzel::postgres
