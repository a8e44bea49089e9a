#pragma once
// PyTaskMetadata: display name, description, timeout, retry policy, tags,
// version and priority of one task, as Python code builds them. Each value is
// optional and stored exactly as given; range rules apply only when a builder
// converts the metadata into the model's TaskMetadata.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/task.hpp"
#include "core/model/task_settings.hpp"
#include "py/binding/borrow_flag.hpp"
#include "py/binding/py_error.hpp"
#include "py/task/retry_policy.hpp"

namespace tamzel::py {

// The seven optional values exactly as the model's checked conversion takes
// them; `retries` is a copy of the policy's values, never a reference to a
// Python object.
using TaskMetadataValues = tamzel::TaskSettings;

struct TaskMetadataState : TaskMetadataValues {
  explicit TaskMetadataState(TaskMetadataValues values) : TaskMetadataValues(std::move(values)) {}
  BorrowFlag borrow;
};

PyResult<PyTypeObject*> task_metadata_type();

// A new PyTaskMetadata holding a copy of `values`.
PyResult<OwnedRef> make_task_metadata(const TaskMetadataValues& values);

// Converter for arguments: a PyTaskMetadata object, copied whole (texts, tags
// and retry values duplicated) under a shared borrow, so later changes to the
// Python object reach nothing built from the copy.
PyResult<TaskMetadataValues> read_task_metadata(PyObject* obj);

// The conversion a builder applies to every step's metadata: None gives the
// empty metadata, anything else goes through the model's checked conversion
// (texts unchanged, seconds to durations, the multiplier to 32 bits, a
// priority outside 1..5 dropped). Seconds that are not finite, negative or
// 2^64 and more are a ValueError naming the value ("timeout_secs must be a
// finite non-negative number").
PyResult<tamzel::TaskMetadata> to_model_metadata(std::optional<TaskMetadataValues> values);

// The model's metadata as Python sees it: durations as float seconds, the
// retry policy converted back, tags always a list (empty when the model has
// none), an absent priority as None.
TaskMetadataValues task_metadata_values_from(const tamzel::TaskMetadata& metadata);

}  // namespace tamzel::py
