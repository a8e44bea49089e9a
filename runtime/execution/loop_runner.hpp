#pragma once
// The iteration rule of bounded loops, shared by every walk: what one run of
// the body decided, and what the loop's limit and policy make of it.
#include <cstdint>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/model/workflow.hpp"
#include "runtime/error.hpp"
#include "runtime/serialization/json.hpp"

namespace tamzel::runtime::loop_runner {

// The expected-type text of a body output that is not a loop decision.
inline constexpr std::string_view kLoopEnvelopeType = "LoopEnvelope";

// Decodes the output of body run `iteration` (counted from 0). An again
// decision stands only while iteration + 1 is below `max_iterations`; at the
// limit it becomes done with the same value under ExitWithLast, and
// LoopLimitExceeded (the loop's TaskId, the maximum) under Fail. A done
// decision ends the loop whatever the iteration. An undecodable output is a
// codec decode error naming the loop's TaskId.
Result<LoopDecision, RuntimeError> resolve_loop_iteration(const Bytes& output, std::uint32_t iteration,
                                                          std::string_view loop_id,
                                                          std::uint32_t max_iterations, OnMaxPolicy on_max);

}  // namespace tamzel::runtime::loop_runner
