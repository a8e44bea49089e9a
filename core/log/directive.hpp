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
// for the field to be present. A value matches a field whose text equals it
// or, when the value is a regular expression, whose whole text it matches.
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/log/level.hpp"
#include "core/log/metadata.hpp"
#include "core/log/value.hpp"

namespace tamzel::log {

class FieldMatch {
 public:
  FieldMatch(std::string name, std::optional<std::string> value);

  const std::string& name() const { return name_; }
  const std::optional<std::string>& value() const { return value_; }
  bool matches(const Value& value) const;

 private:
  std::string name_;
  std::optional<std::string> value_;
  // Null when the value is no regular expression: it then matches literally.
  std::shared_ptr<const std::regex> pattern_;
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
