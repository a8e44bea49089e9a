#pragma once
// Runs a coroutine inside a logging span that is entered around each of its
// resumptions and left whenever it waits (see core/base/scoped_executor.hpp
// for why a span cannot simply stay entered across a co_await). Only the
// innermost span is entered; events find the enclosing ones through each
// span's parent.
//
// A disabled span costs nothing: the coroutine is awaited in place.
#include <utility>

#include "core/base/async.hpp"
#include "core/base/scoped_executor.hpp"
#include "core/log/span.hpp"

namespace tamzel::log {

struct SpanScope {
  Span span;

  Entered enter() const { return span.enter(); }
  friend bool operator==(const SpanScope& a, const SpanScope& b) noexcept { return a.span.data() == b.span.data(); }
};

using SpanExecutor = ScopedExecutor<SpanScope>;

template <class T>
Async<T> in_span(Span span, Async<T> op) {
  if (!span) co_return co_await std::move(op);
  // Built before the co_await: GCC 12 destroys a class temporary of a
  // co_await's full-expression twice.
  SpanScope scope{std::move(span)};
  co_return co_await run_scoped(std::move(scope), std::move(op));
}

}  // namespace tamzel::log
