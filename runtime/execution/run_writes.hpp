#pragma once
// Every store call of one durable run: its reads, its request looks and its
// writes. Each write lands only over the instance as the run last read or
// wrote it (persistence::RunFence): finding it moved on by another writer (a
// worker's save, a signal that ended a wait, a poll's move, an applied
// request, another run), a write stores nothing and the run stops with
// InstanceMovedOn, for finalization to report what is stored. Bodies may
// still run on both sides; no result is written over another.
//
// A call the store itself failed is tried again, as a worker's settle is
// (runtime/async/write_retry.hpp): a session ended under the run, at any of
// its calls, does not end the run, nor drop a body's result in hand. A
// retry may find what an earlier attempt did before its answer was lost
// (the connection broke after the commit): a create, a save, a park or a
// take at a wait, or a branch's results find the instance stored or moved
// on, and ask whether that is the run's own write, told by the mark every
// attempt at one write carries (a store without marks tells it where it
// can compare the state written); a request look finds the request already
// applied. Each goes on from there.
//
// The calls are tried again only under the run's fence, whose mark tells
// the run's own writes from any other. A caller without a fence (a client
// that only creates an instance for workers) makes each call once and hears
// the first failure; the writes are then made as before fences (over any
// state that has not finished).
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/async.hpp"
#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/model/hash32.hpp"
#include "core/model/snapshot.hpp"
#include "persistence/backend.hpp"
#include "runtime/async/clock.hpp"
#include "runtime/error.hpp"

namespace tamzel::runtime {

class RunWrites {
 public:
  // `clock` waits out the pauses between attempts (a stopped run's clock
  // ends them) and measures their bound.
  RunWrites(persistence::Store& store, Clock& clock, persistence::RunFence* fence = nullptr)
      : store_(store), clock_(clock), fence_(fence) {}

  persistence::Store& store() const { return store_; }
  persistence::RunFence* fence() const { return fence_; }

  // ---- Reads and looks ----
  // The stored instance (find_snapshot); none when nothing is stored.
  Async<persistence::StoreResult<std::optional<WorkflowSnapshot>>> find(std::string_view instance_id);
  // The stored instance (load_snapshot); NotFound when nothing is stored.
  Async<persistence::StoreResult<WorkflowSnapshot>> load(std::string_view instance_id);
  // The same, with the run's fence set to it (load_snapshot_fenced); only
  // under a fence.
  Async<persistence::StoreResult<WorkflowSnapshot>> load_fenced(std::string_view instance_id);
  // A pending cancel, else a pending pause, applied
  // (check_and_apply_requests): the kind applied, none when neither was.
  Async<persistence::StoreResult<std::optional<persistence::SignalKind>>> apply_requests(
      std::string_view instance_id, std::optional<TaskId> interrupted_at_task);

  // ---- Writes ----
  // The instance created where none is stored (insert_snapshot_if_absent),
  // the fence then standing on it: false when one was stored, nothing
  // written.
  Async<persistence::StoreResult<bool>> create(const WorkflowSnapshot& snapshot);
  // The instance deleted with its outputs (delete_snapshot): false when
  // none was stored.
  Async<persistence::StoreResult<bool>> remove(std::string_view instance_id);
  // A pending request of that kind removed (clear_signal).
  Async<persistence::StoreStatus> clear_request(std::string_view instance_id, persistence::SignalKind kind);
  // The snapshot saved (save_snapshot_unless_finished_noting_requests);
  // answers whether a lifecycle request may be pending.
  Async<Result<bool, RuntimeError>> save(const WorkflowSnapshot& snapshot);
  // Task outputs recorded in one write (save_task_results).
  Async<Result<void, RuntimeError>> save_results(std::string_view instance_id,
                                                 const std::vector<TaskResult>& results);
  // The park at a signal wait, or the end of it with a buffered payload
  // (park_at_wait): the payload taken, none when parked.
  Async<Result<std::optional<SharedBytes>, RuntimeError>> park_at_wait(
      const WorkflowSnapshot& parked, std::string_view signal_name,
      const persistence::SignalStore::EventRecorder& record, std::size_t copies);
  // The oldest buffered payload taken at `wait` and its recording saved
  // (consume_event_and_save); none when nothing was buffered.
  Async<Result<std::optional<SharedBytes>, RuntimeError>> take_event(
      std::string_view instance_id, const ExecutionPosition::AtSignal& wait,
      const persistence::SignalStore::EventRecorder& record, std::size_t copies);

 private:
  // `attempt` made, and under a fence made again while the store fails
  // worth retrying; `verdict` judges a retried attempt's answer (see
  // WriteRetry::run). `what` names the call in the log: "saving the run's
  // state".
  template <class T, class Attempt, class Verdict>
  Async<persistence::StoreResult<T>> retried(std::string_view instance_id, std::string_view what,
                                             const Attempt& attempt, const Verdict& verdict);
  // A fresh mark for the next write, which all its attempts carry.
  void mark_next_write();
  // What the run's own write at the wait `wait_id` (a park, `parked`
  // where the run knows it, or a take) made of the instance, where the
  // store holds that write (holds_run_write) after its answer was lost:
  // the wait parked, or ended with a payload. None where the store holds
  // another writer's state.
  struct AtWait {
    std::optional<SharedBytes> taken;  // none: parked there
  };
  Async<persistence::StoreResult<std::optional<AtWait>>> landed_at_wait(std::string_view instance_id,
                                                                        const WorkflowSnapshot* parked,
                                                                        TaskId wait_id);

  persistence::Store& store_;
  Clock& clock_;
  persistence::RunFence* fence_;
};

}  // namespace tamzel::runtime
