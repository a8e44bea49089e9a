#include "runtime/execution/task_step.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/base/try.hpp"
#include "core/log/log.hpp"
#include "core/log/in_span.hpp"
#include "runtime/execution/guards.hpp"
#include "runtime/execution/helpers.hpp"
#include "runtime/telemetry/trace_context.hpp"

namespace tamzel::runtime::helpers {

namespace {

constexpr const char* kTarget = "tamzel_runtime::execution::helpers";

// Clears the deadline and names the task and timeout it recorded.
RuntimeError take_timeout(WorkflowSnapshot& snapshot) {
  const TaskDeadline deadline = *snapshot.task_deadline;
  snapshot.task_deadline.reset();
  return task_timed_out(deadline);
}

// Completes once the snapshot's deadline has passed, looking at the clock at
// once and then every check period. The period is fixed for the attempt.
Async<void> deadline_watch(const WorkflowSnapshot& snapshot, Clock& clock) {
  const Duration period = deadline_check_interval(*snapshot.task_deadline, clock.now());
  for (;;) {
    if (deadline_passed(snapshot.task_deadline, clock.now())) co_return;
    co_await clock.sleep_for(period);
  }
}

// A body's end, an escaping exception included: the race below waits for
// the first operation that succeeds, and would sit out the whole deadline
// behind a body that threw.
struct BodyEnd {
  std::optional<executors::TaskOutcome> outcome;
  std::exception_ptr thrown;
  UtcInstant at;  // when the body ended, before the race winds down
};

// The awaited outcome is first held in a named variable: GCC 12 destroys the
// temporary of a co_await inside a braced initializer twice, which released
// the output bytes of a task that finished before its deadline once too often.
Async<BodyEnd> catch_end(Async<executors::TaskOutcome> body, Clock& clock) {
  BodyEnd end;
  try {
    executors::TaskOutcome outcome = co_await std::move(body);
    end.outcome.emplace(std::move(outcome));
  } catch (...) {
    end.thrown = std::current_exception();
  }
  end.at = clock.now();
  co_return end;
}

// The body's outcome, or none once the deadline passed first. While the
// body runs, the watch cancels its operation at the deadline; a result that
// arrives at or after the deadline is dropped just the same, whoever won
// the race: a body that never suspends (a Python body) ends it before the
// watch has looked at the clock once.
Async<std::optional<executors::TaskOutcome>> await_body(Async<executors::TaskOutcome> body,
                                                        const WorkflowSnapshot& snapshot, Clock& clock) {
  using boost::asio::experimental::awaitable_operators::operator||;
  if (!snapshot.task_deadline) co_return co_await std::move(body);
  auto race = catch_end(std::move(body), clock) || deadline_watch(snapshot, clock);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) co_return std::nullopt;
  BodyEnd& end = std::get<0>(raced);
  if (end.thrown) std::rethrow_exception(end.thrown);
  if (deadline_passed(snapshot.task_deadline, end.at)) co_return std::nullopt;
  co_return std::move(end.outcome);
}

class DurableAttempt final : public TaskAttempt {
 public:
  DurableAttempt(const WorkflowContinuation::Task& task, TaskId id, WorkflowSnapshot& snapshot,
                 const SharedBytes& input, const WalkEnv& env)
      : task_(task), id_(id), snapshot_(snapshot), input_(input), env_(env) {}

  Async<WalkOutput> run() override { return execute_or_skip_task(task_, id_, snapshot_, input_, env_); }
  Async<WalkStatus> save_retry() override { return save_checkpoint(env_.writes, snapshot_); }
  // A fresh deadline, saved before the body runs.
  Async<WalkStatus> before_next_attempt() override {
    return set_deadline_if_needed(task_, id_, snapshot_, env_.writes, env_.clock);
  }

 private:
  const WorkflowContinuation::Task& task_;
  const TaskId id_;
  WorkflowSnapshot& snapshot_;
  const SharedBytes& input_;
  const WalkEnv& env_;
};

Async<WalkOutput> run_task_step(const WorkflowContinuation::Task& task, WorkflowSnapshot& snapshot,
                                SharedBytes input, const WalkEnv& env, GuardBefore guard) {
  TZ_EVENT(log::Level::Debug, kTarget, "executing task step");
  const TaskId id = TaskId::from(task.id);
  if (guard == GuardBefore::Probe) TAMZEL_CO_TRY(co_await check_guards(env.writes, snapshot.instance_id, id));
  // A task an earlier run finished (a resumed walk passing what is done)
  // writes nothing: the stored position is already past it, and moving it
  // back would offer a worker serving the same instance a step that was
  // taken, a signal wait whose payload is already spent among them.
  if (const TaskResult* done = snapshot.get_task_result(id)) co_return done->output;
  TAMZEL_CO_TRY(co_await set_deadline_if_needed(task, id, snapshot, env.writes, env.clock));
  DurableAttempt attempt(task, id, snapshot, input, env);
  TAMZEL_CO_TRY_ASSIGN(SharedBytes output, co_await retry_with_checkpoint(snapshot, task, id, env.clock, attempt));
  if (task.next) {
    TaskHint hint = task.next->first_task_hint();
    snapshot.update_position(ExecutionPosition::AtTask{hint.id}, env.clock.now());
    snapshot.set_task_hint(hint);
  }
  snapshot.trace_parent = trace_context::current_trace_parent();
  TAMZEL_CO_TRY(co_await save_checkpoint_and_check_guards(env.writes, snapshot));
  co_return output;
}

}  // namespace

Async<WalkStatus> set_deadline_if_needed(const WorkflowContinuation::Task& task, TaskId id, WorkflowSnapshot& snapshot,
                                         RunWrites& writes, Clock& clock) {
  if (!task.timeout || snapshot.get_task_result(id)) co_return WalkStatus();
  snapshot.set_task_deadline(id, *task.timeout, clock.now());
  TAMZEL_CO_TRY(co_await save_checkpoint(writes, snapshot));
  co_return WalkStatus();
}

Async<WalkOutput> execute_or_skip_task(const WorkflowContinuation::Task& task, TaskId id, WorkflowSnapshot& snapshot,
                                       const SharedBytes& input, const WalkEnv& env) {
  if (const TaskResult* stored = snapshot.get_task_result(id)) {
    snapshot.task_deadline.reset();
    co_return stored->output;
  }
  if (deadline_passed(snapshot.task_deadline, env.clock.now())) co_return Err(take_timeout(snapshot));
  snapshot.refresh_task_deadline(env.clock.now());
  Async<executors::TaskOutcome> body = env.executor(task.id, input);
  std::optional<executors::TaskOutcome> outcome = co_await await_body(std::move(body), snapshot, env.clock);
  if (!outcome) co_return Err(take_timeout(snapshot));
  // A failed attempt leaves its deadline set; the retry loop clears it.
  if (!*outcome) co_return Err(RuntimeError::from(std::move(*outcome).error()));
  TAMZEL_CO_TRY_ASSIGN(SharedBytes output,
                       storable_output(env.store, snapshot, id, task.id, std::move(*outcome).value(),
                                       copies_of(env.index, id)));
  snapshot.task_deadline.reset();
  snapshot.mark_task_completed(id, output, env.clock.now());
  co_return output;
}

Async<WalkOutput> retry_with_checkpoint(WorkflowSnapshot& snapshot, const WorkflowContinuation::Task& task,
                                        TaskId id, Clock& clock, TaskAttempt& attempt) {
  for (;;) {
    WalkOutput result = co_await attempt.run();
    if (result) {
      snapshot.clear_retry_state(id);
      co_return result;
    }
    // A storage error is not the task's failure: another attempt would meet
    // it again, and recording a retry needs the store that just failed.
    if (result.error().as<BackendError>()) co_return result;
    if (!may_retry(task.retry_policy, snapshot.get_retry_state(id))) co_return result;

    std::string error = result.error().message();
    const UtcInstant next_retry_at = snapshot.record_retry(id, *task.retry_policy, error, std::nullopt, clock.now());
    snapshot.task_deadline.reset();
    TAMZEL_CO_TRY(co_await attempt.save_retry());
    TZ_EVENT(log::Level::Info, kTarget, "Retrying task (checkpointing)", {"task_id", task.id},
             {"attempt", snapshot.get_retry_state(id)->attempts}, {"max_retries", task.retry_policy->max_retries},
             {"next_retry_at", next_retry_at.display()}, {"error", std::move(error)});
    const Duration wait = next_retry_at.duration_since(clock.now());
    if (!wait.is_zero()) co_await clock.sleep_for(wait);
    TAMZEL_CO_TRY(co_await attempt.before_next_attempt());
  }
}

Async<WalkOutput> execute_task_step(const WorkflowContinuation::Task& task, WorkflowSnapshot& snapshot,
                                    SharedBytes input, const WalkEnv& env, GuardBefore guard) {
  log::Span span = TZ_SPAN(log::Level::Info, kTarget, "task", {"task_id", task.id},
                           {"instance_id", snapshot.instance_id});
  co_return co_await in_span(std::move(span), run_task_step(task, snapshot, std::move(input), env, guard));
}

}  // namespace tamzel::runtime::helpers
