#include "runtime/execution/guards.hpp"

#include "core/base/try.hpp"

namespace tamzel::runtime::helpers {

Async<WalkStatus> check_guards(persistence::SignalStore& store, std::string_view instance_id,
                               std::optional<TaskId> at) {
  TAMZEL_CO_TRY_ASSIGN(const bool cancelled, co_await store.check_and_cancel(instance_id, at));
  if (cancelled) co_return Err(WorkflowError(WorkflowError::Cancelled{}));
  TAMZEL_CO_TRY_ASSIGN(const bool paused, co_await store.check_and_pause(instance_id));
  if (paused) co_return Err(WorkflowError(WorkflowError::Paused{}));
  co_return WalkStatus();
}

}  // namespace tamzel::runtime::helpers
