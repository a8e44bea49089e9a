#include "runtime/async/driving_marker.hpp"

namespace tamzel::runtime {

namespace {
// The innermost guard of this thread; each guard links to the one it nests in.
thread_local const DrivingRuntime* innermost = nullptr;
}  // namespace

DrivingRuntime::DrivingRuntime(const ObjectRuntime& runtime) : runtime_(&runtime), outer_(innermost) {
  innermost = this;
}

DrivingRuntime::~DrivingRuntime() { innermost = outer_; }

bool DrivingRuntime::drives(const ObjectRuntime& runtime) {
  for (const DrivingRuntime* guard = innermost; guard != nullptr; guard = guard->outer_) {
    if (guard->runtime_ == &runtime) return true;
  }
  return false;
}

bool DrivingRuntime::on_this_thread() { return innermost != nullptr; }

std::vector<const ObjectRuntime*> DrivingRuntime::of_this_thread() {
  std::vector<const ObjectRuntime*> runtimes;
  for (const DrivingRuntime* guard = innermost; guard != nullptr; guard = guard->outer_) {
    runtimes.push_back(guard->runtime_);
  }
  return runtimes;
}

}  // namespace tamzel::runtime
