#include "runtime/async/object_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

#include "core/base/result.hpp"
#include "runtime/async/block_on.hpp"

namespace tamzel::runtime {
namespace {

namespace asio = boost::asio;

Async<Result<int, std::string>> answer(bool ok) {
  if (ok) co_return 42;
  co_return Err(std::string("no"));
}

Async<int> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

// Waits until the timer is released (its expiry moved into the past, which
// also ends a wait that starts only afterwards).
void release(asio::steady_timer& timer) { timer.expires_at(asio::steady_timer::time_point::min()); }

Async<bool> wait_released(asio::steady_timer& timer) {
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return DrivingRuntime::on_this_thread();
}

TEST(ObjectRuntime, RunsOperationsAndRethrowsTheirExceptions) {
  ObjectRuntime rt;
  EXPECT_EQ(*rt.run(answer(true)), 42);
  EXPECT_EQ(rt.run(answer(false)).error(), "no");
  EXPECT_THROW(rt.run(throws()), std::runtime_error);
  EXPECT_FALSE(DrivingRuntime::on_this_thread());
  EXPECT_EQ(*block_on(answer(true)), 42);
}

// B's operation can only complete if the thread driving A's long operation
// runs it in between: A waits for a timer that only B's operation cancels.
TEST(ObjectRuntime, AWaiterIsServedByTheCurrentDriver) {
  ObjectRuntime rt;
  asio::steady_timer a_timer(rt.context(), asio::steady_timer::time_point::max());
  bool a_drove = false;
  std::thread a([&] { a_drove = rt.run(wait_released(a_timer)); });
  rt.run([](asio::steady_timer& t) -> Async<int> {
    release(t);
    co_return 0;
  }(a_timer));
  a.join();
  EXPECT_TRUE(a_drove);
}

// When the driver's own operation is done it hands the role back, and a
// waiter whose operation is still pending drives the runtime itself.
TEST(ObjectRuntime, TheRoleIsHandedBackToAWaiter) {
  ObjectRuntime rt;
  asio::steady_timer first(rt.context(), asio::steady_timer::time_point::max());
  asio::steady_timer second(rt.context(), asio::steady_timer::time_point::max());
  std::thread a([&] { rt.run(wait_released(first)); });
  bool b_drove = false;
  std::thread b([&] {
    b_drove = rt.run([](asio::steady_timer& f, asio::steady_timer& s) -> Async<bool> {
      release(f);
      co_return co_await wait_released(s);
    }(first, second));
  });
  a.join();
  // Only a driver runs this: B must have taken the role over from A.
  asio::post(rt.context(), [&] { release(second); });
  b.join();
  EXPECT_TRUE(b_drove);
}

}  // namespace
}  // namespace tamzel::runtime
