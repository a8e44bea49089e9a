#pragma once
// The regular expression of a field filter. Field values come from outside
// (instance ids, worker ids, error texts) and are matched on the thread that
// opens the span, so matching must take time linear in the value whatever
// the pattern; and the pattern comes from the environment, so compiling it
// must neither recurse without bound nor grow without bound. RE2 gives
// both; its syntax is the one a directive's field value is written in.
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace re2 {
class RE2;
}

namespace tamzel::log {

class FieldPattern {
 public:
  // Groups nested deeper than this are refused before RE2 sees the pattern:
  // no field filter needs them, and refusing them keeps the cost of every
  // later step of the compilation small.
  static constexpr std::size_t kMaxGroupNesting = 100;

  // The compiled pattern, or the reason it cannot be one.
  static Result<FieldPattern, std::string> compile(std::string_view pattern);

  // Whether the pattern matches the whole of `text`.
  bool matches_whole(std::string_view text) const;

 private:
  explicit FieldPattern(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  // Shared: directives are copied with the filter, and RE2 objects are
  // neither copyable nor movable.
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace tamzel::log
