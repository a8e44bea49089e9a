#pragma once
// Wake-up hints on their way from a store to the workers that asked for
// them. A store announces every instance that becomes ready at a task, and
// every one that will be at a known time (a delay, a retry, a signal wait's
// timeout); each
// subscribed worker has a bounded queue of its own that the store offers the
// hint to without ever waiting, and that the worker's loop waits on beside
// its commands and its poll ticks.
//
// Hints only shorten a wait: a dropped hint (a full queue) costs the worker
// nothing but latency, since its poll ticks still find the task. A store
// with no subscriber fills no queue at all.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/per_process.hpp"

#include <string>

#include "core/base/async.hpp"
#include "core/base/wait_slot.hpp"
#include "core/model/hash32.hpp"
#include "core/model/snapshot.hpp"
#include "core/time/instant.hpp"

namespace tamzel::persistence {

// A decoded announcement: the instance, its current task (for an instance
// waiting at a delay or a signal wait, the node after it, or the wait
// itself at the end of the workflow), its workflow definition and the
// task's tags.
struct TaskWakeupHint {
  std::string instance_id;
  TaskId task_id;
  DefinitionHash definition_hash;
  std::vector<std::string> tags;
  // None: the task is ready now. Set: the instance becomes ready at this
  // moment (persistence/due_time.hpp), and a worker that may serve it
  // looks for work then rather than now.
  std::optional<UtcInstant> due_at;
};

// The hint a snapshot announces: ready for one in progress at a task it
// has not completed yet and may run now, due for one that waits for a time
// (a retry still ahead, a delay, a signal wait with a timeout); none
// otherwise.
std::optional<TaskWakeupHint> wakeup_hint(const WorkflowSnapshot& snapshot, UtcInstant now = UtcInstant::now());

// The hint of an instance that a write leaves to the workers with nobody
// holding it (an unpause, a worker's save that lets go of its claim): what
// wakeup_hint announces, and also ready for one standing at a task whose
// result it recorded last. Such an instance is a worker's to finish (a
// request held it after its last task, and was lifted, or waits to be
// applied), and nothing else would send a worker to it before its poll.
std::optional<TaskWakeupHint> unheld_hint(const WorkflowSnapshot& snapshot, UtcInstant now = UtcInstant::now());

// The hint that sends a worker to look at once at an instance in progress
// that something other than the clock lets move on (a pause or cancel
// request stored for it, an event for the signal it waits for): due `now`,
// so that a worker that may serve it polls at once, and its poll applies
// the request or ends the wait. None for an instance that is not in
// progress, or that stands where a worker's poll moves nothing (a fork, a
// join, a loop).
std::optional<TaskWakeupHint> look_now_hint(const WorkflowSnapshot& snapshot, UtcInstant now = UtcInstant::now());

inline constexpr std::size_t kWakeupQueueCapacity = 16384;

// A full queue answers Full for the first hint it drops and Dropped for
// every further one until it takes a hint again, so that a worker busy for
// a long while is reported once, not once per hint.
enum class Offer : unsigned char { Queued, Full, Dropped, ReceiverGone };

namespace detail {
struct HintQueueState {
  explicit HintQueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<TaskWakeupHint> hints;
  const std::size_t capacity;
  bool receiver_gone = false;
  bool dropping = false;  // dropped the last hint offered
  bool listening_anew = false;  // see HintSender::note_listening
  WaitSlot<> slot;  // the receiver's loop, waiting for a hint
};
}  // namespace detail

class HintSender;
class HintReceiver;

// One queue: the sending end offers, the receiving end takes.
std::pair<HintSender, HintReceiver> hint_queue(std::size_t capacity = kWakeupQueueCapacity);

class HintSender {
 public:
  // Any thread; never waits.
  Offer offer(TaskWakeupHint hint) const;
  // The store has just begun to listen for announcements (at the start, or
  // again after a lost session): whatever was announced before may never
  // have reached the queue, so the receiver is told to look for work once.
  // Any thread; never waits.
  void note_listening() const;
  // The receiving end is gone: nothing offered here is read any more.
  bool receiver_gone() const;

 private:
  friend std::pair<HintSender, HintReceiver> hint_queue(std::size_t);
  explicit HintSender(std::shared_ptr<detail::HintQueueState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::HintQueueState> state_;
};

class HintReceiver {
 public:
  HintReceiver(HintReceiver&&) noexcept = default;
  HintReceiver& operator=(HintReceiver&&) noexcept = default;
  ~HintReceiver();

  std::optional<TaskWakeupHint> try_take() const;
  std::size_t size() const;
  // Whether the store began to listen anew since the last call (see
  // HintSender::note_listening); the news is taken.
  bool take_listening_anew() const;
  // Completes once a hint is queued or the store began to listen anew (at
  // once when either is pending); takes nothing, so a wait that loses a
  // race and is cancelled loses no news. One waiter at a time.
  Async<void> ready() const;

 private:
  friend std::pair<HintSender, HintReceiver> hint_queue(std::size_t);
  explicit HintReceiver(std::shared_ptr<detail::HintQueueState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::HintQueueState> state_;
};

// What a subscriber's store learns of each hint published for it: called on
// the publishing thread just before the hint is offered to the queue (so it
// has been heard by the time the receiver takes the hint, and also when the
// queue is full). It must not wait.
using HintHeard = std::function<void(const TaskWakeupHint&)>;

// Every subscriber gets every hint published after it subscribed; a
// subscription ends when its receiving end goes. Thread-safe. A child made
// by fork() starts with no subscribers: those it inherited wait on threads
// that stayed in its parent.
class WakeupHub {
 public:
  explicit WakeupHub(std::size_t capacity = kWakeupQueueCapacity) : capacity_(capacity) {}

  HintReceiver subscribe(HintHeard heard = {});
  bool has_subscribers() const;
  // Offers the hint to every live subscriber; answers how many of them
  // began to drop hints with this one (Offer::Full).
  std::size_t publish(const TaskWakeupHint& hint);
  // Tells every live subscriber that the store has begun to listen anew.
  void note_listening();

 private:
  struct Subscriber {
    HintSender queue;
    HintHeard heard;
  };
  struct Subscribers {
    std::mutex mu;
    std::vector<Subscriber> live;
  };
  mutable PerProcess<Subscribers> subscribers_;
  const std::size_t capacity_;
};

}  // namespace tamzel::persistence
