#pragma once
// Marks the threads that are driving a runtime. A blocking call made from
// such a thread (for example from inside a task body of a durable run) would
// wait for work that only this very thread can do; callers check the mark and
// refuse instead of deadlocking.
namespace tamzel::runtime {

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

}  // namespace tamzel::runtime
