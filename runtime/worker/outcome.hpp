#pragma once
// What running one task's body produced, as the heartbeat hands it to
// settling. A "panic" is a C++ exception escaping the body: it is caught
// with its payload and settled like a failure with the payload's text.
#include <exception>
#include <string>
#include <variant>

#include "core/base/bytes.hpp"
#include "runtime/error.hpp"
#include "runtime/execution/executors.hpp"

namespace tamzel::runtime::worker {

namespace outcome {
struct Completed {
  SharedBytes output;
  // The result was found stored (an earlier run's), not made by the body now.
  bool already_stored = false;
};
// The body's own error (RuntimeError::from of the executor's error).
struct Failed {
  RuntimeError error;
};
struct Panicked {
  std::exception_ptr payload;
};
// The heartbeat found the task's deadline passed.
struct TimedOut {
  RuntimeError error;
};
}  // namespace outcome

using ExecutionOutcome = std::variant<outcome::Completed, outcome::Failed, outcome::Panicked, outcome::TimedOut>;

// A body's end: its own outcome, or the exception that escaped it.
using BodyResult = std::variant<executors::TaskOutcome, outcome::Panicked>;

// The text of a panic payload: a thrown text (C string or std::string) or
// the what() of a std::exception; "Task panicked with unknown payload" for
// anything else.
std::string extract_panic_message(const std::exception_ptr& payload);

// Whether the body stopped the walk (executors::WalkStopped) instead of
// ending: such an outcome is not settled at all.
bool stopped_the_walk(const ExecutionOutcome& outcome);

}  // namespace tamzel::runtime::worker
