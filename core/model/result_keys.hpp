#pragma once
// Where a durable run records what it has done. Every node's own result is
// kept under the TaskId of its id text. Two records are derived from the
// tree and keyed by texts of their own: a fork branch's output, which must
// not take the place of its first node's result, and the value a loop's
// next iteration starts from. Every key of one definition must be unique,
// or two records would share one stored result: the builder refuses a
// definition in which two of them are equal.
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/model/error.hpp"
#include "core/model/hash32.hpp"
#include "core/model/workflow.hpp"

namespace tamzel {

// "{fork id}::branch::{branch id}": a finished fork branch's output.
std::string branch_record_key(std::string_view fork_id, std::string_view branch_id);
// "{loop id}::value": the value the loop's next iteration starts from.
std::string loop_value_key(std::string_view loop_id);

inline TaskId branch_record_id(std::string_view fork_id, std::string_view branch_id) {
  return TaskId::from(branch_record_key(fork_id, branch_id));
}
inline TaskId loop_value_id(std::string_view loop_id) { return TaskId::from(loop_value_key(loop_id)); }

// DuplicateId naming the first key (in listing order) that occurs twice:
// the id of every node but a fork (whose id is made from its branches' first
// ids and keeps no result), and the derived keys above.
Result<void, BuildError> check_unique_result_keys(const WorkflowContinuation& root);

}  // namespace tamzel
