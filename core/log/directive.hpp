#pragma once
// One piece of a log filter: `target[span{field=value}]=level`.
//
//   info                          every target at INFO and above (the default)
//   tamzel_postgres=debug         targets starting with "tamzel_postgres"
//   tamzel_runtime::worker        that target at every level
//   hyper=off                     nothing from that target
//   [task]=debug                  DEBUG and above inside spans named "task"
//   tamzel_runtime[workflow{instance_id=order-7}]=trace
//                                 everything inside the workflow spans of
//                                 tamzel_runtime targets with that field
//
// Level names are case-insensitive. A field part without "=value" only asks
// for the field to be present. A value is a regular expression (RE2 syntax);
// it matches a field whose text equals it or whose whole text it matches. A
// value that is no valid expression makes the piece invalid.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/log/field_pattern.hpp"
#include "core/log/level.hpp"
#include "core/log/metadata.hpp"
#include "core/log/value.hpp"

namespace tamzel::log {

class FieldMatch {
 public:
  // A filter on the field `name`; with a value, the value's pattern must
  // compile.
  static Result<FieldMatch, std::string> make(std::string name, std::optional<std::string> value);

  const std::string& name() const { return name_; }
  const std::optional<std::string>& value() const { return value_; }
  bool matches(const Value& value) const;

 private:
  FieldMatch(std::string name, std::optional<std::string> value, std::optional<FieldPattern> pattern)
      : name_(std::move(name)), value_(std::move(value)), pattern_(std::move(pattern)) {}

  std::string name_;
  std::optional<std::string> value_;
  std::optional<FieldPattern> pattern_;  // set exactly when value_ is
};

struct Directive {
  // Prefix of the targets it applies to; empty for every target.
  std::string target;
  // Set (or with fields) for a span-scoped directive.
  std::optional<std::string> span;
  std::vector<FieldMatch> fields;
  LevelFilter level;

  bool is_span_scoped() const { return span.has_value() || !fields.empty(); }
  bool matches_target(std::string_view target_name) const;
  // A span-scoped directive's test of a new span: target prefix, name and
  // every field filter against the fields given at creation.
  bool matches_span(const Metadata& span, std::span<const Field> fields) const;
};

// Parses one piece (no commas between pieces; surrounding spaces allowed).
// Errors name what is wrong with the piece.
Result<Directive, std::string> parse_directive(std::string_view piece);

}  // namespace tamzel::log
