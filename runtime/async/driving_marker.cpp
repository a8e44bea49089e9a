#include "runtime/async/driving_marker.hpp"

namespace tamzel::runtime {

namespace {
thread_local bool driving_runtime = false;
}  // namespace

DrivingRuntime::DrivingRuntime() : previous_(driving_runtime) { driving_runtime = true; }
DrivingRuntime::~DrivingRuntime() { driving_runtime = previous_; }
bool DrivingRuntime::on_this_thread() { return driving_runtime; }

}  // namespace tamzel::runtime
