#pragma once
// How an instance id enters from Python. Every call that names an instance
// reads the id with read_instance_id; runs, resumes and submits then have the
// lifecycle validate it, and every other call (status, task results,
// requests, signals) checks its length with check_instance_id before it
// reaches a store, so that neither store is ever asked about an id that
// could not have been stored (an empty id could, and is answered by the
// store as not found).
#include <string_view>

#include "py/binding/convert.hpp"

namespace tamzel::py::durable_engine {

// The argument `instance_id`: a str without a NUL character (ValueError).
inline const auto read_instance_id = stored_text("instance_id");

// The engine's length limit for instance ids (at most 256 bytes), raised as
// _tamzel.WorkflowError with the text a run raises.
PyResult<void> check_instance_id(std::string_view instance_id);

}  // namespace tamzel::py::durable_engine
