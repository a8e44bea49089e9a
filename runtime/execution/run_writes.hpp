#pragma once
// Every write of one durable run. Each lands only over the instance as the
// run last read or wrote it (persistence::RunFence): finding it moved on by
// another writer (a worker's save, a signal that ended a wait, a poll's
// move, an applied request, another run), a write stores nothing and the run
// stops with InstanceMovedOn, for finalization to report what is stored.
// Bodies may still run on both sides; no result is written over another.
//
// A write the store itself failed is tried again, as a worker's settle is
// (runtime/async/write_retry.hpp): a body's result in hand is not dropped
// at the first failed save, for a failure that rolled back. A retry that
// finds the fence failed asks whether an earlier attempt had stored the
// same save after all (its answer lost) and goes on from it if so.
//
// Without a fence the writes are made as before fences (over any state that
// has not finished): what a caller that runs no instance of its own gets.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/async.hpp"
#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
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
  // The oldest buffered payload taken and its recording saved
  // (consume_event_and_save); none when nothing was buffered.
  Async<Result<std::optional<SharedBytes>, RuntimeError>> take_event(
      std::string_view instance_id, std::string_view signal_name,
      const persistence::SignalStore::EventRecorder& record, std::size_t copies);

 private:
  // `attempt` made, and made again while the store fails worth retrying;
  // `verdict` judges a retried attempt's answer (see WriteRetry::run).
  template <class T, class Attempt, class Verdict>
  Async<persistence::StoreResult<T>> retried(std::string_view instance_id, const Attempt& attempt,
                                             const Verdict& verdict);
  // A fresh mark for the next write, which all its attempts carry.
  void mark_next_write();

  persistence::Store& store_;
  Clock& clock_;
  persistence::RunFence* fence_;
};

}  // namespace tamzel::runtime
