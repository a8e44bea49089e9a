// The wake-up listener against a real server: hints decoded from what the
// store announces, what it drops and says so, how it gets its subscription
// back when the server drops it or cannot be reached, and how it ends.
#include <gtest/gtest.h>

#include <algorithm>

#include "postgres/wakeup/payload.hpp"
#include "tests/postgres/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using postgres::Params;

constexpr std::string_view kWakeup = "tamzel_postgres::wakeup";

class PgWakeup : public PgStoreTest {
 protected:
  // The listener starts with the backend's first subscriber, as a worker's.
  void SetUp() override {
    PgStoreTest::SetUp();
    if (!HasFatalFailure()) hints_.emplace(*store().subscribe_wakeups());
  }
  void TearDown() override {
    hints_.reset();
    PgStoreTest::TearDown();
  }

  std::vector<std::string> wakeup_messages() {
    std::vector<std::string> out;
    for (const auto& e : events_of(kWakeup)) out.push_back(e.message);
    return out;
  }
  std::size_t count(std::string_view message) {
    auto all = wakeup_messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }
  // The server sessions subscribed to the channels: their LISTEN has ended
  // (a session still running it may not be subscribed yet).
  std::vector<std::int64_t> listening_sessions() {
    auto rows =
        sql("SELECT pid::bigint FROM pg_stat_activity WHERE datname = current_database() "
            "AND query LIKE 'LISTEN%' AND state = 'idle' AND pid <> pg_backend_pid() ORDER BY pid");
    std::vector<std::int64_t> out;
    for (int r = 0; r < rows.rows(); ++r) out.push_back(*rows.get<std::int64_t>(r, 0));
    return out;
  }
  void notify(std::string_view payload) {
    sql("SELECT pg_notify($1, $2)", Params(postgres::wakeup::kTaskReadyChannel, payload));
  }
  void terminate_listeners() {
    sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
        "AND query LIKE 'LISTEN%' AND pid <> pg_backend_pid()");
  }
  static std::vector<persistence::TaskWakeupHint> take_hints(const persistence::HintReceiver& hints) {
    std::vector<persistence::TaskWakeupHint> out;
    while (auto hint = hints.try_take()) out.push_back(std::move(*hint));
    return out;
  }
  std::size_t queued() const { return hints_->size(); }

  std::optional<persistence::HintReceiver> hints_;
};

TEST_F(PgWakeup, EveryAnnouncedInstanceBecomesAHint) {
  ASSERT_TRUE(settle_until([&] { return listening_sessions().size() == 1; }));
  auto s = at_task("i1", "a");
  s.task_tags = {"gpu"};
  save(s);
  auto later = at_task("i2", "b");
  save(later);
  ASSERT_TRUE(settle_until([&] { return queued() == 2; }));
  auto hints = take_hints(*hints_);
  EXPECT_EQ(hints[0].instance_id, "i1");
  EXPECT_EQ(hints[0].task_id, tid("a"));
  EXPECT_EQ(hints[0].definition_hash, kDef);
  EXPECT_EQ(hints[0].tags, std::vector<std::string>{"gpu"});
  EXPECT_EQ(hints[1].instance_id, "i2");
}

// Writes that leave an instance ready without moving it are announced too:
// while they hold its row, every poll passes it over. A claim let go of
// without a run, at the task it was taken for; an event buffered for a later
// wait of an instance that stands ready at a task nobody holds. Not an event
// buffered beside a task a worker holds: that worker looks again itself.
TEST_F(PgWakeup, AWriteThatLeavesAnInstanceReadyWithoutMovingItIsAnnounced) {
  ASSERT_TRUE(settle_until([&] { return listening_sessions().size() == 1; }));
  auto s = at_task("i1", "a");
  s.task_tags = {"gpu"};
  save(s);
  ASSERT_TRUE(settle_until([&] { return queued() == 1; }));
  (void)take_hints(*hints_);

  // Announcements arrive in commit order: what a write announced comes
  // before the marker sent after it.
  const auto announced_before_marker = [&] {
    notify(*postgres::wakeup::build_task_ready_payload(at_task("marker", "a")));
    std::vector<persistence::TaskWakeupHint> before;
    EXPECT_TRUE(settle_until([&] {
      for (persistence::TaskWakeupHint& hint : take_hints(*hints_)) before.push_back(std::move(hint));
      return !before.empty() && before.back().instance_id == "marker";
    }));
    before.pop_back();
    return before;
  };
  const auto is_i1_at_a = [](const std::vector<persistence::TaskWakeupHint>& hints) {
    return hints.size() == 1 && hints[0].instance_id == "i1" && hints[0].task_id == tid("a") &&
           hints[0].tags == std::vector<std::string>{"gpu"} && !hints[0].due_at;
  };
  ASSERT_TRUE(ok(run(store().claim_task("i1", tid("a"), "w1", Duration::from_secs(60)))));
  ok(run(store().send_event("i1", "later", b("held"))));
  EXPECT_TRUE(announced_before_marker().empty()) << "an event buffered beside a held task";
  ok(run(store().release_task_claim("i1", tid("a"), "w1")));
  EXPECT_TRUE(is_i1_at_a(announced_before_marker())) << "a claim let go of without a run";
  ok(run(store().send_event("i1", "later", b("unheld"))));
  EXPECT_TRUE(is_i1_at_a(announced_before_marker())) << "an event buffered beside a ready task";
}

// Saves and an unpause that leave an instance waiting for a time announce
// the moment on the due channel, and a request stored for an instance in
// progress announces it due at once; the listener hands each on as a due
// hint.
TEST_F(PgWakeup, AnInstanceLeftWaitingForATimeBecomesADueHint) {
  ASSERT_TRUE(settle_until([&] { return listening_sessions().size() == 1; }));
  const UtcInstant ahead = UtcInstant::now().saturating_add(Duration::from_secs(3600));
  const UtcInstant wake = UtcInstant::from_unix(ahead.unix_secs(), 123'456'789);
  auto delayed = at_task("delayed", "a");
  delayed.task_tags = {"gpu"};
  delayed.update_position(ExecutionPosition::AtDelay{tid("d"), kT0, wake, tid("b")}, kT0);
  save(delayed);
  auto retried = at_task("retried", "a");
  const UtcInstant retry_at = retried.record_retry(
      tid("a"), RetryPolicy{1, Duration::from_secs(3600), 1.0f, std::nullopt}, "boom", "w1");
  save(retried);
  auto paused = at_task("paused", "a");
  paused.update_position(ExecutionPosition::AtSignal{tid("s"), "go", wake, std::nullopt}, kT0);
  save(paused);

  ASSERT_TRUE(settle_until([&] { return queued() >= 3; }));
  auto hints = take_hints(*hints_);
  ASSERT_EQ(hints.size(), 3u);
  EXPECT_EQ(hints[0].instance_id, "delayed");
  EXPECT_EQ(hints[0].task_id, tid("b"));
  EXPECT_EQ(hints[0].tags, std::vector<std::string>{"gpu"});
  EXPECT_EQ(hints[0].due_at, wake);
  EXPECT_EQ(hints[1].instance_id, "retried");
  EXPECT_EQ(hints[1].task_id, tid("a"));
  EXPECT_EQ(hints[1].due_at, retry_at);
  EXPECT_EQ(hints[2].instance_id, "paused");
  EXPECT_EQ(hints[2].task_id, tid("s"));
  EXPECT_EQ(hints[2].due_at, wake);

  // A request stored for it sends the workers to poll at once: only a poll
  // applies it to an instance nobody runs.
  const UtcInstant before = UtcInstant::now();
  ok(run(store().store_signal("paused", persistence::SignalKind::Pause, request("hold"))));
  const UtcInstant after = UtcInstant::now();
  ASSERT_TRUE(settle_until([&] { return queued() >= 1; }));
  hints = take_hints(*hints_);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].instance_id, "paused");
  EXPECT_EQ(hints[0].task_id, tid("s"));
  ASSERT_TRUE(hints[0].due_at);
  EXPECT_LE(before, *hints[0].due_at);
  EXPECT_LE(*hints[0].due_at, after);

  // Paused, the wait is nobody's to time out, and nothing is announced;
  // unpaused, it is announced again.
  ASSERT_TRUE(ok(run(store().check_and_pause("paused"))));
  ok(run(store().unpause("paused")));
  ASSERT_TRUE(settle_until([&] { return queued() >= 1; }));
  hints = take_hints(*hints_);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].instance_id, "paused");
  EXPECT_EQ(hints[0].task_id, tid("s"));
  EXPECT_EQ(hints[0].due_at, wake);
}

// The backends of one backend object's workers listen on one session: each
// hears every announcement, the session outlives any one of them and ends
// with the last.
TEST_F(PgWakeup, BackendsSharingAListenerListenOnOneSessionForAll) {
  ASSERT_TRUE(settle_until([&] { return listening_sessions().size() == 1; }));
  const auto own = listening_sessions();
  auto shared = std::make_shared<postgres::wakeup::SharedListener>();
  std::optional<postgres::PostgresBackend> first(connect(quick_listener(), {}, shared));
  std::optional<postgres::PostgresBackend> second(connect(quick_listener(), {}, shared));
  auto first_hints = *first->subscribe_wakeups();
  auto second_hints = *second->subscribe_wakeups();
  ASSERT_TRUE(settle_until([&] { return listening_sessions().size() == 2; }));
  save(at_task("i1", "a"));
  ASSERT_TRUE(settle_until([&] { return first_hints.size() == 1 && second_hints.size() == 1; }));

  first.reset();
  save(at_task("i2", "a"));
  ASSERT_TRUE(settle_until([&] { return second_hints.size() == 2; }));
  EXPECT_EQ(listening_sessions().size(), 2u);

  second.reset();
  ASSERT_TRUE(settle_until([&] { return count("wakeup listener: exiting") == 1; }));
  EXPECT_TRUE(settle_until([&] { return listening_sessions() == own; }));
}

TEST_F(PgWakeup, PayloadsThatCannotBeDecodedAreDroppedOneByOne) {
  ASSERT_TRUE(settle_until([&] { return listening_sessions().size() == 1; }));
  notify("Zg==");
  notify("");
  save(at_task("i1", "a"));
  ASSERT_TRUE(settle_until([&] { return queued() == 1; }));
  auto dropped = store_log().events("wakeup listener: dropping unparseable hint");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].level, log::Level::Warn);
  EXPECT_EQ(dropped[0].fields,
            (std::vector<std::string>{"error=base64: invalid symbol '=' at offset 2", "payload=Zg=="}));
  EXPECT_EQ(dropped[1].fields, (std::vector<std::string>{"error=empty payload", "payload="}));
  EXPECT_TRUE(dropped[0].span_names.empty());
}

TEST_F(PgWakeup, HintsBeyondTheQueuesRoomAreDroppedWithOneWarningPerRunOfDrops) {
  auto listener = quick_listener();
  listener.queue_capacity = 2;
  auto small = connect(listener);
  auto small_hints = *small.subscribe_wakeups();
  ASSERT_TRUE(settle_until([&] { return listening_sessions().size() == 2; }));
  const char* full = "wakeup channel full, dropping hint; worker falls back to poll";
  for (const char* id : {"i1", "i2", "i3", "i4", "i5", "i6"}) save(at_task(id, "a"));
  // The other backend's queue has room for all of them.
  ASSERT_TRUE(settle_until([&] { return queued() == 6 && count(full) == 1; }));
  auto kept = take_hints(small_hints);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].instance_id, "i1");
  EXPECT_EQ(kept[1].instance_id, "i2");
  // Drained, the queue fills and overflows again: reported once more.
  for (const char* id : {"i7", "i8", "i9"}) save(at_task(id, "a"));
  ASSERT_TRUE(settle_until([&] { return queued() == 9 && count(full) == 2; }));
  EXPECT_EQ(take_hints(small_hints).size(), 2u);
}

TEST_F(PgWakeup, ASubscriptionTheServerDropsIsTakenUpAgainAtOnce) {
  ASSERT_TRUE(settle_until([&] { return listening_sessions().size() == 1; }));
  const auto before = listening_sessions();
  terminate_listeners();
  ASSERT_TRUE(settle_until([&] {
    auto now = listening_sessions();
    return now.size() == 1 && now != before;
  }));
  save(at_task("i1", "a"));
  ASSERT_TRUE(settle_until([&] { return queued() == 1; }));
  // A lost connection is replaced without a word.
  EXPECT_EQ(count("wakeup listener: recv failed, reconnecting"), 0u);
  EXPECT_EQ(count("wakeup listener: connect failed, retrying"), 0u);
}

TEST_F(PgWakeup, AServerThatCannotBeReachedIsTriedAgainUntilItCanBe) {
  ASSERT_TRUE(settle_until([&] { return listening_sessions().size() == 1; }));
  // The server shows the LISTEN before the listener logs that it holds it.
  ASSERT_TRUE(settle_until([&] { return count("wakeup listener subscribed") == 1; }));
  store_log().clear();
  allow_connections(false);
  terminate_listeners();
  ASSERT_TRUE(settle_until([&] { return count("wakeup listener: connect failed, retrying") >= 2; }));
  allow_connections(true);
  ASSERT_TRUE(settle_until([&] { return listening_sessions().size() == 1; }));
  save(at_task("i1", "a"));
  ASSERT_TRUE(settle_until([&] { return queued() == 1; }));

  const auto messages = wakeup_messages();
  ASSERT_GE(messages.size(), 4u);
  // Taking a replacement failed: a receive error, then connect cycles.
  EXPECT_EQ(messages[0], "wakeup listener: recv failed, reconnecting");
  EXPECT_EQ(messages[1], "wakeup listener: connect failed, retrying");
  EXPECT_EQ(messages.back(), "wakeup listener subscribed");
  EXPECT_EQ(count("wakeup listener subscribed"), 1u);
  for (const auto& e : store_log().events("wakeup listener: connect failed, retrying")) {
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_NE(e.fields[0].find("is not currently accepting connections"), std::string::npos) << e.fields[0];
  }
}

// Each time the listener has subscribed, at the start and again with the
// session that replaces a lost one, the subscribers are told to look for
// work: what was announced before reached none of them.
TEST_F(PgWakeup, EverySubscriptionTellsTheSubscribersToLookAnew) {
  ASSERT_TRUE(settle_until([&] { return listening_sessions().size() == 1; }));
  ASSERT_TRUE(settle_until([&] { return count("wakeup listener subscribed") == 1; }));
  EXPECT_TRUE(hints_->take_listening_anew());
  EXPECT_FALSE(hints_->take_listening_anew());

  // Replaced in place, at once.
  terminate_listeners();
  ASSERT_TRUE(settle_until([&] { return hints_->take_listening_anew(); }));
  // Replaced after connect cycles, once the server takes sessions again.
  allow_connections(false);
  terminate_listeners();
  ASSERT_TRUE(settle_until([&] { return count("wakeup listener: connect failed, retrying") >= 1; }));
  (void)hints_->take_listening_anew();
  allow_connections(true);
  ASSERT_TRUE(settle_until([&] { return count("wakeup listener subscribed") == 2; }));
  EXPECT_TRUE(hints_->take_listening_anew());
  EXPECT_EQ(queued(), 0u) << "the news is no hint";
}

TEST_F(PgWakeup, ReleasingTheBackendEndsItsListener) {
  ASSERT_TRUE(settle_until([&] { return listening_sessions().size() == 1; }));
  backend_.reset();
  ASSERT_TRUE(settle_until([&] { return count("wakeup listener: exiting") == 1; }));
  EXPECT_TRUE(settle_until([&] { return listening_sessions().empty(); }));

  // Also while it waits out a back-off delay: it ends without another try.
  auto slow = quick_listener();
  slow.backoff.first = Duration::from_secs(3600);
  slow.backoff.max = Duration::from_secs(3600);
  auto waiting = std::make_optional(connect(slow));
  auto waiting_hints = waiting->subscribe_wakeups();
  ASSERT_TRUE(settle_until([&] { return listening_sessions().size() == 1; }));
  allow_connections(false);
  terminate_listeners();
  ASSERT_TRUE(settle_until([&] { return count("wakeup listener: connect failed, retrying") == 1; }));
  waiting.reset();
  ASSERT_TRUE(settle_until([&] { return count("wakeup listener: exiting") == 2; }));
  settle();
  EXPECT_EQ(count("wakeup listener: connect failed, retrying"), 1u);
  allow_connections(true);
}

}  // namespace
}  // namespace tamzel::testing
