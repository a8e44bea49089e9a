/*
 * Splits directives into plain ones, kept one per target and sorted longest target first, and
 * span-scoped ones kept in order. target_level returns the first plain match, or off when none
 * matches. interest, event_enabled and span_decision combine that with the span-scoped directives
 * and the scope a span inherits.
 */
#include "core/log/filter.hpp"

#include <algorithm>

namespace tamzel::log {

Filter::Filter(std::vector<Directive> directives) {
  for (Directive& d : directives) {
    // max_level_ also counts span-scoped directives, since inside a matching span they can enable
    // any target.
    max_level_ = LevelFilter::most_verbose(max_level_, d.level);
    if (d.is_span_scoped()) {
      span_scoped_.push_back(std::move(d));
      continue;
    }
    auto same = std::find_if(by_target_.begin(), by_target_.end(),
                             [&](const Directive& e) { return e.target == d.target; });
    // A later directive for the same target replaces the earlier one in its slot.
    if (same != by_target_.end()) {
      *same = std::move(d);
    } else {
      by_target_.push_back(std::move(d));
    }
  }
  // Two different targets of one length cannot both prefix the same target,
  // so ordering by length alone finds the longest match first.
  std::stable_sort(by_target_.begin(), by_target_.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
}

Result<Filter, std::string> Filter::parse(std::string_view text) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // The `<=` lets the last piece be read, whether it follows the final comma or is the whole text.
  // For "a,b", start goes 0, 2, then 4, where the loop stops.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (piece.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      auto d = parse_directive(piece);
      if (!d) return Err(std::move(d).error());
      directives.push_back(std::move(d).value());
    }
    start = end + 1;
  }
  return Filter(std::move(directives));
}

LevelFilter Filter::target_level(std::string_view target) const {
  for (const Directive& d : by_target_) {
    if (d.matches_target(target)) return d.level;
  }
  return LevelFilter::off();
}

Interest Filter::interest(const Metadata& meta) const {
  if (target_level(meta.target).allows(meta.level)) return Interest::Always;
  for (const Directive& d : span_scoped_) {
    // Any span-scoped directive whose level passes might enable this call site inside some span,
    // so the answer depends on the span at run time.
    if (d.level.allows(meta.level)) return Interest::Sometimes;
  }
  return Interest::Never;
}

bool Filter::event_enabled(const Metadata& meta, LevelFilter scope) const {
  return target_level(meta.target).allows(meta.level) || scope.allows(meta.level);
}

Filter::SpanDecision Filter::span_decision(const Metadata& meta, std::span<const Field> fields,
                                           LevelFilter parent_scope) const {
  bool enabled = target_level(meta.target).allows(meta.level) || parent_scope.allows(meta.level);
  LevelFilter scope = parent_scope;
  for (const Directive& d : span_scoped_) {
    if (!d.matches_span(meta, fields)) continue;
    // Scope only widens: a parent scope at INFO and a matching DEBUG directive give DEBUG.
    scope = LevelFilter::most_verbose(scope, d.level);
    enabled = enabled || d.level.allows(meta.level);
  }
  return {enabled, scope};
}

}  // namespace tamzel::log
