/*
 * Takes the oldest buffered signal payload at a wait through RunWrites::take_event, handing it a
 * recorder that writes the payload into the run's snapshot and returns that snapshot for the same
 * write to save.
 */
#include "core/base/try.hpp"
#include "runtime/execution/control_flow.hpp"

namespace tamzel::runtime::control_flow {

// The lambda captures `snapshot` and `record` by reference, so both must outlive every call of the
// returned recorder.
persistence::SignalStore::EventRecorder record_into(WorkflowSnapshot& snapshot, const SignalRecorder& record) {
  return [&snapshot, &record](const SharedBytes& payload) -> const WorkflowSnapshot& {
    record(snapshot, or_empty(payload));
    return snapshot;
  };
}

Async<Result<std::optional<SharedBytes>, RuntimeError>> take_signal_event(RunWrites& writes,
                                                                         WorkflowSnapshot& snapshot,
                                                                         const ExecutionPosition::AtSignal& wait,
                                                                         std::size_t copies,
                                                                         const SignalRecorder& record) {
  // Named: GCC 12 destroys a class temporary of a co_await's full-expression twice.
  const persistence::SignalStore::EventRecorder recorder = record_into(snapshot, record);
  TAMZEL_CO_TRY_ASSIGN(std::optional<SharedBytes> event,
                       co_await writes.take_event(snapshot.instance_id, wait, recorder, copies));
  // The payload handed back goes through or_empty just as the recorded one did, so caller and
  // snapshot see it in the same form.
  if (event) event = or_empty(std::move(*event));
  co_return event;
}

}  // namespace tamzel::runtime::control_flow
