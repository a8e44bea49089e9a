#pragma once
// Every store operation of the backend runs inside its own "db.<operation>"
// span, and a failed one logs its error in that span exactly once:
//
//   return in_op_span<kSnapshotTarget>(
//       TZ_SPAN(log::Level::Info, kSnapshotTarget.view(), "db.load_snapshot", ...),
//       [pool = pool_, id = std::string(instance_id)] { return load_body(pool, id); });
//
// The span is entered around each resumption of the operation (never held
// across a wait, which would put unrelated work on the same thread inside
// it), so nested operations get it as their parent and the operation's own
// events land in it.
#include <algorithm>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/base/async.hpp"
#include "core/log/log.hpp"
#include "core/log/in_span.hpp"
#include "postgres/announcing.hpp"

namespace tamzel::postgres {

// A log target fixed at compile time: each target keeps call sites of its
// own, so a filter directive for one store module governs only its events.
template <std::size_t N>
struct LogTarget {
  char text[N]{};
  constexpr LogTarget(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

inline constexpr LogTarget kSnapshotTarget("tamzel_postgres::snapshot_store");
inline constexpr LogTarget kTaskResultTarget("tamzel_postgres::task_result_store");
inline constexpr LogTarget kSignalTarget("tamzel_postgres::signal_store");
inline constexpr LogTarget kClaimTarget("tamzel_postgres::task_claim_store");

namespace detail {
// The ERROR event of a failed operation: no message, only the error's text.
// An operation its caller stopped (a claim extension dropped when the task
// it kept alive ended) reports its cut-short error to that caller only.
template <LogTarget Target, class R>
Async<R> log_failure(Async<R> op) {
  R result = co_await std::move(op);
  if (!result && !stop_requested(co_await boost::asio::this_coro::cancellation_state)) {
    TZ_EVENT(log::Level::Error, Target.view(), "", {"error", result.error().display()});
  }
  co_return result;
}
}  // namespace detail

// `op()` makes the operation's coroutine. It is called once more when the
// server refused only the operation's announcement (announcing.hpp), so it
// holds what the operation needs by value, or refers to what its caller
// keeps until the operation is over.
template <LogTarget Target, class Op>
auto in_op_span(log::Span span, Op op) -> std::invoke_result_t<Op&> {
  return log::in_span(std::move(span), detail::log_failure<Target>(announcing(std::move(op))));
}

}  // namespace tamzel::postgres
