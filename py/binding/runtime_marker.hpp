#pragma once
// Marks the threads that are driving a runtime. A method that blocks on a
// runtime, called from such a thread (for example from inside a task body of
// a durable run), would wait for work that only this very thread can do; it
// refuses instead.
#include <string_view>

#include "py/binding/py_error.hpp"

namespace tamzel::py {

// Marks the calling thread for the life of the guard; guards nest.
class DrivingRuntime {
 public:
  DrivingRuntime();
  ~DrivingRuntime();
  DrivingRuntime(const DrivingRuntime&) = delete;
  DrivingRuntime& operator=(const DrivingRuntime&) = delete;

  static bool on_this_thread();

 private:
  bool previous_;
};

// A RuntimeError naming `operation` when the calling thread drives a runtime.
PyResult<void> refuse_if_driving_runtime(std::string_view operation);

}  // namespace tamzel::py
