#include "runtime/execution/fork.hpp"

#include "core/text/json_writer.hpp"

namespace tamzel::runtime::fork {

Bytes encode_join_input(const std::vector<BranchOutput>& results) {
  text::JsonWriter w;
  w.begin_array();
  for (const auto& r : results) {
    w.begin_array().string(r.branch_id);
    if (r.output) {
      w.byte_array(r.output->data(), r.output->size());
    } else {
      w.byte_array(nullptr, 0);
    }
    w.end_array();
  }
  w.end_array();
  return to_bytes(w.text());
}

Result<JoinStep, RuntimeError> resolve_join(const WorkflowContinuation* join,
                                            const std::vector<BranchOutput>& results) {
  if (join) return JoinStep{join, share(encode_join_input(results))};
  if (results.empty()) return Err(WorkflowError(WorkflowError::EmptyFork{}));
  return JoinStep{nullptr, results.back().output};
}

}  // namespace tamzel::runtime::fork
