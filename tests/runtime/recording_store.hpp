#pragma once
// The in-memory store as the durable engine sees it, plus what tests need: a
// log of the operations called, a copy of every snapshot saved, failures
// injected by operation name, a hook run before each operation, and direct
// access for arranging and inspecting stored state (which is not logged).
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "persistence/in_memory.hpp"

namespace tamzel::runtime::testing {

class RecordingStore final : public persistence::Store {
 public:
  using SignalKind = persistence::SignalKind;
  using SignalRequest = persistence::SignalRequest;
  template <class T>
  using R = persistence::StoreResult<T>;
  using Status = persistence::StoreStatus;

  persistence::InMemoryBackend inner;
  // Every operation called, by name, in order.
  std::vector<std::string> calls;
  // A copy of every snapshot saved with save_snapshot, in order.
  std::vector<WorkflowSnapshot> saved;
  // Runs before each operation with its name.
  std::function<void(std::string_view op)> before;
  // Whether a save that notes requests tells, as the PostgreSQL store does,
  // whether a request of the instance is stored; unset, it answers as the
  // in-memory store does: that one may be.
  bool notes_requests = false;
  // Whether an extension of a claim waits until its caller stops it, and
  // then fails as a statement cut short while the server held it does.
  bool hold_extensions = false;
  // Whether workers hear the in-memory store's wake-up hints; unset, they
  // find their tasks by polling alone.
  bool announces = false;
  // Whether a worker's poll claims the first task it offers, as the
  // PostgreSQL store's does; unset, it claims nothing, as the in-memory
  // store's, and the worker claims each task as it takes it up.
  bool claims_as_it_polls = false;

  // Every call of `op` from now on, once it has done its work, keeps its
  // answer until let_go(), or until its caller stops it (it then fails as a
  // statement cut short while the server held it does): the answer of a
  // store that has committed and not answered yet.
  void hold_answers(std::string op) { held_op_ = std::move(op); }
  // While answers are held, the store still answers a ping (slow, not
  // silent).
  bool slow_while_holding = false;
  // Delivers the answers held, and holds no more.
  void let_go() {
    held_op_.reset();
    for (const auto& waiting : holding_) waiting->cancel();
  }
  std::size_t answers_held() const { return holding_.size(); }

  // The `nth` next call of `op` fails with `error` (1: the very next).
  void fail(std::string op, int nth = 1, BackendError error = BackendError::backend("injected failure")) {
    failures_.push_back({std::move(op), nth, std::move(error)});
  }
  // The `nth` next call of `op` does its work and then fails with a Backend
  // error, as a write whose connection broke after the commit answers.
  void lose_answer(std::string op, int nth = 1) { lost_answers_.push_back({std::move(op), nth, {}}); }
  // The `nth` next call of `op` and every one after it fail with a Backend
  // error, as they do while the store stays down, until heal().
  void fail_from(std::string op, int nth = 1) {
    failures_.push_back({std::move(op), nth, BackendError::backend("injected failure"), true});
  }
  void heal() {
    failures_.clear();
    fail_at_call_.reset();
  }
  // The `k`-th call counted from the start of `calls` (1: the first),
  // whatever its operation, and every call after it fail with a Backend
  // error, as calls do once the process making them has stopped; 0: none.
  void fail_call(std::size_t k) { fail_at_call_ = k ? std::optional(k) : std::nullopt; }
  std::size_t count(std::string_view op) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c == op;
    return n;
  }

  // ---- Arranging and inspecting, unlogged ----
  void put(const WorkflowSnapshot& s) { (void)inner.save_snapshot_now(s); }
  void remove(std::string_view id) { (void)inner.delete_snapshot_now(id); }
  std::optional<WorkflowSnapshot> find(std::string_view id) const {
    auto s = inner.load_snapshot_now(id);
    return s ? std::optional<WorkflowSnapshot>(std::move(s).value()) : std::nullopt;
  }
  WorkflowSnapshot stored(std::string_view id) const { return *find(id); }
  void change(std::string_view id, const std::function<void(WorkflowSnapshot&)>& f) {
    WorkflowSnapshot s = stored(id);
    f(s);
    put(s);
  }
  bool request(std::string_view id, SignalKind kind, std::optional<std::string> reason = std::nullopt,
               std::optional<std::string> by = std::nullopt) {
    return inner.store_signal_now(id, kind, SignalRequest{std::move(reason), std::move(by), UtcInstant::from_unix(0)})
        .ok();
  }
  bool pending(std::string_view id, SignalKind kind) const {
    auto r = inner.get_signal_now(id, kind);
    return r && r->has_value();
  }
  void send(std::string_view id, std::string_view name, std::string_view payload) {
    (void)inner.send_event_now(id, name, share(to_bytes(payload)));
  }
  // Counted by taking the buffer apart and putting it back in order.
  std::size_t buffered(std::string_view id, std::string_view name) {
    std::vector<SharedBytes> taken;
    while (auto r = inner.consume_event_now(id, name)) {
      if (!r->has_value()) break;
      taken.push_back(std::move(**r));
    }
    for (auto& p : taken) (void)inner.send_event_now(id, name, std::move(p));
    return taken.size();
  }

  // ---- The store interfaces ----
  Async<Status> save_snapshot(const WorkflowSnapshot& snapshot) override {
    if (auto e = enter("save_snapshot")) co_return Err(std::move(*e));
    saved.push_back(snapshot);
    co_return co_await inner.save_snapshot(snapshot);
  }
  Async<R<WorkflowSnapshot>> load_snapshot(std::string_view id) override {
    if (auto e = enter("load_snapshot")) co_return Err(std::move(*e));
    co_return co_await inner.load_snapshot(id);
  }
  // Logged as the load it is.
  Async<R<WorkflowSnapshot>> load_snapshot_fenced(std::string_view id, persistence::RunFence& fence) override {
    if (auto e = enter("load_snapshot")) co_return Err(std::move(*e));
    co_return co_await inner.load_snapshot_fenced(id, fence);
  }
  // Logged as the look-up it is.
  Async<R<bool>> holds_run_write(std::string_view id, const WorkflowSnapshot* written,
                                 persistence::RunFence& fence) override {
    if (auto e = enter("find_snapshot")) co_return Err(std::move(*e));
    co_return co_await inner.holds_run_write(id, written, fence);
  }
  Async<Status> delete_snapshot(std::string_view id) override {
    if (auto e = enter("delete_snapshot")) co_return Err(std::move(*e));
    co_return co_await inner.delete_snapshot(id);
  }
  Async<Status> save_task_result(std::string_view id, TaskId task, SharedBytes output) override {
    if (auto e = enter("save_task_result")) co_return Err(std::move(*e));
    co_return co_await inner.save_task_result(id, task, std::move(output));
  }
  Async<R<bool>> save_task_results(std::string_view id, const std::vector<TaskResult>& results,
                                   persistence::RunFence* fence = nullptr) override {
    if (auto e = enter("save_task_results")) co_return Err(std::move(*e));
    co_return co_await inner.save_task_results(id, results, fence);
  }
  Async<R<bool>> insert_snapshot_if_absent(const WorkflowSnapshot& snapshot,
                                           persistence::RunFence* fence = nullptr) override {
    if (auto e = enter("insert_snapshot_if_absent")) co_return Err(std::move(*e));
    saved.push_back(snapshot);
    auto created = co_await inner.insert_snapshot_if_absent(snapshot, fence);
    if (answer_lost("insert_snapshot_if_absent")) {
      co_return Err(BackendError::backend("connection lost after the commit"));
    }
    co_return created;
  }
  Async<R<bool>> save_snapshot_unless_finished(const WorkflowSnapshot& snapshot,
                                               persistence::RunFence* fence = nullptr) override {
    if (auto e = enter("save_snapshot")) co_return Err(std::move(*e));
    saved.push_back(snapshot);
    auto written = co_await inner.save_snapshot_unless_finished(snapshot, fence);
    if (answer_lost("save_snapshot")) co_return Err(BackendError::backend("connection lost after the commit"));
    co_return written;
  }
  Async<R<persistence::NotedSave>> save_snapshot_unless_finished_noting_requests(
      const WorkflowSnapshot& snapshot, persistence::RunFence* fence = nullptr) override {
    if (!notes_requests) co_return co_await Store::save_snapshot_unless_finished_noting_requests(snapshot, fence);
    auto written = co_await save_snapshot_unless_finished(snapshot, fence);
    if (!written) co_return Err(std::move(written).error());
    const std::string_view id = snapshot.instance_id;
    co_return persistence::NotedSave{.written = *written,
                                     .requests_may_wait = pending(id, SignalKind::Cancel) ||
                                                          pending(id, SignalKind::Pause)};
  }
  Async<R<std::optional<WorkflowSnapshot>>> find_snapshot(std::string_view id) override {
    if (auto e = enter("find_snapshot")) co_return Err(std::move(*e));
    co_return co_await inner.find_snapshot(id);
  }
  Async<R<std::optional<SharedBytes>>> load_task_result(std::string_view id, TaskId task) override {
    if (auto e = enter("load_task_result")) co_return Err(std::move(*e));
    co_return co_await inner.load_task_result(id, task);
  }
  Async<Status> store_signal(std::string_view id, SignalKind kind, SignalRequest request) override {
    if (auto e = enter("store_signal")) co_return Err(std::move(*e));
    co_return co_await inner.store_signal(id, kind, std::move(request));
  }
  Async<R<std::optional<SignalRequest>>> get_signal(std::string_view id, SignalKind kind) override {
    if (auto e = enter("get_signal")) co_return Err(std::move(*e));
    co_return co_await inner.get_signal(id, kind);
  }
  Async<Status> clear_signal(std::string_view id, SignalKind kind) override {
    if (auto e = enter("clear_signal")) co_return Err(std::move(*e));
    co_return co_await inner.clear_signal(id, kind);
  }
  Async<R<bool>> check_and_cancel(std::string_view id, std::optional<TaskId> at) override {
    if (auto e = enter("check_and_cancel")) co_return Err(std::move(*e));
    co_return co_await inner.check_and_cancel(id, at);
  }
  Async<R<bool>> check_and_pause(std::string_view id) override {
    if (auto e = enter("check_and_pause")) co_return Err(std::move(*e));
    auto paused = co_await inner.check_and_pause(id);
    if (answer_lost("check_and_pause")) co_return Err(BackendError::backend("connection lost after the commit"));
    co_return paused;
  }
  // The two checks, each logged, as a store without a combined look makes
  // them; under a fence only on the instance it stands on.
  Async<R<std::optional<SignalKind>>> check_and_apply_requests(std::string_view id, std::optional<TaskId> at,
                                                               const persistence::RunFence* fence = nullptr) override {
    if (fence) {
      persistence::RunFence now;
      const bool stands = inner.load_snapshot_fenced_now(id, now).ok() && fence->incarnation &&
                          fence->stands_on(*now.incarnation);
      if (!stands) co_return std::optional<SignalKind>();
    }
    auto cancelled = co_await check_and_cancel(id, at);
    if (!cancelled) co_return Err(std::move(cancelled).error());
    if (*cancelled) co_return std::optional(SignalKind::Cancel);
    auto paused = co_await check_and_pause(id);
    if (!paused) co_return Err(std::move(paused).error());
    co_return *paused ? std::optional(SignalKind::Pause) : std::nullopt;
  }
  Async<R<std::optional<SignalKind>>> apply_requests_unless_claimed(
      std::string_view id, std::optional<TaskId> at, std::optional<persistence::ClaimHolder> holder) override {
    if (auto e = enter("apply_requests_unless_claimed")) co_return Err(std::move(*e));
    co_return co_await inner.apply_requests_unless_claimed(id, at, std::move(holder));
  }
  Async<R<WorkflowSnapshot>> unpause(std::string_view id) override {
    if (auto e = enter("unpause")) co_return Err(std::move(*e));
    co_return co_await inner.unpause(id);
  }
  Async<Status> send_event(std::string_view id, std::string_view name, SharedBytes payload) override {
    if (auto e = enter("send_event")) co_return Err(std::move(*e));
    co_return co_await inner.send_event(id, name, std::move(payload));
  }
  Async<R<std::optional<SharedBytes>>> consume_event(std::string_view id, std::string_view name) override {
    if (auto e = enter("consume_event")) co_return Err(std::move(*e));
    co_return co_await inner.consume_event(id, name);
  }
  // The in-memory store's sequence, run over this store's own operations,
  // so a failure can be injected between taking the event and saving what
  // records it.
  Async<R<std::optional<SharedBytes>>> consume_event_and_save(std::string_view id, std::string_view name,
                                                              EventRecorder record, std::size_t = 0,
                                                              persistence::RunFence* fence = nullptr) override {
    const std::string instance(id);
    const std::string signal(name);
    co_return co_await persistence::consume_then_save(
        *this, *this, instance, signal, record,
        [this, &instance, &signal](SharedBytes payload) {
          (void)inner.return_event_now(instance, signal, std::move(payload));
        },
        fence);
  }
  // The two steps a store without transactions would make, each logged:
  // the event taken and recorded, else the park saved.
  Async<R<WaitPark>> park_at_wait(const WorkflowSnapshot& parked, std::string_view name, EventRecorder record,
                                  std::size_t copies = 0, persistence::RunFence* fence = nullptr) override {
    auto taken = co_await consume_event_and_save(parked.instance_id, name, record, copies, fence);
    if (!taken) co_return Err(std::move(taken).error());
    if (*taken) co_return WaitPark{.written = true, .taken = std::move(*taken)};
    auto written = co_await save_snapshot_unless_finished(parked, fence);
    if (!written) co_return Err(std::move(written).error());
    co_return WaitPark{.written = *written, .taken = std::nullopt};
  }
  Async<R<std::optional<persistence::TaskClaim>>> claim_task(std::string_view id, TaskId task, std::string_view worker,
                                                             std::optional<Duration> ttl) override {
    if (auto e = enter("claim_task")) co_return Err(std::move(*e));
    auto claimed = co_await inner.claim_task(id, task, worker, ttl);
    if (!co_await delivered("claim_task")) co_return Err(cut_short());
    co_return claimed;
  }
  // Logged as the claim and the load a store without a combined step makes.
  Async<R<std::optional<persistence::ClaimedState>>> claim_and_load(std::string_view id, TaskId task,
                                                                    std::string_view worker,
                                                                    std::optional<Duration> ttl) override {
    if (auto e = enter("claim_task")) co_return Err(std::move(*e));
    auto claimed = co_await inner.claim_and_load(id, task, worker, ttl);
    if (!co_await delivered("claim_task")) co_return Err(cut_short());
    if (!claimed || !*claimed) co_return claimed;
    if (auto e = enter("load_snapshot")) {
      (void)inner.release_task_claim_now(id, task, worker);
      co_return Err(std::move(*e));
    }
    co_return claimed;
  }
  Async<Status> extend_task_claim(std::string_view id, TaskId task, std::string_view worker, Duration d,
                                  std::optional<persistence::Incarnation> of = std::nullopt) override {
    if (auto e = enter("extend_task_claim")) co_return Err(std::move(*e));
    if (hold_extensions) {
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
      co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return Err(BackendError::backend("statement was cancelled while waiting for the server"));
    }
    co_return co_await inner.extend_task_claim(id, task, worker, d, of);
  }
  Async<Status> release_task_claim(std::string_view id, TaskId task, std::string_view worker,
                                   std::optional<persistence::Incarnation> of = std::nullopt) override {
    if (auto e = enter("release_task_claim")) co_return Err(std::move(*e));
    co_return co_await inner.release_task_claim(id, task, worker, of);
  }
  Async<R<std::vector<persistence::AvailableTask>>> find_available_tasks(
      std::string_view worker, std::size_t limit, Duration aging, const std::vector<std::string>& tags) override {
    if (auto e = enter("find_available_tasks")) co_return Err(std::move(*e));
    co_return co_await inner.find_available_tasks(worker, limit, aging, tags);
  }
  Async<R<std::vector<persistence::AvailableTask>>> find_runnable_tasks(
      std::string_view worker, std::size_t limit, Duration aging, const std::vector<std::string>& tags,
      const std::vector<DefinitionHash>& hashes) override {
    if (auto e = enter("find_runnable_tasks")) co_return Err(std::move(*e));
    co_return co_await inner.find_runnable_tasks(worker, limit, aging, tags, hashes);
  }
  Async<R<std::vector<persistence::AvailableTask>>> find_and_claim_runnable_tasks(
      std::string_view worker, std::size_t limit, Duration aging, const std::vector<std::string>& tags,
      const std::vector<DefinitionHash>& hashes, std::optional<Duration> ttl) override {
    const std::string worker_id(worker);
    auto polled = co_await find_runnable_tasks(worker_id, limit, aging, tags, hashes);
    if (polled && claims_as_it_polls && !polled->empty()) {
      persistence::AvailableTask& first = polled->front();
      auto claimed = co_await claim_and_load(*first.instance_id, first.task_id, worker_id, ttl);
      if (!claimed) co_return Err(std::move(claimed).error());
      if (*claimed) first.claimed = std::make_shared<persistence::ClaimedState>(std::move(**claimed));
    }
    if (!co_await delivered("find_and_claim_runnable_tasks")) co_return Err(cut_short());
    co_return polled;
  }
  Async<R<bool>> mend_join_hints(const std::vector<persistence::JoinHint>& joins) override {
    if (auto e = enter("mend_join_hints")) co_return Err(std::move(*e));
    auto held = co_await inner.mend_join_hints(joins);
    if (!co_await delivered("mend_join_hints")) co_return Err(cut_short());
    co_return held;
  }
  // A store holding answers is silent, unless only slow: it answers no
  // question meanwhile. Not among the calls: only a stopping worker asks it.
  Async<persistence::StoreStatus> ping() override {
    if (!held_op_ || slow_while_holding) co_return persistence::StoreStatus();
    const std::string held = *held_op_;
    if (!co_await delivered(held)) co_return Err(cut_short());
    co_return persistence::StoreStatus();
  }
  Async<R<std::optional<UtcInstant>>> next_due_time(const std::vector<std::string>& tags,
                                                    const std::vector<DefinitionHash>& hashes) override {
    if (auto e = enter("next_due_time")) co_return Err(std::move(*e));
    co_return co_await inner.next_due_time(tags, hashes);
  }
  Async<R<bool>> save_claimed_snapshot(const WorkflowSnapshot& s, const persistence::ClaimFence& fence,
                                       const std::vector<TaskResult>& outputs) override {
    if (auto e = enter("save_claimed_snapshot")) co_return Err(std::move(*e));
    auto noted = inner.save_claimed_snapshot_now(s, fence, outputs);
    if (!noted) co_return Err(std::move(noted).error());
    // What the store wrote in place of `s`, for the settle to hand on.
    written_instead_ = noted->written_instead;
    const bool saved = noted->written;
    // The in-memory store never loses an answer, so it keeps no marks; this
    // one does, for the writes whose answers it loses.
    if (saved && fence.mark) settle_marks_.emplace_back(s.instance_id, *fence.mark);
    if (answer_lost("save_claimed_snapshot")) co_return Err(BackendError::backend("connection lost after the commit"));
    co_return saved;
  }
  // The composed settle, with what the save wrote instead of the snapshot
  // given (an event taken at the wait it parks at) handed on as the
  // in-memory store's own settle does.
  Async<R<persistence::SettledSave>> settle_claimed_snapshot(const WorkflowSnapshot& s, persistence::ClaimFence& fence,
                                                            const std::vector<TaskResult>& outputs,
                                                            persistence::ClaimAfterSave after) override {
    written_instead_ = nullptr;
    auto settled = co_await persistence::Store::settle_claimed_snapshot(s, fence, outputs, after);
    if (settled && settled->written && written_instead_) {
      // This store writes anything else only where the wait took an event.
      settled->took_event = true;
      settled->written_instead = std::exchange(written_instead_, nullptr);
    }
    co_return settled;
  }
  Async<R<bool>> holds_settled_write(std::string_view id, const persistence::SettleMark& mark) override {
    if (auto e = enter("holds_settled_write")) co_return Err(std::move(*e));
    co_return std::find(settle_marks_.begin(), settle_marks_.end(), std::pair(std::string(id), mark)) !=
              settle_marks_.end();
  }
  Async<R<bool>> take_buffered_event(std::string_view id, const ExecutionPosition::AtSignal& wait) override {
    if (auto e = enter("take_buffered_event")) co_return Err(std::move(*e));
    co_return co_await inner.take_buffered_event(id, wait);
  }
  std::optional<persistence::HintReceiver> subscribe_wakeups() override {
    if (!announces) return std::nullopt;
    return inner.subscribe_wakeups();
  }

 private:
  struct Failure {
    std::string op;
    int nth;
    BackendError error;
    bool lasting = false;
  };

  std::optional<BackendError> enter(std::string_view op) {
    calls.emplace_back(op);
    if (before) before(op);
    if (fail_at_call_ && calls.size() >= *fail_at_call_) return BackendError::backend("injected failure");
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->op == op && --it->nth == 0) {
        if (it->lasting) {
          it->nth = 1;
          return it->error;
        }
        BackendError e = std::move(it->error);
        failures_.erase(it);
        return e;
      }
    }
    return std::nullopt;
  }

  // Whether the answer of this call of `op` is delivered: at once, unless
  // answers of `op` are held; once let go of; never when the caller stopped
  // the call meanwhile.
  Async<bool> delivered(std::string_view op) {
    if (held_op_ != op) co_return true;
    auto waiting = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                               boost::asio::steady_timer::time_point::max());
    holding_.push_back(waiting);
    (void)co_await waiting->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::erase(holding_, waiting);
    co_return held_op_ != op;
  }
  static BackendError cut_short() { return BackendError::backend("statement was cancelled while waiting for the server"); }

  bool answer_lost(std::string_view op) {
    for (auto it = lost_answers_.begin(); it != lost_answers_.end(); ++it) {
      if (it->op == op && --it->nth == 0) {
        lost_answers_.erase(it);
        return true;
      }
    }
    return false;
  }

  std::vector<Failure> failures_;
  std::vector<Failure> lost_answers_;
  std::vector<std::pair<std::string, persistence::SettleMark>> settle_marks_;
  std::shared_ptr<WorkflowSnapshot> written_instead_;
  std::optional<std::size_t> fail_at_call_;
  std::optional<std::string> held_op_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> holding_;
};

}  // namespace tamzel::runtime::testing
