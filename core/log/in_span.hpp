#pragma once
// Runs a coroutine inside a logging span that is entered around each of its
// resumptions and left whenever it waits.
//
// Spans are entered per thread, so a coroutine cannot simply hold an enter
// guard across a co_await: while it waits, other work on the same thread
// would log under its span, and it may be resumed by another thread (a
// runtime changes drivers between calls). Instead the coroutine runs on an
// executor that enters the span each time it is given work: every handler
// that resumes the coroutine runs inside the span, and nothing else does.
// Only the innermost span is entered; events find the enclosing ones through
// each span's parent.
//
// A disabled span costs nothing: the coroutine is awaited in place.
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/async.hpp"
#include "core/log/span.hpp"

namespace tamzel::log {

class SpanExecutor {
 public:
  SpanExecutor(boost::asio::any_io_executor inner, Span span)
      : inner_(std::move(inner)), span_(std::move(span)) {}
  // Executors must copy without throwing; copying a span handle only counts
  // a reference.
  SpanExecutor(const SpanExecutor&) noexcept = default;
  SpanExecutor(SpanExecutor&&) noexcept = default;
  SpanExecutor& operator=(const SpanExecutor&) noexcept = default;
  SpanExecutor& operator=(SpanExecutor&&) noexcept = default;

  // The executor underneath every span executor: nesting spans does not
  // nest wrappers.
  static boost::asio::any_io_executor base_of(const boost::asio::any_io_executor& ex) {
    if (const auto* wrapped = ex.target<SpanExecutor>()) return wrapped->inner_;
    return ex;
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Entering<std::decay_t<F>>{span_, std::forward<F>(f)});
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::blocking);
  }
  SpanExecutor require(boost::asio::execution::blocking_t::never_t p) const {
    return {boost::asio::require(inner_, p), span_};
  }
  template <class Property>
    requires boost::asio::can_prefer<const boost::asio::any_io_executor&, const Property&>::value
  SpanExecutor prefer(const Property& p) const {
    return {boost::asio::prefer(inner_, p), span_};
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_.data() == b.span_.data();
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  template <class F>
  struct Entering {
    Span span;
    F f;
    void operator()() {
      auto entered = span.enter();
      std::move(f)();
    }
  };

  boost::asio::any_io_executor inner_;
  Span span_;
};

template <class T>
Async<T> in_span(Span span, Async<T> op) {
  if (!span) co_return co_await std::move(op);
  const boost::asio::any_io_executor current = co_await boost::asio::this_coro::executor;
  SpanExecutor executor(SpanExecutor::base_of(current), std::move(span));
  // The completion is posted back: run inline it would resume the caller
  // inside the span's executor, with the span still entered.
  const boost::asio::any_io_executor back = boost::asio::require(current, boost::asio::execution::blocking.never);
  auto spawned = boost::asio::co_spawn(executor, ::tamzel::detail::boxed(std::move(op)),
                                       boost::asio::bind_executor(back, boost::asio::use_awaitable));
  std::optional<T> result = co_await std::move(spawned);
  co_return std::move(*result);
}

}  // namespace tamzel::log
