#include "runtime/execution/run_writes.hpp"

#include <utility>

#include "core/log/log.hpp"
#include "runtime/async/write_retry.hpp"

namespace tamzel::runtime {

namespace {

constexpr const char* kTarget = "tamzel_runtime::execution::run_writes";

using persistence::StoreResult;

RuntimeError moved_on(std::string_view instance_id) {
  return RuntimeError::InstanceMovedOn{std::string(instance_id)};
}

// A verdict for writes whose retries cannot tell their own earlier write:
// an answer stands as it is.
template <class T>
Async<StoreResult<std::optional<T>>> as_answered(const T& answer) {
  co_return std::optional<T>(answer);
}

}  // namespace

void RunWrites::mark_next_write() {
  if (fence_ != nullptr) fence_->mark = persistence::SettleMark::fresh();
}

template <class T, class Attempt, class Verdict>
Async<StoreResult<T>> RunWrites::retried(std::string_view instance_id, const Attempt& attempt,
                                         const Verdict& verdict) {
  StoreResult<T> first = co_await attempt();
  if (first || !worth_retrying(first.error())) co_return first;
  WriteRetry retry{kWriteRetryWithoutLease, &clock_};
  retry.pause = [this](Duration pause) { return clock_.sleep_for(pause); };
  retry.on_retry = [instance_id](unsigned n, const BackendError& error, Duration retry_in) {
    TZ_EVENT(log::Level::Warn, kTarget, "saving the run's state failed, trying again", {"instance_id", instance_id},
             {"attempt", n}, {"error", error.display()}, {"retry_in", log::Debug{retry_in.debug_text()}});
  };
  retry.on_give_up = [instance_id](unsigned attempts, const BackendError& error) {
    TZ_EVENT(log::Level::Error, kTarget, "saving the run's state failed; giving it up", {"instance_id", instance_id},
             {"attempts", attempts}, {"error", error.display()});
  };
  // Named: GCC 12 destroys a class temporary of a co_await's full-expression twice.
  Async<StoreResult<T>> retrying = retry.run<T>(std::move(first).error(), attempt, verdict);
  co_return co_await std::move(retrying);
}

Async<Result<bool, RuntimeError>> RunWrites::save(const WorkflowSnapshot& snapshot) {
  mark_next_write();
  auto attempt = [&]() { return store_.save_snapshot_unless_finished_noting_requests(snapshot, fence_); };
  // A retry finding the fence failed may be looking at its own earlier
  // attempt, stored before that attempt's answer was lost.
  auto verdict = [&](const persistence::NotedSave& answer) -> Async<StoreResult<std::optional<persistence::NotedSave>>> {
    if (answer.written || fence_ == nullptr) co_return std::optional(answer);
    auto held = co_await store_.holds_run_write(snapshot, *fence_);
    if (!held) co_return Err(std::move(held).error());
    if (!*held) co_return std::optional(answer);
    TZ_EVENT(log::Level::Debug, kTarget, "an earlier attempt had saved the run's state",
             {"instance_id", snapshot.instance_id});
    co_return std::optional(persistence::NotedSave{.written = true, .requests_may_wait = true});
  };
  auto saved = co_await retried<persistence::NotedSave>(snapshot.instance_id, attempt, verdict);
  if (!saved) co_return Err(RuntimeError(std::move(saved).error()));
  if (!saved->written) co_return Err(moved_on(snapshot.instance_id));
  co_return saved->requests_may_wait;
}

Async<Result<void, RuntimeError>> RunWrites::save_results(std::string_view instance_id,
                                                          const std::vector<TaskResult>& results) {
  mark_next_write();
  auto attempt = [&]() { return store_.save_task_results(instance_id, results, fence_); };
  auto written = co_await retried<bool>(instance_id, attempt, as_answered<bool>);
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
  auto done = co_await retried<WaitPark>(parked.instance_id, attempt, as_answered<WaitPark>);
  if (!done) co_return Err(RuntimeError(std::move(done).error()));
  if (!done->written) co_return Err(moved_on(parked.instance_id));
  co_return std::move(done->taken);
}

Async<Result<std::optional<SharedBytes>, RuntimeError>> RunWrites::take_event(
    std::string_view instance_id, std::string_view signal_name,
    const persistence::SignalStore::EventRecorder& record, std::size_t copies) {
  using Taken = std::optional<SharedBytes>;
  mark_next_write();
  auto attempt = [&]() { return store_.consume_event_and_save(instance_id, signal_name, record, copies, fence_); };
  auto taken = co_await retried<Taken>(instance_id, attempt, as_answered<Taken>);
  if (!taken) co_return Err(RuntimeError(std::move(taken).error()));
  co_return std::move(*taken);
}

}  // namespace tamzel::runtime
