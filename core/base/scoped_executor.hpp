#pragma once
// Runs a coroutine with a per-thread scope (a logging span, a task context)
// entered around each of its resumptions and left whenever it waits.
//
// Per-thread state cannot simply be set across a co_await: while the
// coroutine waits, other work on the same thread would see it, and the
// coroutine may be resumed by another thread. Instead the coroutine runs on
// an executor that enters the scope each time it is given work: every
// handler that resumes the coroutine runs inside the scope, and nothing else
// does.
//
// A Scope is a cheaply copyable value (copies must not throw) with
// `enter() const` returning a guard that leaves the scope when destroyed, and
// an equality that tells whether two scopes are the same one.
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/async.hpp"

namespace tamzel {

template <class Scope>
class ScopedExecutor {
 public:
  ScopedExecutor(boost::asio::any_io_executor inner, Scope scope)
      : inner_(std::move(inner)), scope_(std::move(scope)) {}
  ScopedExecutor(const ScopedExecutor&) noexcept = default;
  ScopedExecutor(ScopedExecutor&&) noexcept = default;
  ScopedExecutor& operator=(const ScopedExecutor&) noexcept = default;
  ScopedExecutor& operator=(ScopedExecutor&&) noexcept = default;

  // The executor underneath a wrapper of this same kind: nesting two scopes
  // of one kind replaces the outer one instead of stacking wrappers (the
  // inner one is what applies). Wrappers of other kinds are kept.
  static boost::asio::any_io_executor base_of(const boost::asio::any_io_executor& ex) {
    if (const auto* wrapped = ex.target<ScopedExecutor>()) return wrapped->inner_;
    return ex;
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Entering<std::decay_t<F>>{scope_, std::forward<F>(f)});
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::blocking);
  }
  ScopedExecutor require(boost::asio::execution::blocking_t::never_t p) const {
    return {boost::asio::require(inner_, p), scope_};
  }
  template <class Property>
    requires boost::asio::can_prefer<const boost::asio::any_io_executor&, const Property&>::value
  ScopedExecutor prefer(const Property& p) const {
    return {boost::asio::prefer(inner_, p), scope_};
  }

  friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.scope_ == b.scope_;
  }
  friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept { return !(a == b); }

 private:
  template <class F>
  struct Entering {
    Scope scope;
    F f;
    void operator()() {
      auto entered = scope.enter();
      std::move(f)();
    }
  };

  boost::asio::any_io_executor inner_;
  Scope scope_;
};

// Awaits `op` with `scope` entered around each of its resumptions.
template <class Scope, class T>
Async<T> run_scoped(Scope scope, Async<T> op) {
  const boost::asio::any_io_executor current = co_await boost::asio::this_coro::executor;
  ScopedExecutor<Scope> executor(ScopedExecutor<Scope>::base_of(current), std::move(scope));
  // The completion is posted back: run inline it would resume the caller
  // inside the scope's executor, with the scope still entered.
  const boost::asio::any_io_executor back = boost::asio::require(current, boost::asio::execution::blocking.never);
  auto spawned = boost::asio::co_spawn(executor, ::tamzel::detail::boxed(std::move(op)),
                                       boost::asio::bind_executor(back, boost::asio::use_awaitable));
  std::optional<T> result = co_await std::move(spawned);
  co_return std::move(*result);
}

}  // namespace tamzel
