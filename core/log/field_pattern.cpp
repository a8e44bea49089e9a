#include "core/log/field_pattern.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <string>

namespace tamzel::log {

namespace {

// The deepest nesting of groups in `pattern`, counting only parentheses that
// open or close a group: not escaped ones, not those in a character class
// or inside \Q...\E. Stops counting once past `limit`.
std::size_t group_nesting(std::string_view pattern, std::size_t limit) {
  const std::size_t n = pattern.size();
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::size_t i = 0;
  while (i < n && deepest <= limit) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < n && pattern[i + 1] == 'Q') {
        const std::size_t end = pattern.find("\\E", i + 2);
        i = end == std::string_view::npos ? n : end + 2;
      } else {
        i += 2;
      }
      continue;
    }
    if (c == '[') {
      ++i;
      if (i < n && pattern[i] == '^') ++i;
      if (i < n && pattern[i] == ']') ++i;  // a "]" first in a class is literal
      while (i < n && pattern[i] != ']') {
        if (pattern[i] == '\\') {
          i += 2;
        } else if (pattern.substr(i, 2) == "[:") {
          const std::size_t end = pattern.find(":]", i + 2);
          i = end == std::string_view::npos ? i + 1 : end + 2;
        } else {
          ++i;
        }
      }
      ++i;
      continue;
    }
    if (c == '(') deepest = std::max(deepest, ++depth);
    if (c == ')' && depth > 0) --depth;
    ++i;
  }
  return deepest;
}

}  // namespace

Result<FieldPattern, std::string> FieldPattern::compile(std::string_view pattern) {
  if (group_nesting(pattern, kMaxGroupNesting) > kMaxGroupNesting) {
    return Err("groups nested deeper than " + std::to_string(kMaxGroupNesting));
  }
  RE2::Options options;
  // A refused pattern is reported to the caller, never on standard error.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return Err(re->error());
  return FieldPattern(std::move(re));
}

bool FieldPattern::matches_whole(std::string_view text) const {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace tamzel::log
