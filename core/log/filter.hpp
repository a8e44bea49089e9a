#pragma once
// The log filter: a list of directives deciding which spans and events are
// recorded.
//
// Plain directives (no span part) decide by target: the one whose target is
// the longest prefix of the event's or span's target wins, a bare level being
// the empty prefix; without any match nothing is enabled. Of two plain
// directives for the same target the later one counts.
//
// Span-scoped directives only ever add: a span that matches one (target
// prefix, name, fields given at creation) is enabled when its level passes
// the directive's, and inside it (and inside every span created under it)
// events and spans of any target are enabled up to the directive's level.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/log/directive.hpp"
#include "core/log/level.hpp"
#include "core/log/metadata.hpp"
#include "core/log/value.hpp"

namespace tamzel::log {

class Filter {
 public:
  // No directives: nothing is ever enabled.
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // Comma-separated directives; empty pieces are skipped, so "" and ",,"
  // give a filter without directives. Any invalid piece fails the whole text.
  static Result<Filter, std::string> parse(std::string_view text);

  // The most verbose level anything could be enabled at.
  LevelFilter max_level() const { return max_level_; }

  Interest interest(const Metadata& meta) const;

  // `scope`: what span-scoped directives grant inside the current span.
  bool event_enabled(const Metadata& meta, LevelFilter scope) const;

  struct SpanDecision {
    bool enabled;
    // What span-scoped directives grant inside the new span.
    LevelFilter scope;
  };
  SpanDecision span_decision(const Metadata& meta, std::span<const Field> fields,
                             LevelFilter parent_scope) const;

 private:
  LevelFilter target_level(std::string_view target) const;

  std::vector<Directive> by_target_;    // longest target first
  std::vector<Directive> span_scoped_;
  LevelFilter max_level_;
};

}  // namespace tamzel::log
