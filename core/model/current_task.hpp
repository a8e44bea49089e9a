#pragma once
// Where a stored run stands ready to go on with a task. A fork's save at its
// join stands before the join's task just as a save at that task does (the
// join's input is read from the branch records the same save holds), so
// every reader that asks where a stored run is ready (the stores' rows and
// polls, a worker's claim, the announcements) treats the two alike.
#include <optional>

#include "core/model/hash32.hpp"
#include "core/model/snapshot.hpp"

namespace tamzel {

// AtTask's task, and AtJoin's join task; none at every other position.
std::optional<TaskId> current_task(const ExecutionPosition& position);

}  // namespace tamzel
