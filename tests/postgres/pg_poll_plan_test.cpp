// The plans of the worker's statements whatever the instances table's
// statistics say: none (a table filled since its last ANALYZE, as every
// table is right after a burst of submissions), stale ones (taken while no
// instance waited for work), current ones, and a plan cached while the
// table was empty. The poll walks the poll index in key order and stops at
// its limit, never reading the instances whole; the earliest due time is
// read from the index of the waiting rows. Plans are looked at as the
// server makes them for the values at hand and as it makes them once for
// any values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "postgres/poll_statements.hpp"
#include "tests/postgres/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using postgres::Params;
using postgres::poll_sql::PollShape;

constexpr int kReady = 20000;
constexpr int kWaiting = 1000;

class PgPollPlans : public PgStoreTest {
 protected:
  void SetUp() override {
    PgStoreTest::SetUp();
    // The table keeps whatever statistics the test gives it.
    sql("ALTER TABLE tamzel_workflow_snapshots SET (autovacuum_enabled = off)");
  }

  // kReady instances ready at a task and kWaiting at a delay an hour
  // ahead, all of one definition, in progress unless `status` says
  // otherwise.
  void fill(std::string_view status = "InProgress") {
    sql("INSERT INTO tamzel_workflow_snapshots (instance_id, status, definition_hash, current_task_id, "
        "completed_task_count, position_kind, delay_wake_at, task_priority, task_tags, history_version, updated_at) "
        "SELECT 'i' || g, $1, $2, $3, 0, CASE WHEN g <= $4 THEN 'AtDelay' ELSE 'AtTask' END, "
        "CASE WHEN g <= $4 THEN now() + interval '1 hour' END, 3, '{}', 1, now() - interval '1 minute' "
        "FROM generate_series(1, $5) g",
        Params(std::string(status), kDef, tid("a"), kWaiting, kReady + kWaiting));
  }

  // The plan's lines for `statement`, prepared with `types` and executed
  // with `values` (SQL literals), in the session's plan cache mode.
  std::vector<std::string> plan(const std::string& statement, const std::string& types, const std::string& values) {
    prepared_ = "polled_" + std::to_string(++statements_);
    sql("PREPARE " + prepared_ + " (" + types + ") AS " + statement);
    return explain(values);
  }
  // The plan of the statement prepared last.
  std::vector<std::string> explain(const std::string& values) {
    std::vector<std::string> lines;
    auto rows = sql("EXPLAIN EXECUTE " + prepared_ + " (" + values + ")");
    for (int r = 0; r < rows.rows(); ++r) lines.push_back(*rows.get<std::string>(r, 0));
    return lines;
  }

 private:
  int statements_ = 0;
  std::string prepared_;
};

// The parameter types and values of a worker's poll of kDef.
struct PolledBy {
  const char* name;
  PollShape shape;
  std::string types;
  std::string values;
};

// Each leaves out one instance set aside, as a worker's poll does after an
// instance failed by a fault of its own.
std::vector<PolledBy> pollers() {
  const std::string defs = "ARRAY['" + kDef.to_hex() + "']";
  const std::string aside = ", ARRAY['set-aside']";
  return {
      {"worker", PollShape{false, true, true, true, 1}, "bigint, float8, text[], text, interval, text[]",
       "1, 300.0, " + defs + ", 'w1', '300 seconds'" + aside},
      {"tagged worker", PollShape{true, true, true, true, 1}, "bigint, float8, text[], text[], text, interval, text[]",
       "1, 300.0, ARRAY['gpu'], " + defs + ", 'w1', '300 seconds'" + aside},
      {"wider window", PollShape{false, true, true, false, 64}, "bigint, float8, text[], text, text[]",
       "64, 300.0, " + defs + ", 'w1'" + aside},
      {"plain poll", PollShape{false, false, true, false, 1}, "bigint, float8, text, text[]",
       "1, 300.0, 'w1'" + aside},
  };
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

bool reads_whole(const std::vector<std::string>& lines, std::string_view table) {
  for (const std::string& line : lines) {
    if (line.find("Seq Scan on " + std::string(table)) != std::string::npos) return true;
  }
  return false;
}

bool uses(const std::vector<std::string>& lines, std::string_view index) {
  for (const std::string& line : lines) {
    if (line.find("using " + std::string(index) + " on") != std::string::npos) return true;
  }
  return false;
}

TEST_F(PgPollPlans, ThePollWalksItsIndexWhateverTheStatisticsSay) {
  struct State {
    const char* name;
    std::function<void()> make;
  };
  const State states[] = {
      {"no statistics", [&] { fill(); }},
      {"statistics taken while nothing waited",
       [&] {
         fill("Completed");
         sql("ANALYZE tamzel_workflow_snapshots");
         sql("UPDATE tamzel_workflow_snapshots SET status = 'InProgress'");
       }},
      {"current statistics",
       [&] {
         fill();
         sql("ANALYZE tamzel_workflow_snapshots");
       }},
  };
  for (const State& state : states) {
    sql("TRUNCATE tamzel_workflow_snapshots");
    state.make();
    for (const char* mode : {"force_custom_plan", "force_generic_plan"}) {
      sql(std::string("SET plan_cache_mode = ") + mode);
      for (const PolledBy& poller : pollers()) {
        const auto lines = plan(postgres::poll_sql::poll_statement(poller.shape), poller.types, poller.values);
        const std::string where = std::string(state.name) + ", " + mode + ", " + poller.name + ":\n" + joined(lines);
        EXPECT_FALSE(reads_whole(lines, "tamzel_workflow_snapshots")) << where;
        EXPECT_TRUE(uses(lines, "idx_snapshots_poll")) << where;
      }
      const auto due = plan(postgres::poll_sql::next_due_statement(false), "timestamptz, text[], text[]",
                            "now(), ARRAY['" + kDef.to_hex() + "'], ARRAY['set-aside']");
      const std::string where = std::string(state.name) + ", " + mode + ", due time:\n" + joined(due);
      EXPECT_FALSE(reads_whole(due, "tamzel_workflow_snapshots")) << where;
      EXPECT_TRUE(uses(due, "idx_snapshots_due")) << where;
      // The look for a row ready now, after a poll that offered nothing,
      // walks the poll's own index.
      const auto probe = plan(postgres::poll_sql::ready_probe_statement(false), "text[], text[]",
                              "ARRAY['" + kDef.to_hex() + "'], ARRAY['set-aside']");
      const std::string probed = std::string(state.name) + ", " + mode + ", ready probe:\n" + joined(probe);
      EXPECT_FALSE(reads_whole(probe, "tamzel_workflow_snapshots")) << probed;
      EXPECT_TRUE(uses(probe, "idx_snapshots_poll")) << probed;
    }
  }
}

TEST_F(PgPollPlans, APlanCachedWhileTheTableWasEmptyStillWalksTheIndexOnceItIsFull) {
  sql("SET plan_cache_mode = force_generic_plan");
  const PolledBy worker = pollers().front();
  plan(postgres::poll_sql::poll_statement(worker.shape), worker.types, worker.values);
  fill();
  const auto lines = explain(worker.values);
  EXPECT_FALSE(reads_whole(lines, "tamzel_workflow_snapshots")) << joined(lines);
  EXPECT_TRUE(uses(lines, "idx_snapshots_poll")) << joined(lines);
}

}  // namespace
}  // namespace tamzel::testing
