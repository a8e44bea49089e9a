#pragma once
// Statements the request and event operations share with the other
// operations that need them.
#include <string_view>

namespace tamzel::postgres {

// Removes one pending request ($1 instance id, $2 "Cancel" or "Pause").
inline constexpr std::string_view kDeleteSignal =
    "DELETE FROM tamzel_workflow_signals WHERE instance_id = $1 AND kind = $2";

// Takes the oldest buffered event ($1 instance id, $2 signal name) that no
// other consumer holds, so concurrent consumers never get the same one;
// answers its payload, or no row.
inline constexpr std::string_view kConsumeOldestEvent = R"sql(
DELETE FROM tamzel_workflow_events
WHERE id = (
SELECT id FROM tamzel_workflow_events
WHERE instance_id = $1 AND signal_name = $2
ORDER BY id ASC LIMIT 1
FOR UPDATE SKIP LOCKED
)
RETURNING payload)sql";

}  // namespace tamzel::postgres
