// Worker leases in the in-memory store: taking, expiry and take-over,
// extension from the old end, release, and the errors of each.
#include <gtest/gtest.h>

#include "runtime/async/block_on.hpp"
#include "tests/persistence/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using persistence::TaskClaim;
using runtime::block_on;

std::string key_text(std::string_view instance_id, std::string_view task) {
  return std::string(instance_id) + ":" + tid(task).to_hex();
}

TEST(InMemoryClaims, ClaimIsGrantedOnAnyKeyAndAnsweredAsStored) {
  InMemoryBackend store;  // leases do not look at the instance
  auto claim = ok(store.claim_task_now("i:1", tid("a"), "w1", Duration(30, 500'000'000), at(0)));
  ASSERT_TRUE(claim);
  EXPECT_EQ(*claim->instance_id, "i:1");
  EXPECT_EQ(claim->task_id, tid("a"));
  EXPECT_EQ(claim->worker_id, "w1");
  EXPECT_EQ(claim->claimed_at, secs_at(0));
  EXPECT_EQ(claim->expires_at, secs_at(30));  // whole seconds of the end

  auto forever = ok(block_on(store.claim_task("i:1", tid("b"), "w1", std::nullopt)));
  ASSERT_TRUE(forever);
  EXPECT_FALSE(forever->expires_at);
}

TEST(InMemoryClaims, LiveLeaseBlocksEveryoneAndAnExpiredOneIsTakenOver) {
  InMemoryBackend store;
  ASSERT_TRUE(ok(store.claim_task_now("i1", tid("a"), "w1", Duration::from_secs(10), at(0))));
  // Live: refused, the holder itself included.
  EXPECT_FALSE(ok(store.claim_task_now("i1", tid("a"), "w1", Duration::from_secs(10), at(9))));
  EXPECT_FALSE(ok(store.claim_task_now("i1", tid("a"), "w2", Duration::from_secs(10), at(9))));
  // Leases are per task: another task of the instance is free.
  EXPECT_TRUE(ok(store.claim_task_now("i1", tid("b"), "w2", Duration::from_secs(10), at(9))));

  // The second the lease ends, it is expired and another worker takes it.
  auto taken = ok(store.claim_task_now("i1", tid("a"), "w2", Duration::from_secs(10), at(10)));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->worker_id, "w2");
  EXPECT_EQ(error_text(store.extend_task_claim_now("i1", tid("a"), "w1", Duration::from_secs(5))),
            "Backend error: Claim owned by different worker: w2");
  EXPECT_EQ(error_text(store.release_task_claim_now("i1", tid("a"), "w1")),
            "Backend error: Claim owned by different worker: w2");

  // A lease without expiry never lapses.
  ASSERT_TRUE(ok(store.claim_task_now("i1", tid("c"), "w1", std::nullopt, at(0))));
  EXPECT_FALSE(ok(store.claim_task_now("i1", tid("c"), "w2", std::nullopt, UtcInstant::max())));
}

TEST(InMemoryClaims, ExtendCountsFromTheOldEnd) {
  InMemoryBackend store;
  ASSERT_TRUE(ok(store.claim_task_now("i1", tid("a"), "w1", Duration::from_secs(10), at(0))));
  ok(block_on(store.extend_task_claim("i1", tid("a"), "w1", Duration(5, 900'000'000))));
  // 10 + 5.9 s from the exact old end: the lease ends at 15.9, though the
  // claim record shows whole seconds.
  EXPECT_FALSE(ok(store.claim_task_now("i1", tid("a"), "w2", Duration::from_secs(1), at(15))));
  EXPECT_TRUE(ok(store.claim_task_now("i1", tid("a"), "w2", Duration::from_secs(1), at(15).saturating_add(Duration(0, 900'000'000)))));

  // Leases shorter than a second keep their fractions: granted at 0.7 s for
  // 0.5 s and extended twice by 0.5 s, the lease ends at 2.2 s, not at the
  // whole second its first end fell in.
  const UtcInstant granted = at(0).saturating_add(Duration(0, 700'000'000));
  ASSERT_TRUE(ok(store.claim_task_now("i1", tid("d"), "w1", Duration(0, 500'000'000), granted)));
  ok(store.extend_task_claim_now("i1", tid("d"), "w1", Duration(0, 500'000'000)));
  ok(store.extend_task_claim_now("i1", tid("d"), "w1", Duration(0, 500'000'000)));
  EXPECT_FALSE(ok(store.claim_task_now("i1", tid("d"), "w2", std::nullopt, at(2))));
  EXPECT_FALSE(ok(store.claim_task_now("i1", tid("d"), "w2", std::nullopt, at(2).saturating_add(Duration(0, 150'000'000)))));
  EXPECT_TRUE(ok(store.claim_task_now("i1", tid("d"), "w2", std::nullopt, at(2).saturating_add(Duration(0, 200'000'000)))));

  // A lapsed lease nobody took over comes back to life for its holder.
  ASSERT_TRUE(ok(store.claim_task_now("i1", tid("b"), "w1", Duration::from_secs(10), at(0))));
  ok(store.extend_task_claim_now("i1", tid("b"), "w1", Duration::from_secs(100)));
  EXPECT_FALSE(ok(store.claim_task_now("i1", tid("b"), "w2", std::nullopt, at(50))));

  // A lease without expiry stays without.
  ASSERT_TRUE(ok(store.claim_task_now("i1", tid("c"), "w1", std::nullopt, at(0))));
  ok(store.extend_task_claim_now("i1", tid("c"), "w1", Duration::from_secs(5)));
  EXPECT_FALSE(ok(store.claim_task_now("i1", tid("c"), "w2", std::nullopt, UtcInstant::max())));
}

TEST(InMemoryClaims, LeaseEndsBeyondTheInstantRange) {
  InMemoryBackend store;
  // A ttl that runs past the last representable instant: the lease never ends.
  auto endless = ok(store.claim_task_now("i1", tid("a"), "w1", Duration::max(), at(0)));
  ASSERT_TRUE(endless);
  EXPECT_FALSE(endless->expires_at);

  // Extending past the range fails and leaves the lease as it was.
  const auto last_second = UtcInstant::from_unix(UtcInstant::kMaxSecs - 10);
  auto near_end = ok(store.claim_task_now("i1", tid("b"), "w1", Duration::from_secs(5), last_second));
  ASSERT_TRUE(near_end);
  EXPECT_EQ(error_text(store.extend_task_claim_now("i1", tid("b"), "w1", Duration::from_secs(3600))),
            "Backend error: Time overflow");
  ok(store.extend_task_claim_now("i1", tid("b"), "w1", Duration::from_secs(5)));
  EXPECT_FALSE(ok(store.claim_task_now("i1", tid("b"), "w2", std::nullopt,
                                       UtcInstant::from_unix(UtcInstant::kMaxSecs - 1))));
  EXPECT_TRUE(ok(store.claim_task_now("i1", tid("b"), "w2", std::nullopt,
                                      UtcInstant::from_unix(UtcInstant::kMaxSecs))));
}

TEST(InMemoryClaims, ReleaseEndsTheLeaseExpiredOrNot) {
  InMemoryBackend store;
  ASSERT_TRUE(ok(store.claim_task_now("i1", tid("a"), "w1", Duration::from_secs(10), at(0))));
  ok(block_on(store.release_task_claim("i1", tid("a"), "w1")));
  EXPECT_TRUE(ok(store.claim_task_now("i1", tid("a"), "w2", Duration::from_secs(10), at(1))));

  ASSERT_TRUE(ok(store.claim_task_now("i1", tid("b"), "w1", Duration::from_secs(1), kT0)));
  ok(store.release_task_claim_now("i1", tid("b"), "w1"));  // long expired by the real clock
}

// A task let go of without a run stands ready again, and is announced: no
// other worker would look before its next tick. One the instance has moved
// past is not.
TEST(InMemoryClaims, ALeaseLetGoOfAtItsTaskAnnouncesTheTaskAgain) {
  InMemoryBackend store;
  auto s = at_task("i1", "a");
  s.task_tags = {"gpu"};
  ok(store.save_snapshot_now(s));
  const persistence::HintReceiver hints = *store.subscribe_wakeups();
  for (const std::string_view task : {"a", "b"}) {
    SCOPED_TRACE(task);
    ASSERT_TRUE(ok(store.claim_task_now("i1", tid(task), "w1", Duration::from_secs(10))));
    ok(store.release_task_claim_now("i1", tid(task), "w1"));
    const std::optional<persistence::TaskWakeupHint> hint = hints.try_take();
    ASSERT_EQ(hint.has_value(), task == "a");
    if (!hint) continue;
    EXPECT_EQ(hint->instance_id, "i1");
    EXPECT_EQ(hint->task_id, tid("a"));
    EXPECT_EQ(hint->tags, std::vector<std::string>{"gpu"});
    EXPECT_FALSE(hint->due_at);
  }
}

TEST(InMemoryClaims, MissingLeaseIsNotFoundWithTheClaimKey) {
  InMemoryBackend store;
  const std::string expected = "Snapshot not found: " + key_text("inst:x", "a");
  EXPECT_EQ(error_text(store.extend_task_claim_now("inst:x", tid("a"), "w1", Duration::from_secs(1))), expected);
  EXPECT_EQ(error_text(store.release_task_claim_now("inst:x", tid("a"), "w1")), expected);
  ASSERT_TRUE(ok(store.claim_task_now("inst:x", tid("a"), "w1", std::nullopt, kT0)));
  ok(store.release_task_claim_now("inst:x", tid("a"), "w1"));
  EXPECT_EQ(error_text(store.release_task_claim_now("inst:x", tid("a"), "w1")), expected);
}

}  // namespace
}  // namespace tamzel::testing
