#pragma once
// Statements the request operations share with those that apply requests.
#include <string_view>

namespace tamzel::postgres {

// Removes one pending request ($1 instance id, $2 "Cancel" or "Pause").
inline constexpr std::string_view kDeleteSignal =
    "DELETE FROM tamzel_workflow_signals WHERE instance_id = $1 AND kind = $2";

}  // namespace tamzel::postgres
