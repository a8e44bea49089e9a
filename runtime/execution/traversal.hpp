#pragma once
// The one walk along a chain of nodes, shared by the synchronous walk, the
// durable walk and the branch walk. A walk is a visitor that is told what
// each node kind means in its context: it has one member per kind,
//   on_task, on_fork, on_delay, on_signal, on_branch, on_loop, on_child,
// each taking the node's fields and the value the chain hands it, and
// answering a StepResult (the synchronous walk) or an Async<StepResult>
// (the others). The traversal hands each node the value the previous one
// left and goes on where the step says, so a chain of any length costs no
// stack; only the chains a node holds are walked by nested walks.
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/async.hpp"
#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/base/try.hpp"
#include "core/model/workflow.hpp"
#include "runtime/error.hpp"

namespace tamzel::runtime {

// The output of a walk, a step or an attempt.
using WalkOutput = Result<SharedBytes, RuntimeError>;

// Where a walk goes after a node: the node's result, and the node to
// continue at (none: the walk ends with that result).
struct WalkStep {
  SharedBytes value;
  const WorkflowContinuation* next = nullptr;
};
using StepResult = Result<WalkStep, RuntimeError>;

// A coroutine that runs to its end as soon as it is called: the form of the
// traversal for a walk that never waits. An exception thrown inside it is
// kept and thrown again where its value is taken, as a plain call would.
template <class T>
class Immediate {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr thrown;
    Immediate get_return_object() { return Immediate(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() { thrown = std::current_exception(); }
  };

  Immediate(Immediate&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Immediate(const Immediate&) = delete;
  Immediate& operator=(const Immediate&) = delete;
  Immediate& operator=(Immediate&&) = delete;
  ~Immediate() {
    if (handle_) handle_.destroy();
  }

  T get() && {
    promise_type& promise = handle_.promise();
    if (promise.thrown) std::rethrow_exception(promise.thrown);
    return std::move(*promise.value);
  }

 private:
  explicit Immediate(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

namespace traversal {

// A value already there, awaited inside an Immediate traversal.
template <class T>
struct Ready {
  T value;
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  T await_resume() { return std::move(value); }
};

template <class Step>
auto awaited(Step step) {
  if constexpr (std::is_same_v<Step, StepResult>) {
    return Ready<StepResult>{std::move(step)};
  } else {
    return step;
  }
}

// Tells the visitor what the node is.
template <class Visitor>
auto visit_node(Visitor& visitor, const WorkflowContinuation& node, SharedBytes value) {
  using W = WorkflowContinuation;
  switch (node.kind()) {
    case NodeKind::Task: return visitor.on_task(std::get<W::Task>(node.node()), std::move(value));
    case NodeKind::Fork: return visitor.on_fork(std::get<W::Fork>(node.node()), std::move(value));
    case NodeKind::Delay: return visitor.on_delay(std::get<W::Delay>(node.node()), std::move(value));
    case NodeKind::AwaitSignal: return visitor.on_signal(std::get<W::AwaitSignal>(node.node()), std::move(value));
    case NodeKind::Branch: return visitor.on_branch(std::get<W::Branch>(node.node()), std::move(value));
    case NodeKind::Loop: return visitor.on_loop(std::get<W::Loop>(node.node()), std::move(value));
    case NodeKind::ChildWorkflow: break;
  }
  return visitor.on_child(std::get<W::ChildWorkflow>(node.node()), std::move(value));
}

}  // namespace traversal

// Walks the chain from `start` with `value`, node after node, and answers
// the last node's result, or the first failure. `Co` is Immediate for a
// visitor whose steps answer at once, Async for one whose steps are awaited.
template <template <class> class Co, class Visitor>
Co<WalkOutput> walk_chain(Visitor& visitor, const WorkflowContinuation* start, SharedBytes value) {
  const WorkflowContinuation* node = start;
  while (node) {
    TAMZEL_CO_TRY_ASSIGN(WalkStep step,
                         co_await traversal::awaited(traversal::visit_node(visitor, *node, std::move(value))));
    value = std::move(step.value);
    node = step.next;
  }
  co_return value;
}

}  // namespace tamzel::runtime
