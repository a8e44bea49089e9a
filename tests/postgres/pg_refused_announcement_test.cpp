// Writes whose announcement the server cannot queue (its NOTIFY queue full:
// the commit of every transaction that notified is refused with 54000 from
// the notify code). A real full queue takes gigabytes; the store's own
// seam refuses the commits of writes that announced exactly as the server
// does (see bench/full_notify_queue.py for the real one). The write goes
// on without its announcement, nothing is logged as failed, and one WARN
// says so while the refusals last.
#include <gtest/gtest.h>

#include <functional>

#include "postgres/sql.hpp"
#include "tests/postgres/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using postgres::Params;
using persistence::ClaimFence;
using persistence::SettleMark;

constexpr std::string_view kWakeupTarget = "tamzel_postgres::wakeup";

class PgRefusedAnnouncements : public PgStoreTest {
 protected:
  void SetUp() override {
    PgStoreTest::SetUp();
    // Refusals left over from another test end with a write that announces.
    save(at_task("before", "a"));
    store_log().clear();
  }
  void TearDown() override {
    postgres::refuse_announcing_commits(0);
    PgStoreTest::TearDown();
  }

  std::vector<std::string> wakeup_lines(log::Level level) {
    std::vector<std::string> lines;
    for (const auto& e : events_of(kWakeupTarget)) {
      if (e.level == level) lines.push_back(e.message);
    }
    return lines;
  }
  std::vector<std::string> errors() {
    std::vector<std::string> lines;
    for (const auto& e : store_log().events()) {
      if (e.level == log::Level::Error) lines.push_back(e.target + ": " + e.message);
    }
    return lines;
  }
  std::string status_and_task(std::string_view id) {
    return *sql_text(
        "SELECT status || ' ' || coalesce(encode(current_task_id, 'hex'), '-') FROM tamzel_workflow_snapshots "
        "WHERE instance_id = $1",
        Params(id));
  }
};

// Each write that announces, refused once for its announcement: made again
// without it, it stores what it would have stored, and nobody hears of it.
TEST_F(PgRefusedAnnouncements, EveryWriteThatAnnouncesGoesOnWithoutItsAnnouncement) {
  struct Case {
    const char* write;
    std::function<void()> before;
    std::function<void()> refused;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"a save that leaves the instance at a task", nullptr,
       [this] {
         WorkflowSnapshot s = at_task("saved", "b");
         ok(run(store().save_snapshot(s)));
       },
       [this] { EXPECT_EQ(status_and_task("saved"), "InProgress " + tid("b").to_hex()); }},
      {"a worker's settle that lets go of its claim",
       [this] { save(at_task("settled", "a")); },
       [this] {
         auto held = ok(run(store().claim_and_load("settled", tid("a"), "w1", Duration::from_secs(60))));
         ASSERT_TRUE(held);
         WorkflowSnapshot written = held->snapshot;
         written.mark_task_completed(tid("a"), b("A"));
         written.update_position(ExecutionPosition::AtTask{tid("b")});
         ClaimFence fence = ClaimFence::over("w1", tid("a"), held->incarnation, held->snapshot, held->version);
         fence.mark = SettleMark::fresh();
         const auto saved = ok(run(
             store().settle_claimed_snapshot(written, fence, {}, persistence::ClaimAfterSave::Release)));
         EXPECT_TRUE(saved.written);
       },
       [this] {
         EXPECT_EQ(status_and_task("settled"), "InProgress " + tid("b").to_hex());
         EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_claims WHERE instance_id = 'settled'"), 0);
       }},
      {"an event that ends the wait it is sent to",
       [this] {
         auto s = stored_in_state("sent", "InProgress");
         s.update_position(ExecutionPosition::AtSignal{tid("s"), "go", std::nullopt, tid("d")}, kT0);
         save(s);
       },
       [this] { ok(run(store().send_event("sent", "go", b("yes")))); },
       [this] { EXPECT_EQ(status_and_task("sent"), "InProgress " + tid("d").to_hex()); }},
      {"an unpause at a task", [this] { stored_in_state("unpaused", "Paused"); },
       [this] { ok(run(store().unpause("unpaused"))); },
       [this] {
         EXPECT_EQ(status_and_task("unpaused"), "InProgress " + tid("c").to_hex());
       }},
      {"a released claim that leaves the instance ready",
       [this] {
         save(at_task("released", "a"));
         ASSERT_TRUE(ok(run(store().claim_task("released", tid("a"), "w1", Duration::from_secs(60)))));
       },
       [this] { ok(run(store().release_task_claim("released", tid("a"), "w1"))); },
       [this] {
         EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_claims WHERE instance_id = 'released'"), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    if (c.before) c.before();
    listen_for_notifications();
    store_log().clear();
    postgres::refuse_announcing_commits(1);
    c.refused();
    c.check();
    EXPECT_TRUE(received_payloads(0).empty());
    EXPECT_EQ(errors(), std::vector<std::string>{});
    // The seam's one refusal was spent on this write.
    postgres::refuse_announcing_commits(0);
  }
}

// One WARN while refusals last, however many writes meet them; a write
// whose announcement goes through ends them, and the next refusal is told
// again.
TEST_F(PgRefusedAnnouncements, TheRefusalsAreToldOnceWhileTheyLastAndAgainWhenTheyComeBack) {
  const auto save_at = [&](const std::string& id, std::string_view task) {
    WorkflowSnapshot s = at_task(id, task);
    ok(run(store().save_snapshot(s)));
  };
  postgres::refuse_announcing_commits(3);
  for (int n = 0; n < 3; ++n) save_at("refused-" + std::to_string(n), "a");
  EXPECT_EQ(wakeup_lines(log::Level::Warn).size(), 1u);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(status_and_task("refused-" + std::to_string(n)), "InProgress " + tid("a").to_hex());

  listen_for_notifications();
  save_at("heard", "a");
  EXPECT_EQ(received_payloads(1).size(), 1u);
  EXPECT_EQ(wakeup_lines(log::Level::Info), std::vector<std::string>{"the server queues announcements again"});

  postgres::refuse_announcing_commits(1);
  save_at("refused-again", "a");
  EXPECT_EQ(wakeup_lines(log::Level::Warn).size(), 2u);
  EXPECT_EQ(errors(), std::vector<std::string>{});
  EXPECT_EQ(status_and_task("refused-again"), "InProgress " + tid("a").to_hex());
}

}  // namespace
}  // namespace tamzel::testing
