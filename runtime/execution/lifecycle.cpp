#include "runtime/execution/lifecycle.hpp"

#include "core/base/try.hpp"
#include "core/log/log.hpp"
#include "core/log/in_span.hpp"
#include "runtime/execution/helpers.hpp"
#include "runtime/execution/parked.hpp"
#include "runtime/execution/run_writes.hpp"
#include "runtime/telemetry/trace_context.hpp"

namespace tamzel::runtime::lifecycle {

namespace {

constexpr const char* kTarget = "tamzel_runtime::execution::lifecycle";

RuntimeError cannot_resume(const char* explanation) {
  return WorkflowError(WorkflowError::CannotResume{explanation});
}

// The stored instance's status (with a completed one's output), read back.
Async<Result<StatusReport, RuntimeError>> stored_report(RunWrites& calls, std::string_view instance_id) {
  TAMZEL_CO_TRY_ASSIGN(const WorkflowSnapshot stored, co_await calls.load(instance_id));
  co_return stored_status(stored.state);
}

// What admission answers (see check_existing_instance), looked up through
// the run's calls.
Async<Result<std::optional<StatusReport>, RuntimeError>> admission(RunWrites& calls, std::string_view instance_id,
                                                                   const DefinitionHash& definition_hash,
                                                                   ConflictPolicy conflict_policy) {
  TAMZEL_CO_TRY(validate_instance_id(instance_id));
  if (conflict_policy == ConflictPolicy::TerminateExisting) co_return std::optional<StatusReport>();
  // Finding nothing is the usual answer here, not a failure.
  TAMZEL_CO_TRY_ASSIGN(const std::optional<WorkflowSnapshot> existing, co_await calls.find(instance_id));
  if (!existing) co_return std::optional<StatusReport>();
  if (existing->definition_hash != definition_hash) {
    co_return Err(WorkflowError(WorkflowError::DefinitionMismatch{definition_hash, existing->definition_hash}));
  }
  if (conflict_policy == ConflictPolicy::Fail) {
    co_return Err(RuntimeError::InstanceAlreadyExists{std::string(instance_id)});
  }
  co_return std::optional<StatusReport>(stored_status(existing->state));
}

// Saves the run's final state: true once written, false when another
// writer had moved the instance on (nothing written).
Async<Result<bool, RuntimeError>> save_final(RunWrites& writes, const WorkflowSnapshot& snapshot) {
  auto saved = co_await writes.save(snapshot);
  if (saved) co_return true;
  if (saved.error().as<RuntimeError::InstanceMovedOn>()) co_return false;
  co_return Err(std::move(saved).error());
}

// Fails the instance with `text`, reported once the store holds it; when
// another writer moved the instance on meanwhile, its stored state is
// reported instead.
Async<Result<StatusReport, RuntimeError>> fail_instance(RunWrites& writes, WorkflowSnapshot& snapshot,
                                                        std::string text, Clock& clock) {
  TZ_EVENT(log::Level::Error, kTarget, "workflow failed", {"instance_id", snapshot.instance_id}, {"error", text});
  snapshot.mark_failed(text, clock.now());
  // When this save fails the caller hears the storage error, and the
  // instance stays as its last save left it.
  TAMZEL_CO_TRY_ASSIGN(const bool written, co_await save_final(writes, snapshot));
  if (!written) co_return co_await stored_report(writes, snapshot.instance_id);
  co_return StatusReport{WorkflowStatus::Failed{std::move(text)}, std::nullopt};
}

Async<Result<WorkflowSnapshot, RuntimeError>> prepare_run_steps(persistence::Store& store,
                                                                std::string_view instance_id,
                                                                DefinitionHash definition_hash, TaskHint first_task,
                                                                ConflictPolicy conflict_policy, SharedBytes input,
                                                                Clock& clock, persistence::RunFence* fence) {
  TAMZEL_CO_TRY(validate_instance_id(instance_id));
  RunWrites calls(store, clock, fence);
  const UtcInstant now = clock.now();
  WorkflowSnapshot snapshot =
      WorkflowSnapshot::with_initial_input(std::string(instance_id), definition_hash, std::move(input), now);
  snapshot.trace_parent = trace_context::current_trace_parent();
  snapshot.update_position(ExecutionPosition::AtTask{first_task.id}, now);
  snapshot.set_task_hint(first_task);
  if (conflict_policy == ConflictPolicy::TerminateExisting) {
    // An instance the store could not keep (an input too large) must not
    // cost the one it would replace.
    TAMZEL_CO_TRY(store.check_snapshot_size(snapshot));
    // Usually nothing is stored under the id yet: a look-up that finds
    // nothing is not a failure, and is neither logged nor traced as one.
    // One that fails is taken as an instance to replace: a stored instance
    // that cannot be read back (a damaged row) is what this policy is for,
    // and the delete needs none of its contents; were the store itself
    // failing, the delete fails too and reports it (once it has failed for
    // as long as the run's calls are tried), unless it finds nothing to
    // delete after all. So the look-up alone is made once: whatever it
    // answers, the delete follows.
    auto existing = co_await store.find_snapshot(instance_id);
    bool replace = !existing || *existing;
    // Found, then gone before the delete: the store's answer to a delete of
    // nothing is the caller's.
    bool found = existing && *existing;
    for (;;) {
      if (replace) {
        TZ_EVENT(log::Level::Info, kTarget, "terminating existing instance before restart");
        TAMZEL_CO_TRY_ASSIGN(const bool deleted, co_await calls.remove(instance_id));
        if (!deleted && found) co_return Err(BackendError::not_found(std::string(instance_id)));
        TAMZEL_CO_TRY(co_await calls.clear_request(instance_id, persistence::SignalKind::Cancel));
        TAMZEL_CO_TRY(co_await calls.clear_request(instance_id, persistence::SignalKind::Pause));
      }
      // Created where nothing stands, so that the run's writes stand on the
      // instance it created: one another caller stored meanwhile goes too,
      // whether or not it is there still when the delete comes.
      TAMZEL_CO_TRY_ASSIGN(const bool created, co_await calls.create(snapshot));
      if (created) co_return snapshot;
      replace = true;
      found = false;
    }
  }
  // Created only where no instance is stored: of callers racing to start
  // the id, one creates it, and each other one is answered as if it had come
  // after it (the instance exists, or is of another definition). One that
  // vanished again before it could be read is created after all.
  for (;;) {
    TAMZEL_CO_TRY_ASSIGN(const bool created, co_await calls.create(snapshot));
    if (created) co_return snapshot;
    TAMZEL_CO_TRY(co_await admission(calls, instance_id, definition_hash, ConflictPolicy::Fail));
  }
}

Async<Result<ResumeOutcome, RuntimeError>> prepare_resume_steps(persistence::Store& store,
                                                                std::string_view instance_id,
                                                                const DefinitionHash& definition_hash, Clock& clock,
                                                                persistence::RunFence* fence) {
  TAMZEL_CO_TRY(validate_instance_id(instance_id));
  TZ_EVENT(log::Level::Debug, kTarget, "preparing workflow resume");
  RunWrites writes(store, clock, fence);
  // Named, and one co_await each: GCC 12 mishandles temporaries that live
  // in a co_await's full-expression.
  Async<persistence::StoreResult<WorkflowSnapshot>> load =
      fence ? writes.load_fenced(instance_id) : writes.load(instance_id);
  TAMZEL_CO_TRY_ASSIGN(WorkflowSnapshot snapshot, co_await std::move(load));
  if (snapshot.definition_hash != definition_hash) {
    co_return Err(WorkflowError(WorkflowError::DefinitionMismatch{definition_hash, snapshot.definition_hash}));
  }
  if (auto status = snapshot.state.as_terminal_status()) {
    if (status->is<WorkflowStatus::Paused>()) co_return ResumeOutcome{ResumeOutcome::Paused{std::move(*status)}};
    co_return ResumeOutcome{ResumeOutcome::AlreadyTerminal{std::move(*status)}};
  }
  const auto parked = helpers::ResumeParkedPosition::of(*snapshot.state.position());
  auto resolved = co_await parked.resolve(writes, instance_id, snapshot, clock);
  if (!resolved && helpers::refused_as_too_large(resolved.error())) {
    // The parked instance can never move on: it fails with the refusal,
    // which names the value and the sizes.
    // Named: GCC 12 mishandles temporaries that live in a co_await's
    // full-expression.
    std::string refusal = resolved.error().message();
    TAMZEL_CO_TRY_ASSIGN(StatusReport failed, co_await fail_instance(writes, snapshot, std::move(refusal), clock));
    co_return ResumeOutcome{ResumeOutcome::NotReady{std::move(failed.status)}};
  }
  if (!resolved) {
    // Moved on by another writer since it was loaded: answered as stored.
    if (!resolved.error().as<RuntimeError::InstanceMovedOn>()) co_return Err(std::move(resolved).error());
    TAMZEL_CO_TRY_ASSIGN(StatusReport stored, co_await stored_report(writes, instance_id));
    co_return ResumeOutcome{ResumeOutcome::NotReady{std::move(stored.status)}};
  }
  if (std::optional<WorkflowStatus>& held = resolved.value()) {
    co_return ResumeOutcome{ResumeOutcome::NotReady{std::move(*held)}};
  }
  TAMZEL_CO_TRY_ASSIGN(SharedBytes input, get_resume_input(snapshot));
  co_return ResumeOutcome{ResumeOutcome::Ready{std::move(snapshot), std::move(input)}};
}

// The delay a parked run waits at, as its working snapshot records it.
TaskId waiting_node(const WorkflowSnapshot& snapshot) {
  const auto* in_progress = snapshot.state.get_if<WorkflowSnapshotState::InProgress>();
  if (!in_progress) return TaskId{};
  if (const auto* d = in_progress->position.get_if<ExecutionPosition::AtDelay>()) return d->delay_id;
  if (const auto* f = in_progress->position.get_if<ExecutionPosition::AtFork>()) return f->fork_id;
  return TaskId{};
}

std::string debug_optional_instant(const std::optional<UtcInstant>& t) {
  return t ? "Some(" + t->rfc3339_z() + ")" : std::string("None");
}

Async<Result<StatusReport, RuntimeError>> finalize_steps(persistence::Store& store, WorkflowSnapshot& snapshot,
                                                         Result<SharedBytes, RuntimeError> result, Clock& clock,
                                                         persistence::RunFence* fence) {
  TZ_EVENT(log::Level::Debug, kTarget, "finalizing workflow execution");
  RunWrites writes(store, clock, fence);
  if (result) {
    TZ_EVENT(log::Level::Info, kTarget, "workflow completed", {"instance_id", snapshot.instance_id});
    SharedBytes output = std::move(result).value();
    snapshot.mark_completed(output, clock.now());
    auto written = co_await save_final(writes, snapshot);
    if (!written && helpers::refused_as_too_large(written.error())) {
      std::string refusal = written.error().message();
      co_return co_await fail_instance(writes, snapshot, std::move(refusal), clock);
    }
    if (!written) co_return Err(std::move(written).error());
    if (!*written) co_return co_await stored_report(writes, snapshot.instance_id);
    co_return StatusReport{WorkflowStatus::Completed{}, std::move(output)};
  }
  RuntimeError error = std::move(result).error();
  // Another writer moved the instance on while this run went on: what is
  // stored stands, and is what the caller hears.
  if (error.as<RuntimeError::InstanceMovedOn>()) co_return co_await stored_report(writes, snapshot.instance_id);
  if (const WorkflowError* stop = error.workflow()) {
    const bool cancelled = stop->as<WorkflowError::Cancelled>() != nullptr;
    if (cancelled || stop->as<WorkflowError::Paused>()) {
      if (cancelled) {
        TZ_EVENT(log::Level::Info, kTarget, "workflow cancelled", {"instance_id", snapshot.instance_id});
      } else {
        TZ_EVENT(log::Level::Info, kTarget, "workflow paused", {"instance_id", snapshot.instance_id});
      }
      // The store applied the request; its details are in the stored
      // snapshot, not in the error. A snapshot that cannot be read (or no
      // longer holds that state) gives the status without details.
      auto stored = co_await writes.load(snapshot.instance_id);
      const WorkflowSnapshotState state = stored ? std::move(stored->state) : WorkflowSnapshotState();
      co_return StatusReport{cancelled ? cancelled_status(state) : paused_status(state), std::nullopt};
    }
    if (const auto* waiting = stop->as<WorkflowError::WaitingUntil>()) {
      const TaskId delay_id = waiting_node(snapshot);
      TZ_EVENT(log::Level::Info, kTarget, "workflow parked at delay", {"instance_id", snapshot.instance_id},
               {"delay_id", delay_id.to_hex()}, {"wake_at", waiting->wake_at.display()});
      co_return StatusReport{WorkflowStatus::Waiting{waiting->wake_at, delay_id}, std::nullopt};
    }
    if (const auto* awaiting = stop->as<WorkflowError::AwaitingSignal>()) {
      TZ_EVENT(log::Level::Info, kTarget, "workflow parked at signal", {"instance_id", snapshot.instance_id},
               {"signal_id", awaiting->signal_id.to_hex()}, {"signal_name", awaiting->signal_name},
               {"wake_at", log::Debug{debug_optional_instant(awaiting->wake_at)}});
      co_return StatusReport{
          WorkflowStatus::AwaitingSignal{awaiting->signal_id, awaiting->signal_name, awaiting->wake_at},
          std::nullopt};
    }
  }
  // A storage error says nothing about the workflow itself: the instance
  // stays as its last save left it, for a resume to go on from once the
  // store answers again, and the caller gets the error. Marked failed, a
  // run that a dropped connection merely interrupted would be over for good.
  // A value refused as too large to keep is another matter: the run could
  // never go past it, and fails with it below.
  if (error.as<BackendError>() && !helpers::refused_as_too_large(error)) {
    TZ_EVENT(log::Level::Error, kTarget, "workflow interrupted by a storage error", {"instance_id", snapshot.instance_id},
             {"error", error.message()});
    co_return Err(std::move(error));
  }
  std::string text = error.message();
  co_return co_await fail_instance(writes, snapshot, std::move(text), clock);
}

}  // namespace

Result<void, RuntimeError> check_instance_id_length(std::string_view instance_id) {
  if (instance_id.size() > InstanceIdError::kMaxLength) {
    return Err(InstanceIdError{InstanceIdError::Kind::TooLong, instance_id.size()});
  }
  return {};
}

Result<void, RuntimeError> validate_instance_id(std::string_view instance_id) {
  if (instance_id.empty()) return Err(InstanceIdError{InstanceIdError::Kind::Empty, 0});
  return check_instance_id_length(instance_id);
}

Async<Result<std::optional<StatusReport>, RuntimeError>> check_existing_instance(
    persistence::Store& store, std::string_view instance_id, const DefinitionHash& definition_hash,
    ConflictPolicy conflict_policy, Clock& clock, persistence::RunFence* fence) {
  RunWrites calls(store, clock, fence);
  co_return co_await admission(calls, instance_id, definition_hash, conflict_policy);
}

Async<Result<WorkflowSnapshot, RuntimeError>> prepare_run(persistence::Store& store, std::string_view instance_id,
                                                          DefinitionHash definition_hash, TaskHint first_task,
                                                          ConflictPolicy conflict_policy, SharedBytes input,
                                                          Clock& clock, persistence::RunFence* fence) {
  log::Span span = TZ_SPAN(log::Level::Info, kTarget, "lifecycle.prepare_run",
                           {"definition_hash", log::Debug{definition_hash.debug_text()}},
                           {"first_task", log::Debug{first_task.debug_text()}},
                           {"conflict_policy", log::Debug{std::string(debug_text(conflict_policy))}},
                           {"instance_id", instance_id});
  co_return co_await in_span(std::move(span), prepare_run_steps(store, instance_id, definition_hash,
                                                                std::move(first_task), conflict_policy,
                                                                std::move(input), clock, fence));
}

Async<Result<CreatedInstance, RuntimeError>> create_instance(persistence::Store& store, std::string_view instance_id,
                                                             DefinitionHash definition_hash, TaskHint first_task,
                                                             ConflictPolicy conflict_policy, SharedBytes input,
                                                             Clock& clock, persistence::RunFence* fence) {
  for (;;) {
    auto prepared =
        co_await prepare_run(store, instance_id, definition_hash, first_task, conflict_policy, input, clock, fence);
    if (prepared) co_return CreatedInstance(std::move(prepared).value());
    RuntimeError error = std::move(prepared).error();
    if (conflict_policy != ConflictPolicy::UseExisting || !error.as<RuntimeError::InstanceAlreadyExists>()) {
      co_return Err(std::move(error));
    }
    // Another caller created it first: its instance is what this one reports.
    TAMZEL_CO_TRY_ASSIGN(std::optional<StatusReport> existing,
                         co_await check_existing_instance(store, instance_id, definition_hash, conflict_policy,
                                                          clock, fence));
    if (existing) co_return CreatedInstance(std::move(*existing));
  }
}

Async<Result<ResumeOutcome, RuntimeError>> prepare_resume(persistence::Store& store, std::string_view instance_id,
                                                          const DefinitionHash& definition_hash, Clock& clock,
                                                          persistence::RunFence* fence) {
  log::Span span = TZ_SPAN(log::Level::Info, kTarget, "lifecycle.prepare_resume",
                           {"definition_hash", log::Debug{definition_hash.debug_text()}},
                           {"instance_id", instance_id});
  co_return co_await in_span(std::move(span),
                             prepare_resume_steps(store, instance_id, definition_hash, clock, fence));
}

Result<SharedBytes, RuntimeError> get_resume_input(const WorkflowSnapshot& snapshot) {
  const auto* in_progress = snapshot.state.get_if<WorkflowSnapshotState::InProgress>();
  if (!in_progress) return Err(cannot_resume("workflow not in progress"));
  if (!in_progress->completed_tasks.empty()) {
    if (auto last = snapshot.get_last_task_output()) return *last;
    return Err(cannot_resume("no task results available"));
  }
  if (snapshot.initial_input) return *snapshot.initial_input;
  return Err(cannot_resume("no completed tasks and initial input not stored"));
}

Async<Result<StatusReport, RuntimeError>> finalize_execution(persistence::Store& store, WorkflowSnapshot& snapshot,
                                                             Result<SharedBytes, RuntimeError> result, Clock& clock,
                                                             persistence::RunFence* fence) {
  log::Span span = TZ_SPAN(log::Level::Info, kTarget, "lifecycle.finalize", {"instance_id", snapshot.instance_id});
  co_return co_await in_span(std::move(span), finalize_steps(store, snapshot, std::move(result), clock, fence));
}

}  // namespace tamzel::runtime::lifecycle
