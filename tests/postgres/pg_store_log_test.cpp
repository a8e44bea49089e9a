// What the PostgreSQL store logs: every operation in its "db.<name>" span
// with its fields, its own events inside it, nested operations inside
// their caller's span, and one ERROR event carrying only the error for
// each failed operation.
#include <gtest/gtest.h>

#include <functional>

#include "tests/postgres/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using log::testing::RecordedEvent;

// Helpers over the recorded store log; each test clears the log before the call it checks, so the
// helpers see only that call's events.
class PgStoreLog : public PgStoreTest {
 protected:
  // The fields of the span an event sits in (its innermost one).
  std::vector<std::string> span_fields(const RecordedEvent& e) {
    // The innermost span is the last entry of e.spans, so callers pass only events that sit in a
    // span; an unknown span id yields no fields rather than a failure.
    auto span = store_log().span(e.spans.back());
    return span ? span->fields : std::vector<std::string>{};
  }
  std::vector<RecordedEvent> errors() {
    std::vector<RecordedEvent> out;
    // Keeps only Error-level events, in recorded order, so index 0 is the first error logged, e.g.
    // the inner operation's when calls nest.
    for (auto& e : store_log().events()) {
      if (e.level == log::Level::Error) out.push_back(std::move(e));
    }
    return out;
  }
  // Expects exactly one event with this message; with none it returns a default event so later
  // comparisons fail instead of indexing an empty list, and with several it returns the first.
  RecordedEvent only(std::string_view message) {
    auto found = store_log().events(message);
    EXPECT_EQ(found.size(), 1u) << message;
    return found.empty() ? RecordedEvent{} : found[0];
  }
};

// Each case runs one store call on a cleared log and checks the first event under the case's
// target: its message, its span chain, and that span's fields in the order the store records them.
TEST_F(PgStoreLog, EachOperationRunsInItsSpanWithItsFields) {
  // i1 stands InProgress so load, task result, signal and cancel-check calls find an instance;
  // save uses i2 and send_event uses the absent ghost.
  stored_in_state("i1", "InProgress");
  // Task ids render in span fields as TaskId(<hex>), and optional ones as Some(TaskId(<hex>)) or
  // None.
  const std::string c = "TaskId(" + tid("c").to_hex() + ")";
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* target;
    const char* message;  // the operation's first event
    std::vector<std::string> span;
    std::vector<std::string> span_fields;
  };
  const std::vector<Case> cases = {
      {"save",
       [&] { save(at_task("i2", "a")); },
       "tamzel_postgres::snapshot_store",
       "saving snapshot",
       {"db.save_snapshot"},
       {"db.system=postgresql", "instance_id=i2", "status=InProgress"}},
      {"load",
       [&] { ok(run(store().load_snapshot("i1"))); },
       "tamzel_postgres::snapshot_store",
       "loading snapshot",
       {"db.load_snapshot"},
       {"instance_id=i1", "db.system=postgresql"}},
      {"task result",
       [&] { ok(run(store().save_task_result("i1", tid("c"), b("x")))); },
       "tamzel_postgres::snapshot_store",
       "saving task result",
       {"db.save_task_result"},
       {"instance_id=i1", "task_id=" + c, "db.system=postgresql"}},
      {"request",
       [&] { ok(run(store().store_signal("i1", SignalKind::Pause, request("p")))); },
       "tamzel_postgres::signal_store",
       "storing signal",
       {"db.store_signal"},
       {"instance_id=i1", "db.system=postgresql", "kind=Pause"}},
      {"cancel check",
       [&] { ok(run(store().check_and_cancel("i1", tid("c")))); },
       "tamzel_postgres::signal_store",
       "checking for cancel signal",
       {"db.check_and_cancel"},
       {"instance_id=i1", "interrupted_at_task=Some(" + c + ")", "db.system=postgresql"}},
      {"event",
       [&] { ok(run(store().send_event("ghost", "go", b("x")))); },
       "tamzel_postgres::signal_store",
       "buffering external event (probe: not in progress)",
       {"db.send_event"},
       {"instance_id=ghost", "signal_name=go", "db.system=postgresql"}},
      {"poll",
       [&] {
         // Renders as limit=1, aging_interval=300s, and worker_tags as a quoted list.
         ok(run(store().find_available_tasks("w1", 1, Duration::from_secs(300), {"a", "b"})));
       },
       "tamzel_postgres::task_claim_store",
       "available tasks found",
       {"db.find_available_tasks"},
       {"worker_id=w1", "limit=1", "aging_interval=300s", "worker_tags=[\"a\", \"b\"]", "db.system=postgresql"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    store_log().clear();
    k.call();
    // No case may log an error; even send_event to the absent ghost only buffers.
    EXPECT_TRUE(errors().empty());
    // Filtering by target keeps events from other store modules out of position 0.
    const auto events = events_of(k.target);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].message, k.message);
    EXPECT_EQ(events[0].span_names, k.span);
    EXPECT_EQ(span_fields(events[0]), k.span_fields);
  }
}

// A missing snapshot yields one Error event whose message is empty and whose only field is the
// error, inside db.load_snapshot.
TEST_F(PgStoreLog, AFailedOperationLogsOnlyItsErrorInItsSpan) {
  EXPECT_FALSE(run(store().load_snapshot("nope")).ok());
  auto logged = errors();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "tamzel_postgres::snapshot_store");
  EXPECT_EQ(logged[0].message, "");
  EXPECT_EQ(logged[0].fields, std::vector<std::string>{"error=Snapshot not found: nope"});
  EXPECT_EQ(logged[0].span_names, std::vector<std::string>{"db.load_snapshot"});

  // A nested operation's failure is logged in its own span and again in
  // its caller's.
  store_log().clear();
  // load_task_result loads the snapshot inside its own span, so the inner error comes first with
  // chain load_task_result then load_snapshot, and the outer one repeats the same error under
  // task_result_store.
  EXPECT_FALSE(run(store().load_task_result("nope", tid("a"))).ok());
  logged = errors();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].span_names, (std::vector<std::string>{"db.load_task_result", "db.load_snapshot"}));
  EXPECT_EQ(logged[1].span_names, std::vector<std::string>{"db.load_task_result"});
  EXPECT_EQ(logged[1].target, "tamzel_postgres::task_result_store");
  EXPECT_EQ(logged[1].fields, std::vector<std::string>{"error=Snapshot not found: nope"});

  // A claim logs nothing of its own; its span shows on failure.
  store_log().clear();
  // The claim's error names the instance and the task hex joined by a colon; the span carries
  // ttl=Some(30s).
  EXPECT_FALSE(run(store().claim_task("ghost", tid("a"), "w1", Duration::from_secs(30))).ok());
  logged = errors();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields, std::vector<std::string>{"error=Snapshot not found: ghost:" + tid("a").to_hex()});
  EXPECT_EQ(span_fields(logged[0]),
            (std::vector<std::string>{"instance_id=ghost", "task_id=TaskId(" + tid("a").to_hex() + ")", "worker_id=w1",
                                      "ttl=Some(30s)", "db.system=postgresql"}));

  // Nothing to claim is no failure.
  store_log().clear();
  save(at_task("i1", "a"));
  // Claiming a task the instance is not at returns false, which is not logged as an error.
  EXPECT_FALSE(ok(run(store().claim_task("i1", tid("other"), "w1", std::nullopt))));
  EXPECT_TRUE(errors().empty());
}

// Admission looks for an instance that is normally not there: finding
// nothing is an answer, logged as no failure, while a real failure of the
// same look-up still is one.
TEST_F(PgStoreLog, ALookUpThatFindsNothingIsNoFailure) {
  // find_snapshot answers an absent instance with an empty optional and logs only its "loading
  // snapshot" event.
  EXPECT_FALSE(ok(run(store().find_snapshot("nope"))).has_value());
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(only("loading snapshot").span_names, std::vector<std::string>{"db.load_snapshot"});

  stored_in_state("broken", "InProgress");
  // With its history rows deleted, the snapshot row points at no data, so the same look-up now
  // fails and logs one error.
  sql("DELETE FROM tamzel_workflow_snapshot_history WHERE instance_id = $1", postgres::Params("broken"));
  store_log().clear();
  EXPECT_FALSE(run(store().find_snapshot("broken")).ok());
  const auto logged = errors();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].span_names, std::vector<std::string>{"db.load_snapshot"});
}

TEST_F(PgStoreLog, WhatAnOperationDoesIsToldInsideItsSpan) {
  auto s = at_task("i1", "a");
  // The delay is due at at(1), so the poll below finds it due, moves i1 on to task b and saves it
  // inside the poll's span.
  s.update_position(ExecutionPosition::AtDelay{tid("d"), kT0, at(1), tid("b")}, kT0);
  save(s);
  store_log().clear();
  ok(run(store().find_available_tasks("w1", 1, Duration::from_secs(300), {})));
  // The due delay's save happens inside the poll.
  EXPECT_EQ(only("saving snapshot").span_names,
            (std::vector<std::string>{"db.find_available_tasks", "db.save_snapshot"}));
  // The count is the one task found after that move.
  EXPECT_EQ(only("available tasks found").fields, std::vector<std::string>{"count=1"});

  store_log().clear();
  ok(run(store().store_signal("i1", SignalKind::Cancel, request("stop"))));
  // With a Cancel signal stored and no interrupted task, check_and_cancel returns true and logs an
  // Info event holding only instance_id; interrupted_at_task=None sits in the span.
  EXPECT_TRUE(ok(run(store().check_and_cancel("i1", std::nullopt))));
  const auto cancelled = only("workflow cancelled");
  EXPECT_EQ(cancelled.level, log::Level::Info);
  EXPECT_EQ(cancelled.fields, std::vector<std::string>{"instance_id=i1"});
  EXPECT_EQ(span_fields(cancelled),
            (std::vector<std::string>{"instance_id=i1", "interrupted_at_task=None", "db.system=postgresql"}));

  store_log().clear();
  ok(run(store().send_event("i1", "go", b("x"))));
  // The event's own fields repeat instance_id and signal_name beside the span's.
  EXPECT_EQ(only("buffering external event (probe: not in progress)").fields,
            (std::vector<std::string>{"instance_id=i1", "signal_name=go"}));
  ok(run(store().consume_event("i1", "go")));
  // Consuming the buffered event logs an event with no fields of its own.
  EXPECT_TRUE(only("consuming oldest buffered event").fields.empty());
}

}  // namespace
}  // namespace tamzel::testing
