#pragma once
// When an instance that waits for a time becomes a worker's to take. Both
// stores and their announcements use this one rule, so that a worker is
// woken for exactly the instances a poll at that time would move on or
// offer.
#include <optional>

#include "core/model/snapshot.hpp"
#include "core/time/instant.hpp"

namespace tamzel::persistence {

// The moment an instance in progress stops waiting by the clock alone: the
// wake time of a delay, the end of a signal wait's timeout, the retry time
// of the task it stands at. None for an instance that waits for no time (at
// a task without a retry, at a signal wait without a timeout, anywhere
// else) and for one that is not in progress. The moment may have passed.
std::optional<UtcInstant> due_time(const WorkflowSnapshot& snapshot);

}  // namespace tamzel::persistence
