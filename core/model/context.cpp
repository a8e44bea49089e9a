/*
 * Keeps two thread-local optional contexts, picked by ContextSlot. TaskContextScope swaps its
 * context into a slot and puts the previous one back when destroyed, so nested scopes on one
 * thread must end in reverse order.
 */
#include "core/model/context.hpp"

#include <utility>

namespace tamzel {

namespace {
thread_local std::optional<TaskExecutionContext> worker_slot;
thread_local std::optional<TaskExecutionContext> engine_slot;

std::optional<TaskExecutionContext>& slot_of(ContextSlot slot) {
  return slot == ContextSlot::WorkerTask ? worker_slot : engine_slot;
}
}  // namespace

TaskContextScope::TaskContextScope(ContextSlot slot, TaskExecutionContext ctx)
    : slot_(slot), previous_(std::exchange(slot_of(slot), std::move(ctx))) {}

TaskContextScope::~TaskContextScope() { slot_of(slot_) = std::move(previous_); }

std::optional<TaskExecutionContext> current_task_context() {
  // Returns a copy, so later scope changes don't alter what the caller holds.
  if (worker_slot) return worker_slot;
  return engine_slot;
}

std::optional<TaskExecutionContext> task_context_in(ContextSlot slot) { return slot_of(slot); }

}  // namespace tamzel
