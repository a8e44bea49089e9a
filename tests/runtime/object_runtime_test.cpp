#include "runtime/async/object_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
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

// Where and how a job ran.
struct JobSeen {
  std::thread::id thread;
  bool marked = false;
};

// Says that the calling thread drives `rt`, then waits until released.
Async<bool> drive_until_released(ObjectRuntime& rt, std::promise<void>& driving, asio::steady_timer& timer) {
  EXPECT_TRUE(DrivingRuntime::drives(rt));
  driving.set_value();
  co_return co_await wait_released(timer);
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

// A job for the thread that waits runs there at once, and while it runs the
// role is lent out: another caller's operation is run to its end meanwhile.
TEST(ObjectRuntime, AJobOnTheWaitingThreadLendsTheRoleToOtherCallers) {
  ObjectRuntime rt;
  std::promise<void> started;
  std::promise<void> go;
  std::shared_future<void> go_on = go.get_future().share();
  std::thread::id a_id;
  JobSeen seen;
  int got = 0;
  std::thread a([&] {
    a_id = std::this_thread::get_id();
    got = rt.run([](ObjectRuntime& rt, std::thread::id self, JobSeen& seen, std::promise<void>& started,
                    std::shared_future<void> go_on) -> Async<int> {
      auto job = [&] {
        seen = {std::this_thread::get_id(), DrivingRuntime::drives(rt)};
        started.set_value();
        go_on.wait();
        return 7;
      };
      co_return co_await rt.run_on<int>(self, job);
    }(rt, std::this_thread::get_id(), seen, started, go_on));
  });
  started.get_future().wait();
  EXPECT_EQ(*rt.run(answer(true)), 42);
  go.set_value();
  a.join();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(seen.thread, a_id);
  EXPECT_TRUE(seen.marked);
}

// An operation that another thread drove on reaches a job for its own
// thread: the job is handed over and done there while that thread waits.
TEST(ObjectRuntime, AJobIsHandedToItsWaitingThreadFromTheDriver) {
  ObjectRuntime rt;
  asio::steady_timer b_timer(rt.context(), asio::steady_timer::time_point::max());
  std::promise<void> b_driving;
  std::thread::id b_id;
  std::thread b([&] {
    b_id = std::this_thread::get_id();
    rt.run(drive_until_released(rt, b_driving, b_timer));
  });
  b_driving.get_future().wait();
  std::thread::id a_id;
  std::thread::id reached_on;
  JobSeen seen;
  std::thread a([&] {
    a_id = std::this_thread::get_id();
    rt.run([](ObjectRuntime& rt, std::thread::id self, std::thread::id& reached_on, JobSeen& seen) -> Async<int> {
      reached_on = std::this_thread::get_id();
      auto job = [&] {
        seen = {std::this_thread::get_id(), DrivingRuntime::drives(rt)};
        return 1;
      };
      co_return co_await rt.run_on<int>(self, job);
    }(rt, std::this_thread::get_id(), reached_on, seen));
  });
  a.join();
  asio::post(rt.context(), [&] { release(b_timer); });
  b.join();
  EXPECT_EQ(reached_on, b_id);
  EXPECT_EQ(seen.thread, a_id);
  EXPECT_TRUE(seen.marked);
}

// A waiting thread busy with a job handed to it is passed over: a caller
// that comes later drives the free role instead of waiting for that job.
TEST(ObjectRuntime, AThreadBusyWithAHandedJobDoesNotHoldUpTheFreeRole) {
  ObjectRuntime rt;
  asio::steady_timer b_timer(rt.context(), asio::steady_timer::time_point::max());
  std::promise<void> b_driving;
  std::thread b([&] { rt.run(drive_until_released(rt, b_driving, b_timer)); });
  b_driving.get_future().wait();
  std::promise<void> started;
  std::promise<void> go;
  std::shared_future<void> go_on = go.get_future().share();
  std::thread a([&] {
    rt.run([](ObjectRuntime& rt, std::thread::id self, std::promise<void>& started,
              std::shared_future<void> go_on) -> Async<int> {
      auto job = [&] {
        started.set_value();
        go_on.wait();
        return 1;
      };
      co_return co_await rt.run_on<int>(self, job);
    }(rt, std::this_thread::get_id(), started, go_on));
  });
  started.get_future().wait();
  // B's operation ends and the role is free, with A first in line but busy.
  asio::post(rt.context(), [&] { release(b_timer); });
  b.join();
  auto later = std::async(std::launch::async, [&] { return *rt.run(answer(true)); });
  // Bounded only so that a failure ends the test instead of hanging it.
  const bool answered = later.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  go.set_value();
  a.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(later.get(), 42);
}

// A thread whose job has ended takes the role back from a driver whose own
// operation goes on (waiting for a timer nobody releases): it waits out no
// more than the handler the driver is at.
TEST(ObjectRuntime, AThreadAfterItsJobTakesTheRoleBackFromABusyDriver) {
  ObjectRuntime rt;
  std::promise<void> started;
  std::promise<void> go;
  std::shared_future<void> go_on = go.get_future().share();
  auto a = std::async(std::launch::async, [&] {
    return rt.run([](ObjectRuntime& rt, std::thread::id self, std::promise<void>& started,
                     std::shared_future<void> go_on) -> Async<int> {
      auto job = [&] {
        started.set_value();
        go_on.wait();
        return 3;
      };
      co_return co_await rt.run_on<int>(self, job);
    }(rt, std::this_thread::get_id(), started, go_on));
  });
  started.get_future().wait();
  asio::steady_timer b_timer(rt.context(), asio::steady_timer::time_point::max());
  std::promise<void> b_driving;
  std::thread b([&] { rt.run(drive_until_released(rt, b_driving, b_timer)); });
  b_driving.get_future().wait();
  go.set_value();
  // Bounded only so that a failure ends the test instead of hanging it.
  const bool returned = a.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  asio::post(rt.context(), [&] { release(b_timer); });
  b.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(a.get(), 3);
}

// A caller's poll runs while it waits, also for an operation that only the
// poll itself can end.
TEST(ObjectRuntime, APollRunsWhileTheCallWaits) {
  ObjectRuntime rt;
  asio::steady_timer timer(rt.context(), asio::steady_timer::time_point::max());
  int polls = 0;
  const ObjectRuntime::Poll poll = [&] {
    if (++polls == 2) asio::post(rt.context(), [&] { release(timer); });
  };
  EXPECT_TRUE(rt.run(wait_released(timer), poll));
  EXPECT_GE(polls, 2);
}

}  // namespace
}  // namespace tamzel::runtime
