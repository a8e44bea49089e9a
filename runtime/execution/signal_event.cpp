#include "runtime/execution/control_flow.hpp"

namespace tamzel::runtime::control_flow {

Async<persistence::StoreStatus> save_consumed_event(persistence::Store& store, const WorkflowSnapshot& snapshot,
                                                    std::string_view signal_name, const SharedBytes& payload) {
  auto saved = co_await store.save_snapshot(snapshot);
  if (!saved) {
    // The save's error is the one to report; a failed re-send adds nothing.
    (void)co_await store.send_event(snapshot.instance_id, signal_name, payload);
  }
  co_return saved;
}

}  // namespace tamzel::runtime::control_flow
