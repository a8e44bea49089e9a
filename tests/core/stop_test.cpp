// A stop asked for from another thread ends the wait of an operation run
// under it at once; a grace and a hold keep an answer that is on its way.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/base/stop.hpp"

namespace tamzel {
namespace {

namespace asio = boost::asio;

// Waits a day, like a pool's wait for a session, unless its timer is
// cancelled: by the stop, or by the test (the answer coming).
Async<std::string> long_wait(asio::steady_timer& timer) {
  timer.expires_after(std::chrono::hours(24));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return "answered";
}

// How an operation run under the stop ended: its answer or "stopped".
struct Outcome {
  std::optional<std::string> answer;
  bool done = false;
};

void spawn_under(asio::io_context& ctx, const Stop& stop, Async<std::string> op, Duration grace, Outcome& out) {
  asio::co_spawn(
      ctx,
      [&stop, op = std::move(op), grace]() mutable -> Async<std::string> {
        try {
          co_return co_await stop.run(std::move(op), grace);
        } catch (const Stopped&) {
          co_return "stopped";
        }
      },
      [&out](std::exception_ptr, std::string answer) {
        out.answer = std::move(answer);
        out.done = true;
      });
}

TEST(Stop, AStopFromAnotherThreadEndsTheWaitInFlightAtOnce) {
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  Stop stop(ctx.get_executor());
  asio::steady_timer timer(ctx);
  Outcome out;
  spawn_under(ctx, stop, long_wait(timer), {}, out);
  // The operation waits on its timer before the stop is asked for.
  while (ctx.poll() > 0) {
  }
  ASSERT_FALSE(out.done);
  std::thread asker([&] { stop.request(); });
  while (!out.done) ctx.run_one();
  asker.join();
  EXPECT_EQ(out.answer, "stopped");
  // Asked for before it starts, an operation never runs.
  Outcome late;
  spawn_under(ctx, stop, long_wait(timer), {}, late);
  while (!late.done) ctx.run_one();
  EXPECT_EQ(late.answer, "stopped");
}

TEST(Stop, AGraceOrAHoldKeepsTheAnswerOnItsWay) {
  struct Case {
    const char* name;
    bool held;
    // A hold is taken only once the stop is heard and the grace counts,
    // kept until the grace has run out (a body started after a store call
    // that heard the stop).
    bool held_during_grace;
    Duration grace;
    // The wait ends by itself (its answer on the way) after the stop.
    bool answers;
    const char* expected;
  };
  const Case cases[] = {
      {"an answer within the grace stands", false, false, Duration::from_secs(3600), true, "answered"},
      {"no answer: cut once the grace is over", false, false, Duration::from_millis(1), false, "stopped"},
      {"held: an answer after the stop stands", true, false, {}, true, "answered"},
      {"held: cut once the hold ends", true, false, {}, false, "stopped"},
      {"held while the grace counts: an answer past the grace stands", false, true, Duration::from_millis(20), true,
       "answered"},
      {"held while the grace counts: cut a grace after the hold ends", false, true, Duration::from_millis(20), false,
       "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    Stop stop(ctx.get_executor());
    asio::steady_timer timer(ctx);
    Outcome out;
    std::optional<Stop::Hold> hold;
    if (c.held) hold.emplace(stop.hold());
    spawn_under(ctx, stop, long_wait(timer), c.grace, out);
    while (ctx.poll() > 0) {
    }
    stop.request();
    // The stop has been heard; the operation still waits.
    while (ctx.poll() > 0) {
    }
    ASSERT_FALSE(out.done);
    if (c.held_during_grace) {
      hold.emplace(stop.hold());
      // The grace's timer runs out while held, its end already due on the
      // runtime when the hold begins or soon after: nothing is cut.
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      while (ctx.poll() > 0) {
      }
      ASSERT_FALSE(out.done);
    }
    if (c.answers) {
      timer.cancel();  // its answer comes now
      // A hold stands until the answer is in (as a body's until it returns).
      while ((c.held || c.held_during_grace) && !out.done) ctx.run_one();
    }
    hold.reset();
    while (!out.done) ctx.run_one();
    EXPECT_EQ(out.answer, std::string(c.expected));
  }
}

}  // namespace
}  // namespace tamzel
