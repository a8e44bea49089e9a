#pragma once
// Asynchronous operations are C++20 coroutines on a Boost.Asio executor.
// Store operations, the durable walk and the worker loop all return Async<T>;
// an in-memory store's operations simply never suspend.
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tamzel {

template <class T>
using Async = boost::asio::awaitable<T>;

namespace detail {
// co_spawn needs a default-constructible result: carry it in an optional.
template <class T>
Async<std::optional<T>> boxed(Async<T> op) {
  co_return co_await std::move(op);
}
}  // namespace detail

}  // namespace tamzel
