#pragma once
// How a parked instance moves on, whoever moves it: the durable engine's
// resume, a worker draining an event as it parks, or a store's search for
// due work. A wait that ends the workflow moves nothing and answers the
// final output instead, for the caller to complete the instance with as its
// store completes instances.
#include <optional>

#include "core/base/bytes.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/workflow.hpp"
#include "core/time/instant.hpp"

namespace tamzel::graph {

// The record of a signal wait that is over: the payload it received (the
// empty one when it timed out), kept under the wait's own id. None while
// the wait is ahead or parked. Every walk and the worker read the end of a
// wait from here; a result under the signal's name says nothing about it.
const TaskResult* received_signal(const WorkflowContinuation::AwaitSignal& wait, const WorkflowSnapshot& snapshot);

// Ends a parked signal wait with `payload` (a received event, or the empty
// payload once its timeout has passed): records it as the wait's result
// under the wait's own id, then moves the instance to the wait's next task.
// At the end of the workflow nothing moves and the answer is the final
// output, the payload.
std::optional<SharedBytes> end_signal_wait(WorkflowSnapshot& snapshot, const ExecutionPosition::AtSignal& wait,
                                           SharedBytes payload, UtcInstant now = UtcInstant::now());

// Moves on a delay that is due: its pass-through value was recorded as its
// result when it parked, so the instance goes to the delay's next task. At
// the end of the workflow nothing moves and the answer is the final output,
// that recorded value.
std::optional<SharedBytes> pass_due_delay(WorkflowSnapshot& snapshot, const ExecutionPosition::AtDelay& delay,
                                          UtcInstant now = UtcInstant::now());

}  // namespace tamzel::graph
