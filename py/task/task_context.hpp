#pragma once
// PyTaskExecutionContext: what a running task body learns about itself
// through get_task_context(). Immutable once made, so it keeps no borrow flag
// and any number of threads may read it.
#include <optional>
#include <string>

#include "py/binding/py_error.hpp"
#include "py/task/task_metadata.hpp"

namespace tamzel::py {

struct TaskContextFields {
  std::string workflow_id{};
  std::string instance_id{};
  std::string task_id{};
  TaskMetadataValues metadata{};
  // The workflow's metadata JSON text as set on the builder, unparsed.
  std::optional<std::string> workflow_metadata{};
};

PyResult<PyTypeObject*> task_context_type();

// A new context object owning `fields`; the only way one is made.
PyResult<OwnedRef> make_task_context(TaskContextFields fields);

// The module function get_task_context().
PyMethodDef* get_task_context_def();

}  // namespace tamzel::py
