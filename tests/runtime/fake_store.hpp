/*
 * Implements persistence::Store over three public maps keyed by instance id: snapshots, pending
 * signal requests by kind, and named event queues. Each overridden storage operation first calls
 * enter, which logs the operation name, runs the before hook and counts down injected failures,
 * and touches the maps only when enter returns nothing. Tests can also read and write the maps
 * directly, or use request, pending and buffered, which skip enter and so are never logged, hooked
 * or failed. The two check operations share apply, which marks the stored snapshot and consumes
 * the request in one step.
 */
#pragma once
// A single-threaded stand-in for the in-memory store, with the semantics the
// engine relies on (a task result recorded in the stored snapshot in place,
// requests applied by the check operations, first-in first-out event
// buffers) plus what tests need: a log of the operations called, a copy of
// every snapshot saved, failures injected by operation name, and a hook run
// before each operation.
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "persistence/backend.hpp"

namespace tamzel::runtime::testing {

class FakeStore final : public persistence::Store {
 public:
  using SignalKind = persistence::SignalKind;
  using SignalRequest = persistence::SignalRequest;
  // Shorthand for the result type the operations return; Status is the success with no value.
  template <class T>
  using R = persistence::StoreResult<T>;
  using Status = persistence::StoreStatus;

  // std::less<> lets find take the string_view ids every operation receives without building a
  // std::string first.
  std::map<std::string, WorkflowSnapshot, std::less<>> snapshots;
  // Holds at most one request per kind per instance, so a second request of the same kind replaces
  // the first. An instance's entry is erased once its last kind is cleared or applied, so an empty
  // inner map never stays behind.
  std::map<std::string, std::map<SignalKind, SignalRequest>, std::less<>> signals;
  // Instance id, then event name, then a first-in first-out queue of payloads; consume_event
  // erases emptied queues and emptied instance entries.
  std::map<std::string, std::map<std::string, std::deque<SharedBytes>, std::less<>>, std::less<>> events;

  // Every operation called, by name, in order.
  std::vector<std::string> calls;
  // A copy of every snapshot saved with save_snapshot, in order.
  std::vector<WorkflowSnapshot> saved;
  // Runs before each operation with its name (e.g. to store a request while
  // a run is under way).
  std::function<void(std::string_view op)> before;

  // The `nth` next call of `op` fails with `error` (1: the very next).
  void fail(std::string op, int nth = 1, BackendError error = BackendError::backend("injected failure")) {
    failures_.push_back({std::move(op), nth, std::move(error)});
  }

  // Counts only calls that went through enter, so request, pending, buffered and the claim and
  // task-listing overrides never add to it.
  std::size_t count(std::string_view op) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c == op;
    return n;
  }

  // Reads the map directly, with no call logged, hook run or failure injected; the id must already
  // have a snapshot.
  const WorkflowSnapshot& stored(std::string_view id) const { return snapshots.find(id)->second; }

  void request(std::string_view id, SignalKind kind, std::optional<std::string> reason = std::nullopt,
               std::optional<std::string> by = std::nullopt) {
    // Bypasses enter, and fixes requested_at at Unix time 0, which check_and_pause later copies
    // into the pause it records.
    signals[std::string(id)][kind] = SignalRequest{std::move(reason), std::move(by), UtcInstant::from_unix(0)};
  }
  bool pending(std::string_view id, SignalKind kind) const {
    auto it = signals.find(id);
    // True until apply consumes the request or clear_signal removes it.
    return it != signals.end() && it->second.count(kind);
  }
  // Returns 0 when either the instance or the name has no entry, which is also what remains after
  // the last payload is consumed, since consume_event erases both levels once they are empty.
  std::size_t buffered(std::string_view id, std::string_view name) const {
    auto it = events.find(id);
    if (it == events.end()) return 0;
    auto q = it->second.find(name);
    return q == it->second.end() ? 0 : q->second.size();
  }

  Async<Status> save_snapshot(const WorkflowSnapshot& snapshot) override {
    if (auto e = enter("save_snapshot")) co_return Err(std::move(*e));
    // The copy goes into saved before the map is overwritten, so saved keeps every version in call
    // order while snapshots holds only the latest; a save failed by enter adds to neither.
    saved.push_back(snapshot);
    snapshots.insert_or_assign(snapshot.instance_id, snapshot);
    co_return Status();
  }
  Async<R<WorkflowSnapshot>> load_snapshot(std::string_view id) override {
    if (auto e = enter("load_snapshot")) co_return Err(std::move(*e));
    auto it = snapshots.find(id);
    // An unknown id is a not_found error carrying that id, not an empty result.
    if (it == snapshots.end()) co_return Err(BackendError::not_found(std::string(id)));
    co_return it->second;
  }
  Async<Status> delete_snapshot(std::string_view id) override {
    if (auto e = enter("delete_snapshot")) co_return Err(std::move(*e));
    auto it = snapshots.find(id);
    if (it == snapshots.end()) co_return Err(BackendError::not_found(std::string(id)));
    // Only the snapshot goes; pending requests and buffered events for the id stay in their maps.
    snapshots.erase(it);
    co_return Status();
  }
  Async<Status> save_task_result(std::string_view id, TaskId task, SharedBytes output) override {
    if (auto e = enter("save_task_result")) co_return Err(std::move(*e));
    auto it = snapshots.find(id);
    if (it == snapshots.end()) co_return Err(BackendError::not_found(std::string(id)));
    // The result is recorded inside the stored snapshot itself, so a later load_snapshot or
    // load_task_result sees it; with no snapshot the call fails not_found and the output is
    // dropped.
    it->second.mark_task_completed(task, std::move(output));
    co_return Status();
  }
  Async<R<std::optional<SharedBytes>>> load_task_result(std::string_view id, TaskId task) override {
    if (auto e = enter("load_task_result")) co_return Err(std::move(*e));
    auto it = snapshots.find(id);
    if (it == snapshots.end()) co_return Err(BackendError::not_found(std::string(id)));
    // A stored snapshot without a result for that task gives an empty optional, whereas a missing
    // snapshot is an error.
    co_return it->second.get_task_result_bytes(task);
  }
  Async<Status> store_signal(std::string_view id, SignalKind kind, SignalRequest request) override {
    if (auto e = enter("store_signal")) co_return Err(std::move(*e));
    // Needs no snapshot: a request can be stored for any id, and it replaces an earlier request of
    // the same kind.
    signals[std::string(id)][kind] = std::move(request);
    co_return Status();
  }
  Async<R<std::optional<SignalRequest>>> get_signal(std::string_view id, SignalKind kind) override {
    if (auto e = enter("get_signal")) co_return Err(std::move(*e));
    auto it = signals.find(id);
    // Reads without consuming; a missing request is a successful empty optional, not an error.
    if (it == signals.end() || !it->second.count(kind)) co_return std::optional<SignalRequest>();
    co_return std::optional<SignalRequest>(it->second.at(kind));
  }
  Async<Status> clear_signal(std::string_view id, SignalKind kind) override {
    if (auto e = enter("clear_signal")) co_return Err(std::move(*e));
    if (auto it = signals.find(id); it != signals.end()) {
      it->second.erase(kind);
      // Clearing a request that is not there still succeeds.
      if (it->second.empty()) signals.erase(it);
    }
    co_return Status();
  }
  Async<R<bool>> check_and_cancel(std::string_view id, std::optional<TaskId> at) override {
    if (auto e = enter("check_and_cancel")) co_return Err(std::move(*e));
    co_return apply(id, SignalKind::Cancel, [&](WorkflowSnapshot& s, const SignalRequest& r) {
      // Records the stored request's reason and requester together with the position at passed by
      // the caller; apply runs this lambda before returning, while at is still alive.
      s.mark_cancelled(r.reason, r.requested_by, at);
    });
  }
  Async<R<bool>> check_and_pause(std::string_view id) override {
    if (auto e = enter("check_and_pause")) co_return Err(std::move(*e));
    co_return apply(id, SignalKind::Pause, [&](WorkflowSnapshot& s, const SignalRequest& r) {
      // The stored requested_at is carried into the pause, so a request made with request()
      // arrives with Unix time 0.
      s.mark_paused(PauseRequest{r.reason, r.requested_by, r.requested_at});
    });
  }
  Async<R<WorkflowSnapshot>> unpause(std::string_view id) override {
    if (auto e = enter("unpause")) co_return Err(std::move(*e));
    auto it = snapshots.find(id);
    if (it == snapshots.end()) co_return Err(BackendError::not_found(std::string(id)));
    // Needs no pending request and leaves any pause request in signals untouched; the answer is a
    // copy of the snapshot after the change.
    it->second.mark_unpaused();
    co_return it->second;
  }
  Async<Status> send_event(std::string_view id, std::string_view name, SharedBytes payload) override {
    if (auto e = enter("send_event")) co_return Err(std::move(*e));
    // Creates the instance and name entries on first use; no snapshot is needed.
    events[std::string(id)][std::string(name)].push_back(std::move(payload));
    co_return Status();
  }
  Async<R<std::optional<SharedBytes>>> consume_event(std::string_view id, std::string_view name) override {
    if (auto e = enter("consume_event")) co_return Err(std::move(*e));
    auto it = events.find(id);
    if (it == events.end()) co_return std::optional<SharedBytes>();
    auto q = it->second.find(name);
    if (q == it->second.end() || q->second.empty()) co_return std::optional<SharedBytes>();
    // The front is copied out before it is popped; then the queue, and if it was the last one the
    // instance entry, are erased so buffered and the maps show nothing left over.
    SharedBytes payload = q->second.front();
    q->second.pop_front();
    if (q->second.empty()) it->second.erase(q);
    if (it->second.empty()) events.erase(it);
    co_return std::optional<SharedBytes>(std::move(payload));
  }
  // Claims and task selection are the worker's; the engine never calls them.
  Async<R<std::optional<persistence::TaskClaim>>> claim_task(std::string_view, TaskId, std::string_view,
                                                             std::optional<Duration>) override {
    // These overrides never call enter, so they are neither logged, hooked nor failable, and
    // always succeed with empty results.
    co_return std::optional<persistence::TaskClaim>();
  }
  Async<Status> extend_task_claim(std::string_view, TaskId, std::string_view, Duration) override {
    co_return Status();
  }
  Async<Status> release_task_claim(std::string_view, TaskId, std::string_view) override { co_return Status(); }
  Async<R<std::vector<persistence::AvailableTask>>> find_available_tasks(std::string_view, std::size_t, Duration,
                                                                         const std::vector<std::string>&) override {
    co_return std::vector<persistence::AvailableTask>();
  }

 private:
  // One injected failure: op is matched by exact name, and nth counts down on each matching call
  // until it reaches zero.
  struct Failure {
    std::string op;
    int nth;
    BackendError error;
  };

  // Logging and the hook run before the failure check, so a call that fails still shows in calls
  // and still triggers before. Entries are scanned in insertion order, each match is decremented,
  // and the first to reach zero is removed and returned; entries after it are not decremented on
  // that call. Example: fail("x",2) then fail("x",1): the first x call takes them to 1 and 0 and
  // fails; the next x call takes the first to 0 and fails.
  std::optional<BackendError> enter(std::string_view op) {
    calls.emplace_back(op);
    if (before) before(op);
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->op == op && --it->nth == 0) {
        BackendError e = std::move(it->error);
        failures_.erase(it);
        return e;
      }
    }
    return std::nullopt;
  }

  template <class Mark>
  R<bool> apply(std::string_view id, SignalKind kind, Mark mark) {
    auto requests = signals.find(id);
    if (requests == signals.end() || !requests->second.count(kind)) return false;
    auto it = snapshots.find(id);
    if (it == snapshots.end()) return Err(BackendError::not_found(std::string(id)));
    if (!it->second.state.is<WorkflowSnapshotState::InProgress>()) return false;
    mark(it->second, requests->second.at(kind));
    requests->second.erase(kind);
    if (requests->second.empty()) signals.erase(requests);
    return true;
  }

  std::vector<Failure> failures_;
};

}  // namespace tamzel::runtime::testing
