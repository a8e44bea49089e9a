/*
 * Renders a TaskHint in its debug form: the priority as Some(n) or None, the tags quoted and
 * comma-separated.
 */
#include "core/model/task_hint.hpp"

#include "core/text/debug_quote.hpp"

namespace tamzel {

std::string TaskHint::debug_text() const {
  std::string out = "TaskHint { id: " + id.debug_text() + ", priority: ";
  // std::to_string widens the byte, so priority 2 prints as "2", not as a raw character.
  out += priority ? "Some(" + std::to_string(*priority) + ")" : std::string("None");
  out += ", tags: [";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quote(tags[i]);
  }
  out += "] }";
  return out;
}

}  // namespace tamzel
