/*
 * Checks that in_span makes a span current each time the wrapped coroutine resumes and leaves it
 * whenever the coroutine suspends. Two coroutines share one io_context thread: the first waits
 * inside the span, the second logs meanwhile and then wakes it, and the recorder's span chains
 * show which span was current at each event. A default, disabled Span runs the coroutine with no
 * span in any event.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/log.hpp"
#include "core/log/in_span.hpp"
#include "tests/log/log_fixture.hpp"

namespace tamzel::log {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "tamzel_log::in_span_test";

// Logs, waits until `wake` is cancelled, logs again.
Async<int> two_halves(asio::steady_timer& wake) {
  TZ_EVENT(log::Level::Info, kTarget, "before the wait");
  // as_tuple turns the wait's error into a returned value, so the coroutine carries on after a
  // cancelled wait instead of throwing.
  co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  TZ_EVENT(log::Level::Info, kTarget, "after the wait");
  co_return 7;
}

TEST(InSpanTest, SpanIsEnteredWhileTheCoroutineRunsAndLeftWhileItWaits) {
  auto& log = log::testing::test_log();
  log.clear();
  asio::io_context ctx;
  // A timer at time_point::max never expires by itself; only the other coroutine's cancel resumes
  // the first one.
  asio::steady_timer wake(ctx, asio::steady_timer::time_point::max());
  int result = 0;

  asio::co_spawn(
      ctx,
      [&]() -> Async<void> {
        log::Span span = TZ_SPAN(log::Level::Info, kTarget, "outer");
        result = co_await in_span(span, two_halves(wake));
        TZ_EVENT(log::Level::Info, kTarget, "after the span");
      },
      asio::detached);
  // Runs while the first coroutine waits, on the same thread.
  asio::co_spawn(
      ctx,
      [&]() -> Async<void> {
        TZ_EVENT(log::Level::Info, kTarget, "meanwhile");
        wake.cancel();
        co_return;
      },
      asio::detached);
  ctx.run();

  EXPECT_EQ(result, 7);
  std::vector<std::string> seen;
  for (const auto& e : log.recorder->events()) {
    std::string where;
    for (const auto& name : e.span_names) where += name + ":";
    seen.push_back(where + e.message);
  }
  // "meanwhile" has no span, proving the span was left while waiting, and "after the span" has
  // none, proving in_span left it when the coroutine finished.
  EXPECT_EQ(seen, (std::vector<std::string>{"outer:before the wait", "meanwhile", "outer:after the wait",
                                            "after the span"}));
  const auto spans = log.recorder->spans();
  ASSERT_EQ(spans.size(), 1u);
  // At least one enter per resumption, and every enter is matched by an exit.
  EXPECT_GE(spans[0].enters, 2);
  EXPECT_EQ(spans[0].enters, spans[0].exits);
}

TEST(InSpanTest, DisabledSpanRunsTheCoroutineInPlace) {
  log::testing::test_log().clear();
  asio::io_context ctx;
  // A zero duration expires at once, so this run finishes without a second coroutine to cancel the
  // wait.
  asio::steady_timer wake(ctx, asio::steady_timer::duration::zero());
  int result = 0;
  asio::co_spawn(
      ctx, [&]() -> Async<void> { result = co_await in_span(log::Span(), two_halves(wake)); }, asio::detached);
  ctx.run();
  EXPECT_EQ(result, 7);
  for (const auto& e : log::testing::test_log().recorder->events()) EXPECT_TRUE(e.span_names.empty());
}

}  // namespace
}  // namespace tamzel::log
