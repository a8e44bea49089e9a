#pragma once
// co_spawn hands its completion a default-constructed value when the
// coroutine throws, so it only spawns coroutines whose result type has a
// default constructor. Results here (Result<T, E> above all) have none;
// spawning the coroutine through this wrapper lifts that requirement.
#include <optional>
#include <utility>

#include "core/base/async.hpp"

namespace tamzel::runtime {

template <class T>
Async<std::optional<T>> as_optional(Async<T> op) {
  co_return co_await std::move(op);
}

}  // namespace tamzel::runtime
