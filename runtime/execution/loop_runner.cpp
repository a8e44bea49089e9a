/*
 * Turns the output of one body run into the loop's next step. It decodes the decision and lets a
 * done, or an again within the limit, stand. At the limit it either turns again into done or fails
 * with LoopLimitExceeded.
 */
#include "runtime/execution/loop_runner.hpp"

namespace tamzel::runtime::loop_runner {

Result<LoopDecision, RuntimeError> resolve_loop_iteration(const Bytes& output, std::uint32_t iteration,
                                                          std::string_view loop_id,
                                                          std::uint32_t max_iterations, OnMaxPolicy on_max) {
  auto decision = serialization::JsonCodec::decode_loop_decision(output);
  if (!decision) {
    return Err(CodecError(
        CodecError::Decode{TaskId::from(loop_id), std::string(kLoopEnvelopeType), std::move(decision).error()}));
  }
  if (decision->kind == LoopDecision::Kind::Done) return std::move(decision).value();
  // Counted in 64 bits: iteration + 1 must not wrap for the last index.
  if (std::uint64_t{iteration} + 1 < max_iterations) return std::move(decision).value();
  // Example: with max_iterations 3, iteration 2 gives 3, which is not below 3, so an again from
  // the third body run reaches this point. With max_iterations 0, even the first run's again does.
  if (on_max == OnMaxPolicy::ExitWithLast) {
    decision->kind = LoopDecision::Kind::Done;
    return std::move(decision).value();
  }
  return Err(WorkflowError(WorkflowError::LoopLimitExceeded{TaskId::from(loop_id), max_iterations}));
}

}  // namespace tamzel::runtime::loop_runner
