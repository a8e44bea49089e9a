#pragma once
// Asynchronous operations are C++20 coroutines on a Boost.Asio executor.
// Store operations, the durable walk and the worker loop all return Async<T>;
// an in-memory store's operations simply never suspend.
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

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

// Whether whoever awaits a coroutine has asked it to stop (the losing side
// of a race of awaitable operators, say): an operation that fails then was
// cut short on purpose, and did not fail. Pass the state the coroutine
// reads with `co_await boost::asio::this_coro::cancellation_state`; that
// read never throws, where awaiting another coroutine once a stop has been
// asked for does.
inline bool stop_requested(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace tamzel
