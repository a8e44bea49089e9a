#pragma once
// Marks the threads that work for a runtime: the one driving it, and one
// doing a job that an operation on it handed over (a task body of a durable
// run). A blocking call on that same runtime from such a thread (an engine's
// own method from inside a body it runs) would wait for itself; callers
// check the mark and refuse instead of deadlocking. A call that blocks on
// another runtime is fine.
#include <vector>

namespace tamzel::runtime {

class ObjectRuntime;

// Marks the calling thread as working for `runtime` for the life of the
// guard; guards nest, for one runtime or several.
class DrivingRuntime {
 public:
  explicit DrivingRuntime(const ObjectRuntime& runtime);
  ~DrivingRuntime();
  DrivingRuntime(const DrivingRuntime&) = delete;
  DrivingRuntime& operator=(const DrivingRuntime&) = delete;

  // Whether the calling thread works for `runtime`.
  static bool drives(const ObjectRuntime& runtime);
  // Whether the calling thread works for any runtime.
  static bool on_this_thread();
  // The runtimes the calling thread works for, for a thread that does a job
  // of this one while this one waits for it: that thread works for them too.
  static std::vector<const ObjectRuntime*> of_this_thread();

 private:
  const ObjectRuntime* runtime_;
  const DrivingRuntime* outer_;
};

}  // namespace tamzel::runtime
