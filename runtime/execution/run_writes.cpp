#include "runtime/execution/run_writes.hpp"

#include <string>
#include <utility>

#include "core/log/log.hpp"
#include "runtime/async/write_retry.hpp"

namespace tamzel::runtime {

namespace {

constexpr const char* kTarget = "tamzel_runtime::execution::run_writes";

using persistence::SignalKind;
using persistence::StoreResult;
using persistence::StoreStatus;

RuntimeError moved_on(std::string_view instance_id) {
  return RuntimeError::InstanceMovedOn{std::string(instance_id)};
}

// A verdict for calls whose retries cannot meet an earlier attempt's work
// (reads, and writes that would find the fence failed): an answer stands as
// it is.
template <class T>
Async<StoreResult<std::optional<T>>> as_answered(const T& answer) {
  co_return std::optional<T>(answer);
}

}  // namespace

void RunWrites::mark_next_write() {
  if (fence_ != nullptr) fence_->mark = persistence::SettleMark::fresh();
}

Async<StoreResult<std::optional<RunWrites::AtWait>>> RunWrites::landed_at_wait(std::string_view instance_id,
                                                                              const WorkflowSnapshot* parked,
                                                                              TaskId wait_id) {
  auto held = co_await store_.holds_run_write(instance_id, parked, *fence_);
  if (!held) co_return Err(std::move(held).error());
  if (!*held) co_return std::optional<AtWait>();
  persistence::RunFence now;
  auto stored = co_await store_.load_snapshot_fenced(instance_id, now);
  if (!stored) co_return Err(std::move(stored).error());
  // Read after the store said the run's write stands: another writer's
  // since (a send that ended the parked wait) is not the run's.
  const bool same = now.incarnation == fence_->incarnation && now.version == fence_->version &&
                    (!now.state || (fence_->state && *now.state == *fence_->state));
  if (!same) co_return std::optional<AtWait>();
  if (const ExecutionPosition::AtSignal* at = stored->signal_wait(); at && at->signal_id == wait_id) {
    co_return std::optional(AtWait{});
  }
  const TaskResult* ended = stored->get_task_result(wait_id);
  if (ended == nullptr) co_return std::optional<AtWait>();
  TZ_EVENT(log::Level::Debug, kTarget, "an earlier attempt had ended the wait with a buffered event",
           {"instance_id", instance_id});
  co_return std::optional(AtWait{.taken = or_empty(ended->output)});
}

template <class T, class Attempt, class Verdict>
Async<StoreResult<T>> RunWrites::retried(std::string_view instance_id, std::string_view what, const Attempt& attempt,
                                         const Verdict& verdict) {
  StoreResult<T> first = co_await attempt();
  if (first || fence_ == nullptr || !worth_retrying(first.error())) co_return first;
  WriteRetry retry{kWriteRetryWithoutLease, &clock_};
  retry.pause = [this](Duration pause) { return clock_.sleep_for(pause); };
  retry.on_retry = [instance_id, what](unsigned n, const BackendError& error, Duration retry_in) {
    TZ_EVENT(log::Level::Warn, kTarget, std::string(what) + " failed, trying again", {"instance_id", instance_id},
             {"attempt", n}, {"error", error.display()}, {"retry_in", log::Debug{retry_in.debug_text()}});
  };
  retry.on_give_up = [instance_id, what](unsigned attempts, const BackendError& error) {
    TZ_EVENT(log::Level::Error, kTarget, std::string(what) + " failed; giving it up", {"instance_id", instance_id},
             {"attempts", attempts}, {"error", error.display()});
  };
  // Named: GCC 12 destroys a class temporary of a co_await's full-expression twice.
  Async<StoreResult<T>> retrying = retry.run<T>(std::move(first).error(), attempt, verdict);
  co_return co_await std::move(retrying);
}

Async<StoreResult<std::optional<WorkflowSnapshot>>> RunWrites::find(std::string_view instance_id) {
  using Found = std::optional<WorkflowSnapshot>;
  auto attempt = [&]() { return store_.find_snapshot(instance_id); };
  co_return co_await retried<Found>(instance_id, "reading the instance", attempt, as_answered<Found>);
}

Async<StoreResult<WorkflowSnapshot>> RunWrites::load(std::string_view instance_id) {
  auto attempt = [&]() { return store_.load_snapshot(instance_id); };
  co_return co_await retried<WorkflowSnapshot>(instance_id, "reading the instance", attempt,
                                               as_answered<WorkflowSnapshot>);
}

Async<StoreResult<WorkflowSnapshot>> RunWrites::load_fenced(std::string_view instance_id) {
  auto attempt = [&]() { return store_.load_snapshot_fenced(instance_id, *fence_); };
  co_return co_await retried<WorkflowSnapshot>(instance_id, "reading the instance", attempt,
                                               as_answered<WorkflowSnapshot>);
}

Async<StoreResult<std::optional<SignalKind>>> RunWrites::apply_requests(std::string_view instance_id,
                                                                         std::optional<TaskId> interrupted_at_task) {
  using Applied = std::optional<SignalKind>;
  auto attempt = [&]() { return store_.check_and_apply_requests(instance_id, interrupted_at_task, fence_); };
  // A retry that finds nothing to apply may come after an earlier attempt
  // that applied the request and lost the answer: the instance then stands
  // cancelled or paused, and the run stops as that attempt would have made
  // it stop. (So it does too for a request another party applied meanwhile:
  // the run could not have gone on over it.)
  auto verdict = [&](const Applied& applied) -> Async<StoreResult<std::optional<Applied>>> {
    if (applied) co_return std::optional<Applied>(applied);
    auto stored = co_await store_.load_snapshot(instance_id);
    if (!stored) co_return Err(std::move(stored).error());
    if (stored->state.is<WorkflowSnapshotState::Cancelled>()) co_return std::optional<Applied>(SignalKind::Cancel);
    if (stored->state.is<WorkflowSnapshotState::Paused>()) co_return std::optional<Applied>(SignalKind::Pause);
    co_return std::optional<Applied>(applied);
  };
  co_return co_await retried<Applied>(instance_id, "looking for requests", attempt, verdict);
}

Async<StoreResult<bool>> RunWrites::create(const WorkflowSnapshot& snapshot) {
  mark_next_write();
  auto attempt = [&]() { return store_.insert_snapshot_if_absent(snapshot, fence_); };
  // A retry finding an instance stored may be looking at the run's own,
  // created by an earlier attempt whose answer was lost. Only the mark that
  // attempt wrote tells it from one another caller created meanwhile under
  // the same id (the same definition and input, maybe), which the run must
  // not take for its own.
  auto verdict = [&](bool created) -> Async<StoreResult<std::optional<bool>>> {
    if (created) co_return std::optional(true);
    auto held = co_await store_.holds_run_write(snapshot.instance_id, &snapshot, *fence_);
    if (!held) co_return Err(std::move(held).error());
    if (*held) {
      TZ_EVENT(log::Level::Debug, kTarget, "an earlier attempt had created the instance",
               {"instance_id", snapshot.instance_id});
    }
    co_return std::optional(*held);
  };
  co_return co_await retried<bool>(snapshot.instance_id, "creating the instance", attempt, verdict);
}

Async<StoreResult<bool>> RunWrites::remove(std::string_view instance_id) {
  auto attempt = [&]() -> Async<StoreResult<bool>> {
    StoreStatus deleted = co_await store_.delete_snapshot(instance_id);
    if (deleted) co_return true;
    if (deleted.error().kind == BackendError::Kind::NotFound) co_return false;
    co_return Err(std::move(deleted).error());
  };
  // Nothing left to delete on a retry: the earlier attempt deleted it
  // before its answer was lost (or another caller did); it is gone.
  auto verdict = [](bool) -> Async<StoreResult<std::optional<bool>>> { co_return std::optional(true); };
  co_return co_await retried<bool>(instance_id, "deleting the instance", attempt, verdict);
}

Async<StoreStatus> RunWrites::clear_request(std::string_view instance_id, SignalKind kind) {
  auto attempt = [&]() -> Async<StoreResult<bool>> {
    StoreStatus cleared = co_await store_.clear_signal(instance_id, kind);
    if (!cleared) co_return Err(std::move(cleared).error());
    co_return true;
  };
  auto cleared = co_await retried<bool>(instance_id, "clearing a request", attempt, as_answered<bool>);
  if (!cleared) co_return Err(std::move(cleared).error());
  co_return StoreStatus();
}

Async<Result<bool, RuntimeError>> RunWrites::save(const WorkflowSnapshot& snapshot) {
  mark_next_write();
  auto attempt = [&]() { return store_.save_snapshot_unless_finished_noting_requests(snapshot, fence_); };
  // A retry finding the fence failed may be looking at its own earlier
  // attempt, stored before that attempt's answer was lost.
  using Noted = persistence::NotedSave;
  auto verdict = [&](const Noted& answer) -> Async<StoreResult<std::optional<Noted>>> {
    if (answer.written) co_return std::optional(answer);
    auto held = co_await store_.holds_run_write(snapshot.instance_id, &snapshot, *fence_);
    if (!held) co_return Err(std::move(held).error());
    if (!*held) co_return std::optional(answer);
    TZ_EVENT(log::Level::Debug, kTarget, "an earlier attempt had saved the run's state",
             {"instance_id", snapshot.instance_id});
    co_return std::optional(Noted{.written = true, .requests_may_wait = true});
  };
  auto saved = co_await retried<Noted>(snapshot.instance_id, "saving the run's state", attempt, verdict);
  if (!saved) co_return Err(RuntimeError(std::move(saved).error()));
  if (!saved->written) co_return Err(moved_on(snapshot.instance_id));
  co_return saved->requests_may_wait;
}

Async<Result<void, RuntimeError>> RunWrites::save_results(std::string_view instance_id,
                                                          const std::vector<TaskResult>& results) {
  mark_next_write();
  auto attempt = [&]() { return store_.save_task_results(instance_id, results, fence_); };
  // A retry finding the fence failed may be looking at its own earlier
  // attempt, recorded before that attempt's answer was lost.
  auto verdict = [&](bool written) -> Async<StoreResult<std::optional<bool>>> {
    if (written) co_return std::optional(true);
    auto held = co_await store_.holds_run_write(instance_id, nullptr, *fence_);
    if (!held) co_return Err(std::move(held).error());
    co_return std::optional(*held);
  };
  auto written = co_await retried<bool>(instance_id, "saving the run's state", attempt, verdict);
  if (!written) co_return Err(RuntimeError(std::move(written).error()));
  if (!*written) co_return Err(moved_on(instance_id));
  co_return Result<void, RuntimeError>();
}

Async<Result<std::optional<SharedBytes>, RuntimeError>> RunWrites::park_at_wait(
    const WorkflowSnapshot& parked, std::string_view signal_name,
    const persistence::SignalStore::EventRecorder& record, std::size_t copies) {
  using WaitPark = persistence::SignalStore::WaitPark;
  mark_next_write();
  auto attempt = [&]() { return store_.park_at_wait(parked, signal_name, record, copies, fence_); };
  // A retry finding the fence failed may be looking at its own earlier
  // attempt, which parked the instance or ended the wait with an event
  // before its answer was lost. The event is then gone from the buffer:
  // its payload is read back from the state written, and recorded again
  // (a later attempt may have recorded another event it did not keep).
  auto verdict = [&](const WaitPark& answer) -> Async<StoreResult<std::optional<WaitPark>>> {
    if (answer.written) co_return std::optional(answer);
    auto landed = co_await landed_at_wait(parked.instance_id, &parked, parked.signal_wait()->signal_id);
    if (!landed) co_return Err(std::move(landed).error());
    if (!*landed) co_return std::optional(answer);
    if ((*landed)->taken) record(*(*landed)->taken);
    co_return std::optional(WaitPark{.written = true, .taken = std::move((*landed)->taken)});
  };
  auto done = co_await retried<WaitPark>(parked.instance_id, "saving the run's state", attempt, verdict);
  if (!done) co_return Err(RuntimeError(std::move(done).error()));
  if (!done->written) co_return Err(moved_on(parked.instance_id));
  co_return std::move(done->taken);
}

Async<Result<std::optional<SharedBytes>, RuntimeError>> RunWrites::take_event(
    std::string_view instance_id, const ExecutionPosition::AtSignal& wait,
    const persistence::SignalStore::EventRecorder& record, std::size_t copies) {
  using Taken = std::optional<SharedBytes>;
  mark_next_write();
  auto attempt = [&]() {
    return store_.consume_event_and_save(instance_id, wait.signal_name, record, copies, fence_);
  };
  // As a park's: a retry that takes nothing may follow its own earlier
  // attempt, which took the event and lost the answer.
  auto verdict = [&](const Taken& answer) -> Async<StoreResult<std::optional<Taken>>> {
    if (answer) co_return std::optional(answer);
    auto landed = co_await landed_at_wait(instance_id, nullptr, wait.signal_id);
    if (!landed) co_return Err(std::move(landed).error());
    if (!*landed || !(*landed)->taken) co_return std::optional(answer);
    record(*(*landed)->taken);
    co_return std::optional(std::move((*landed)->taken));
  };
  auto taken = co_await retried<Taken>(instance_id, "saving the run's state", attempt, verdict);
  if (!taken) co_return Err(RuntimeError(std::move(taken).error()));
  co_return std::move(*taken);
}

}  // namespace tamzel::runtime
