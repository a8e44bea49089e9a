#pragma once
// Statements the request and event operations share with the other
// operations that need them.
#include <string_view>

namespace tamzel::postgres {

// The instance's event gate ($1 instance id), an advisory lock of the
// two-key space (the claims' try-lock is of the other): where a send to an
// instance that has no row to lock meets the instance's first park. Every
// transaction that holds an instance's row holds its gate shared, taken
// right after the row (history::lock_row); a send that finds no instance
// in progress or paused buffers its event holding the gate exclusively, and
// looks for the instance again once it holds it. A park thus reads the
// buffer after every such send that holds the gate before it, and a send
// that holds it after a park sees the parked instance: of the two,
// whichever commits second sees the other, and no event is left beside a
// wait it should have ended.
inline constexpr std::string_view kEventGateArgs = "1953719926, hashtext($1)";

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
