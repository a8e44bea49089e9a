#pragma once
// Runs one asynchronous operation to completion on a private io_context,
// blocking the calling thread. For tests and for operations that never wait
// on anything but themselves (an in-memory store's); code that shares a
// runtime with background work drives that runtime instead.
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/async.hpp"

namespace tamzel::runtime {

namespace detail {

// The result is handed over through `out` rather than as the coroutine's own
// value: co_spawn default-constructs a value for its failure path, and
// Result<T, E> (what most operations return) has no default.
template <class T>
Async<void> store_result(Async<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

}  // namespace detail

template <class T>
T block_on(Async<T> op) {
  boost::asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, detail::store_result(std::move(op), result),
                        [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace tamzel::runtime
