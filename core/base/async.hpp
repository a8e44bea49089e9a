#pragma once
// Asynchronous operations are C++20 coroutines on a Boost.Asio executor.
// Store operations, the durable walk and the worker loop all return Async<T>;
// an in-memory store's operations simply never suspend.
#include <boost/asio/awaitable.hpp>

namespace tamzel {

template <class T>
using Async = boost::asio::awaitable<T>;

}  // namespace tamzel
