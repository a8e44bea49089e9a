#include "runtime/async/process_end.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/base/per_process.hpp"
#include "runtime/async/object_runtime.hpp"

namespace tamzel::runtime::process_end {

namespace {

// Per process: a child made by fork() does not wait for its parent's
// threads, nor wake its parent's runtimes.
struct EndState {
  std::atomic<bool> begun{false};
  // Written before `begun` is set, read only after it is seen set.
  std::thread::id ender;
  std::atomic<unsigned> in_handlers{0};
  std::mutex mu;
  std::vector<ObjectRuntime*> runtimes;  // guarded by mu
};

// Never destroyed: parked threads and late drivers reach it at any time.
EndState& state() {
  static PerProcess<EndState>* end = new PerProcess<EndState>;
  return end->get();
}

thread_local bool marked = false;

void unmark(EndState& s) {
  if (s.in_handlers.fetch_sub(1) == 1) s.in_handlers.notify_all();
}

}  // namespace

bool stops_this_thread() {
  EndState& s = state();
  return s.begun.load() && s.ender != std::this_thread::get_id();
}

// The count goes up before the flag is read, and begin() sets the flag
// before it reads the count (both sequentially consistent): either begin()
// waits for this thread's handlers, or this thread sees the end and runs
// none.
bool enter_handlers() {
  if (marked) return true;
  EndState& s = state();
  s.in_handlers.fetch_add(1);
  if (stops_this_thread()) {
    unmark(s);
    return false;
  }
  marked = true;
  return true;
}

void leave_handlers() {
  if (!marked) return;
  marked = false;
  unmark(state());
}

void begin() {
  EndState& s = state();
  s.ender = std::this_thread::get_id();
  s.begun.store(true);
  {
    std::lock_guard lock(s.mu);
    for (ObjectRuntime* runtime : s.runtimes) runtime->wake_for_end();
  }
  for (unsigned running = s.in_handlers.load(); running != 0; running = s.in_handlers.load()) {
    s.in_handlers.wait(running);
  }
}

void park() {
  for (;;) pause();
}

void watch(ObjectRuntime& runtime) {
  EndState& s = state();
  std::lock_guard lock(s.mu);
  s.runtimes.push_back(&runtime);
}

void unwatch(ObjectRuntime& runtime) {
  EndState& s = state();
  std::lock_guard lock(s.mu);
  std::erase(s.runtimes, &runtime);
}

}  // namespace tamzel::runtime::process_end
