#pragma once
// What the store suites share: a fixed clock, readable ids and bytes,
// snapshots in each state, result unwrapping, and a door into the task
// search's phases and the store's locks.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/snapshot_json.hpp"
#include "persistence/in_memory.hpp"

namespace tamzel {
// Failed comparisons show snapshots as their JSON text.
inline void PrintTo(const WorkflowSnapshot& s, std::ostream* os) { *os << serialize_snapshot(s); }
}  // namespace tamzel

namespace tamzel::persistence {

// Reaches the search's phases one at a time (to change an instance between
// them, as another thread could) and poisons a lock the way a failing holder
// does.
struct InMemoryBackendTestAccess {
  static auto scan(const InMemoryBackend& store, UtcInstant now) { return store.scan_due_waits(now); }
  template <class Due>
  static StoreStatus advance(InMemoryBackend& store, const Due& due, UtcInstant now) {
    return store.advance_due_waits(due, now);
  }

  enum class Map { Snapshots, Claims, Signals, Events, TaskResults };
  static void poison(InMemoryBackend& store, Map map) {
    switch (map) {
      case Map::Snapshots: poison(*store.snapshots_); break;
      case Map::Claims: poison(*store.claims_); break;
      case Map::Signals: poison(*store.signals_); break;
      case Map::Events: poison(*store.events_); break;
      case Map::TaskResults: poison(*store.task_results_); break;
    }
  }
  template <class T>
  static void poison(Guarded<T>& guarded) {
    try {
      auto held = guarded.write();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
};

}  // namespace tamzel::persistence

namespace tamzel::testing {

using persistence::InMemoryBackend;
using persistence::SignalKind;
using persistence::SignalRequest;
using persistence::StoreResult;
using persistence::StoreStatus;

// 2023-11-14T22:13:20Z
inline const UtcInstant kT0 = UtcInstant::from_unix(1'700'000'000);
inline UtcInstant at(std::int64_t secs_after_t0) { return UtcInstant::from_unix(kT0.unix_secs() + secs_after_t0); }
inline std::uint64_t secs_at(std::int64_t secs_after_t0) {
  return static_cast<std::uint64_t>(kT0.unix_secs() + secs_after_t0);
}

inline TaskId tid(std::string_view id_text) { return TaskId::from(id_text); }
inline const DefinitionHash kDef = DefinitionHash(tid("definition"));
inline SharedBytes b(std::string_view text) { return share(to_bytes(text)); }
inline std::string text(const SharedBytes& bytes) { return bytes ? std::string(as_text(*bytes)) : "<null>"; }
inline std::string text(const std::optional<SharedBytes>& bytes) { return bytes ? text(*bytes) : "<none>"; }

// The value of a successful store call; a failure fails the test.
template <class T>
T ok(StoreResult<T> result) {
  if (!result) throw std::runtime_error("store call failed: " + result.error().display());
  return std::move(result).value();
}
inline void ok(StoreStatus status) {
  if (!status) throw std::runtime_error("store call failed: " + status.error().display());
}
// The display text of a failed call, "<ok>" for a successful one.
template <class R>
std::string error_text(const R& result) {
  return result ? "<ok>" : result.error().display();
}

// In progress at `task`, created at kT0 with the initial input "in".
inline WorkflowSnapshot at_task(std::string instance_id, std::string_view task, UtcInstant now = kT0) {
  auto s = WorkflowSnapshot::with_initial_input(std::move(instance_id), kDef, b("in"), now);
  s.update_position(ExecutionPosition::AtTask{tid(task)}, now);
  return s;
}

// An instance with the outputs a -> "out-a" and b -> "out-b", then moved to
// the named state ("InProgress", "Paused", "Cancelled", "Completed",
// "Failed"); a cancelled one is cancelled while in progress, so it keeps its
// results.
inline WorkflowSnapshot in_state(std::string instance_id, std::string_view state) {
  auto s = at_task(std::move(instance_id), "c");
  s.mark_task_completed(tid("a"), b("out-a"), kT0);
  s.mark_task_completed(tid("b"), b("out-b"), kT0);
  if (state == "Paused") s.mark_paused(PauseRequest{"r", "p", kT0}, kT0);
  if (state == "Cancelled") s.mark_cancelled("r", "c", tid("c"), kT0);
  if (state == "Completed") s.mark_completed(b("final"), kT0);
  if (state == "Failed") s.mark_failed("boom", kT0);
  EXPECT_EQ(s.state.name(), state);
  return s;
}

inline SignalRequest request(std::string reason, UtcInstant when = kT0) {
  return SignalRequest{std::move(reason), "someone", when};
}

}  // namespace tamzel::testing
