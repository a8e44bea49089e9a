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
#include "runtime/async/object_runtime.hpp"

namespace tamzel::runtime {

template <class T>
T block_on(Async<T> op) {
  boost::asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, detail::boxed(std::move(op)), [&](std::exception_ptr e, std::optional<T> value) {
    failure = e;
    result = std::move(value);
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace tamzel::runtime
