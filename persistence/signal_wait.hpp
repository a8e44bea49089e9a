#pragma once
// How a parked signal wait ends in the stores, whoever ends it: a delivered
// event, a buffered one taken by a worker or a poll, or a timeout with an
// empty payload.
#include <optional>

#include "core/base/bytes.hpp"
#include "core/model/snapshot.hpp"
#include "core/time/instant.hpp"

namespace tamzel::persistence {

// Records `payload` as the wait's result under the wait's own id, as the
// durable walk records it, then moves the instance to the wait's next task.
// At the end of the workflow nothing moves and the answer is the final
// output (the payload) for the caller to complete the instance with.
std::optional<SharedBytes> end_signal_wait(WorkflowSnapshot& snapshot, const ExecutionPosition::AtSignal& wait,
                                           SharedBytes payload, UtcInstant now = UtcInstant::now());

}  // namespace tamzel::persistence
