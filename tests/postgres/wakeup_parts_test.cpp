// The listener's parts that need no server: its back-off, its bounded hint
// queue and the hub that fans hints out, and its cancellation token.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "postgres/wakeup/backoff.hpp"
#include "postgres/wakeup/cancel_token.hpp"
#include "postgres/wakeup/hint_queue.hpp"

namespace tamzel::postgres::wakeup {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::vector<double> waits_secs(BackoffPolicy policy, double fraction, int n) {
  Backoff backoff(policy, [fraction] { return fraction; });
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(backoff.next().as_secs_f64());
  return out;
}

TEST(ListenerBackoff, DoublesFromFiveSecondsUpToAMinuteWithUpToOneMoreDelayOfJitter) {
  EXPECT_EQ(waits_secs({}, 0.0, 7), (std::vector<double>{5, 10, 20, 40, 60, 60, 60}));
  EXPECT_EQ(waits_secs({}, 0.5, 6), (std::vector<double>{7.5, 15, 30, 60, 90, 90}));
  // The jitter never reaches a whole second nominal delay: each wait stays
  // below twice its nominal delay, and the next nominal one grows from the
  // nominal delay, not from the wait.
  const auto high = waits_secs({}, 0.999999, 6);
  const double nominal[] = {5, 10, 20, 40, 60, 60};
  for (std::size_t i = 0; i < high.size(); ++i) {
    EXPECT_GE(high[i], nominal[i]);
    EXPECT_LT(high[i], 2 * nominal[i]);
  }
  // A generator that strays out of [0, 1) cannot push a wait out of range.
  EXPECT_LT(waits_secs({}, 1.0, 1)[0], 10.0);
  for (int i = 0; i < 100; ++i) {
    const double f = thread_random_fraction();
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
  }
}

TEST(HintQueue, KeepsHintsUpToItsCapacityAndDropsTheRestReportingEachRunOfDropsOnce) {
  auto [sender, receiver] = hint_queue(2);
  auto hint = [](std::string id) {
    persistence::TaskWakeupHint made;
    made.instance_id = std::move(id);
    return made;
  };
  EXPECT_EQ(sender.offer(hint("a")), Offer::Queued);
  EXPECT_EQ(sender.offer(hint("b")), Offer::Queued);
  EXPECT_EQ(sender.offer(hint("c")), Offer::Full);
  EXPECT_EQ(sender.offer(hint("c2")), Offer::Dropped);
  EXPECT_EQ(sender.offer(hint("c3")), Offer::Dropped);
  EXPECT_EQ(receiver.size(), 2u);
  EXPECT_EQ(receiver.try_take()->instance_id, "a");
  EXPECT_EQ(sender.offer(hint("d")), Offer::Queued);
  // Room taken up again: the next drop is a new run, reported again.
  EXPECT_EQ(sender.offer(hint("x")), Offer::Full);
  EXPECT_EQ(receiver.try_take()->instance_id, "b");
  EXPECT_EQ(receiver.try_take()->instance_id, "d");
  EXPECT_FALSE(receiver.try_take());

  { auto gone = std::move(receiver); }
  EXPECT_EQ(sender.offer(hint("e")), Offer::ReceiverGone);
  EXPECT_EQ(hint_queue().second.size(), 0u);
}

// A child made by fork() has none of its parent's threads: a worker that
// subscribed in the parent waits on a runtime that no thread of the child
// runs, so the child's hub offers hints to the child's subscribers alone,
// and the parent's hub goes on serving the parent's.
TEST(HintQueue, AChildMadeByForkOffersHintsToItsOwnSubscribersOnly) {
  WakeupHub hub(4);
  HintReceiver parents = hub.subscribe();
  persistence::TaskWakeupHint hint;
  hint.instance_id = "i";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports what it saw in its exit status, a bit per fault.
    int seen = 0;
    if (hub.has_subscribers()) seen |= 1;
    HintReceiver own = hub.subscribe();
    hub.publish(hint);
    if (own.size() != 1) seen |= 2;
    if (parents.size() != 0) seen |= 4;
    _exit(seen);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child's hub had the parent's subscriber; 2: the child's own "
                                       "subscriber missed the hint; 4: the parent's subscriber was offered it";
  hub.publish(hint);
  EXPECT_EQ(parents.size(), 1u);
}

// A subscriber's store hears each hint before its queue has it, so that
// what the store does about the hint holds by the time the worker takes it;
// also a hint the full queue drops.
TEST(HintQueue, ASubscribersStoreHearsEachHintBeforeItsQueueHasIt) {
  WakeupHub hub(1);
  std::optional<HintReceiver> receiver;
  std::vector<std::pair<std::string, std::size_t>> heard;  // instance, queued then
  receiver = hub.subscribe([&](const persistence::TaskWakeupHint& hint) {
    heard.emplace_back(hint.instance_id, receiver->size());
  });
  HintReceiver plain = hub.subscribe();
  persistence::TaskWakeupHint hint;
  for (const char* id : {"a", "b"}) {
    hint.instance_id = id;
    hub.publish(hint);
  }
  using Heard = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(heard, (Heard{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(receiver->size(), 1u);
  EXPECT_EQ(plain.size(), 1u);
}

// A store that has just begun to listen tells its subscribers to look once,
// whatever their queues hold: a parked wait ends for it, the news is taken
// once and is no hint.
TEST(HintQueue, ListeningAnewWakesTheReceiverOnceBesideItsHints) {
  WakeupHub hub(4);
  HintReceiver receiver = hub.subscribe();
  HintReceiver other = hub.subscribe();
  EXPECT_FALSE(receiver.take_listening_anew());

  asio::io_context ctx;
  bool woken = false;
  asio::co_spawn(ctx, [&]() -> Async<void> {
    co_await receiver.ready();
    woken = true;
  }, asio::detached);
  ctx.run_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(woken) << "nothing was there to wake it";
  std::thread([&] { hub.note_listening(); }).join();
  ctx.restart();
  ctx.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(woken);
  EXPECT_EQ(receiver.size(), 0u);
  EXPECT_FALSE(receiver.try_take());
  EXPECT_TRUE(receiver.take_listening_anew());
  EXPECT_FALSE(receiver.take_listening_anew());
  EXPECT_TRUE(other.take_listening_anew()) << "every subscriber hears it";

  // Pending news completes a wait at once, as a queued hint does.
  hub.note_listening();
  woken = false;
  asio::co_spawn(ctx, [&]() -> Async<void> {
    co_await receiver.ready();
    woken = true;
  }, asio::detached);
  ctx.restart();
  ctx.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(woken);
  EXPECT_TRUE(receiver.take_listening_anew());

  // A receiver that is gone hears nothing.
  auto [sender, gone] = hint_queue();
  { auto dropped = std::move(gone); }
  sender.note_listening();
  EXPECT_TRUE(sender.receiver_gone());
}

TEST(CancelToken, CancellingFromAnotherThreadEndsEveryWaitOnTheRuntime) {
  asio::io_context ctx;
  CancelToken token(ctx.get_executor());
  int ended = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> Async<void> {
          co_await token.wait();
          ++ended;
        },
        asio::detached);
  }
  ctx.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ended, 0);
  EXPECT_FALSE(token.is_cancelled());

  std::thread([copy = token] { copy.cancel(); }).join();
  EXPECT_TRUE(token.is_cancelled());
  ctx.restart();
  ctx.run();
  EXPECT_EQ(ended, 2);

  // A wait that starts after the cancellation ends at once.
  bool late = false;
  asio::co_spawn(
      ctx,
      [&]() -> Async<void> {
        co_await token.wait();
        late = true;
      },
      asio::detached);
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(late);
}

TEST(CancelToken, AWaitThatLosesARaceLeavesTheTokenUsable) {
  asio::io_context ctx;
  CancelToken token(ctx.get_executor());
  std::optional<std::size_t> first_winner;
  std::optional<std::size_t> second_winner;
  asio::co_spawn(
      ctx,
      [&]() -> Async<void> {
        asio::steady_timer timer(ctx, std::chrono::milliseconds(1));
        auto first = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || token.wait());
        first_winner = first.index();
        token.cancel();
        asio::steady_timer never(ctx, std::chrono::hours(1));
        auto second = co_await (never.async_wait(asio::as_tuple(asio::use_awaitable)) || token.wait());
        second_winner = second.index();
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(first_winner, 0u);
  EXPECT_EQ(second_winner, 1u);
}

}  // namespace
}  // namespace tamzel::postgres::wakeup
