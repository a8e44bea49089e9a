#pragma once
// A synchronous job done on another thread and awaited by a coroutine: a
// worker's task body on its body thread, a durable run's task body on the
// thread that waits for the run. The job runs at most once, whenever its
// thread gets to it; the coroutine resumes on its own runtime once the job
// has returned, and an exception escaping the job is rethrown to it.
//
// A wait that is cancelled before the job started drops the job (it never
// runs); one cancelled while the job runs ends at once, and the job runs on
// to its end with its outcome dropped.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/base/async.hpp"
#include "runtime/async/handoff.hpp"

namespace tamzel::runtime {

// Hands `job` (returning a T) to another thread by calling `post` once with
// the function that thread is to run, and waits for it. `abandoned` is
// called, on the waiting coroutine's thread, when the wait is cancelled
// while the job runs.
template <class T, class Job, class Post, class Abandoned>
Async<T> await_handed(Job job, Post post, Abandoned abandoned) {
  using End = std::variant<T, std::exception_ptr>;
  // Whoever moves the job on first decides whether it runs at all.
  enum class Stage { Queued, Running, GivenUp };
  Handoff<End> done;
  auto stage = std::make_shared<std::atomic<Stage>>(Stage::Queued);
  post(std::function<void()>([done, stage, job = std::move(job)]() mutable {
    Stage queued = Stage::Queued;
    if (!stage->compare_exchange_strong(queued, Stage::Running)) return;
    try {
      done.set(End(std::in_place_index<0>, job()));
    } catch (...) {
      done.set(End(std::in_place_index<1>, std::current_exception()));
    }
  }));
  std::optional<End> end;
  try {
    end.emplace(co_await done.wait());
  } catch (...) {
    Stage queued = Stage::Queued;
    if (!stage->compare_exchange_strong(queued, Stage::GivenUp)) abandoned();
    throw;
  }
  if (auto* escaped = std::get_if<1>(&*end)) std::rethrow_exception(*escaped);
  co_return std::move(std::get<0>(*end));
}

}  // namespace tamzel::runtime
