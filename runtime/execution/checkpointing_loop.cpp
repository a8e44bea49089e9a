/*
 * Runs a bounded loop's iterations and checkpoints each decision through CheckpointingLoopHooks,
 * which edit the snapshot they were given and save it through the run's writes.
 * run_loop_iterations takes the resume point from the hooks, runs the body through a
 * LoopBodyRunner, has the hooks drop the body's results, then asks resolve_loop_iteration whether
 * to go on. Going on stores the next counter and value and saves; finishing swaps both for the
 * loop's result and saves. Body and hooks share the one snapshot, so their records reach the store
 * in the same saves.
 */
#include "runtime/execution/checkpointing_loop.hpp"

#include "core/base/try.hpp"
#include "core/log/log.hpp"
#include "core/model/node_iter.hpp"
#include "core/model/result_keys.hpp"
#include "core/log/in_span.hpp"
#include "runtime/execution/loop_runner.hpp"

namespace tamzel::runtime::loop_runner {

namespace {

constexpr const char* kTarget = "tamzel_runtime::execution::loop_runner";

// Collects the TaskId of each node NodeIter yields from the body's root.
std::vector<TaskId> node_ids(const WorkflowContinuation& root) {
  std::vector<TaskId> ids;
  NodeIter it(root);
  while (auto entry = it.next()) ids.push_back(TaskId::from(entry->id));
  return ids;
}

// The start event is emitted inside the span the caller entered, so it belongs to the loop span of
// run_loop_async.
Async<WalkOutput> iterations_in_span(const WorkflowContinuation::Loop& loop, CheckpointingLoopHooks& hooks,
                                     SharedBytes input, LoopBodyRunner& body_runner) {
  TZ_EVENT(log::Level::Debug, kTarget, "starting loop execution");
  co_return co_await run_loop_iterations(loop, hooks, std::move(input), body_runner);
}

}  // namespace

// Each key is derived once here, and stays the same for every iteration of this visit.
CheckpointingLoopHooks::CheckpointingLoopHooks(WorkflowSnapshot& snapshot, RunWrites& writes, Clock& clock,
                                               const WorkflowContinuation::Loop& loop, bool moves_position)
    : snapshot_(snapshot),
      writes_(writes),
      clock_(clock),
      loop_id_(TaskId::from(loop.id)),
      value_id_(loop_value_id(loop.id)),
      body_entry_(TaskId::from(loop.body->first_task_id())),
      moves_position_(moves_position),
      body_ids_(node_ids(*loop.body)) {}

// No stored counter means iteration 0; a stored 3 means iterations 0 to 2 were decided and
// iteration 3 runs next.
std::uint32_t CheckpointingLoopHooks::start_iteration() const {
  auto it = snapshot_.loop_iterations.find(loop_id_);
  return it == snapshot_.loop_iterations.end() ? 0 : it->second;
}

// A counter above 0 with no value record still falls back to the loop's own input.
SharedBytes CheckpointingLoopHooks::start_value(SharedBytes input) const {
  if (start_iteration() == 0) return input;
  if (const TaskResult* recorded = snapshot_.get_task_result(value_id_)) return recorded->output;
  return input;
}

// Every removal of one pass is stamped with the same instant.
void CheckpointingLoopHooks::forget_body_results() {
  const UtcInstant now = clock_.now();
  for (const TaskId& id : body_ids_) snapshot_.remove_task_result(id, now);
}

// Counter, value and position are set in memory first so that one save carries them all; a failed
// save returns its error with the changes left in the snapshot.
Async<WalkStatus> CheckpointingLoopHooks::on_iteration_progress(std::uint32_t next, SharedBytes value) {
  const UtcInstant now = clock_.now();
  snapshot_.set_loop_iteration(loop_id_, next, now);
  snapshot_.mark_task_completed(value_id_, std::move(value), now);
  if (moves_position_) snapshot_.update_position(ExecutionPosition::InLoop{loop_id_, next, body_entry_}, now);
  TAMZEL_CO_TRY(co_await save_checkpoint(writes_, snapshot_));
  co_return WalkStatus();
}

// With the counter gone and the result recorded, a resumed walk finds the loop's result and passes
// the loop without running it again.
Async<WalkStatus> CheckpointingLoopHooks::on_loop_exit(SharedBytes value) {
  const UtcInstant now = clock_.now();
  snapshot_.loop_iterations.erase(loop_id_);
  snapshot_.remove_task_result(value_id_, now);
  snapshot_.mark_task_completed(loop_id_, std::move(value), now);
  TAMZEL_CO_TRY(co_await save_checkpoint(writes_, snapshot_));
  co_return WalkStatus();
}

Async<WalkOutput> run_loop_iterations(const WorkflowContinuation::Loop& loop, CheckpointingLoopHooks& hooks,
                                      SharedBytes input, LoopBodyRunner& body_runner) {
  // Only the start iteration takes its value from the hooks; each later one takes it from the
  // previous decision.
  SharedBytes value = hooks.start_value(std::move(input));
  for (std::uint32_t i = hooks.start_iteration();; ++i) {
    // Only a stored counter can start at or past the limit: decisions never
    // ask for an iteration beyond it.
    if (i >= loop.max_iterations) {
      co_return Err(WorkflowError(WorkflowError::LoopLimitExceeded{hooks.loop_id(), loop.max_iterations}));
    }
    // A failing body returns here, before anything is forgotten, so what it finished stays in the
    // snapshot.
    TAMZEL_CO_TRY_ASSIGN(SharedBytes output, co_await body_runner.run(*loop.body, value));
    // Removed before either hook's save, so whichever save follows carries the removal to the
    // store.
    hooks.forget_body_results();
    TAMZEL_CO_TRY_ASSIGN(LoopDecision decision,
                         resolve_loop_iteration(*output, i, loop.id, loop.max_iterations, loop.on_max));
    if (decision.kind == LoopDecision::Kind::Done) {
      SharedBytes result = or_empty(std::move(decision.value));
      TAMZEL_CO_TRY(co_await hooks.on_loop_exit(result));
      co_return result;
    }
    value = or_empty(std::move(decision.value));
    // After iteration 0 the stored counter is 1, so a run stopped after this save resumes at
    // iteration 1 with this value.
    TAMZEL_CO_TRY(co_await hooks.on_iteration_progress(i + 1, value));
  }
}

Async<WalkOutput> run_loop_async(const WorkflowContinuation::Loop& loop, CheckpointingLoopHooks& hooks,
                                 SharedBytes input, LoopBodyRunner& body_runner) {
  // The span goes to in_span together with the iterations, so the loop's events fall inside it.
  log::Span span = TZ_SPAN(log::Level::Info, kTarget, "loop", {"loop_id", loop.id});
  co_return co_await in_span(std::move(span), iterations_in_span(loop, hooks, std::move(input), body_runner));
}

}  // namespace tamzel::runtime::loop_runner
