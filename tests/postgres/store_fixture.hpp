#pragma once
// What the PostgreSQL store suites share: a backend on a database of its
// own per test, direct SQL to look at (and tamper with) the tables, the
// instance fixtures of the store suites, and a log recorder that keeps the
// store's DEBUG events too.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/span.hpp"
#include "postgres/backend.hpp"
#include "postgres/client/connection.hpp"
#include "postgres/wakeup/payload.hpp"
#include "tests/log/log_fixture.hpp"
#include "tests/persistence/store_fixture.hpp"
#include "tests/postgres/pg_test_support.hpp"

namespace tamzel::testing {

// Installs (once per process) a subscriber that records every event and
// span of the PostgreSQL store, DEBUG included, and warnings of everything.
log::testing::RecordingLayer& store_log();

// Events of one target, and the names of the spans each sits in.
std::vector<log::testing::RecordedEvent> events_of(std::string_view target);

// A listener that retries in milliseconds, so reconnect tests stay short.
postgres::wakeup::ListenerSettings quick_listener();

// An instance at task c with outputs a -> "out-a" and b -> "out-b", saved as
// the engine saves (after each step, so every output is written by the save
// that follows it), then moved to `state` ("InProgress", "Paused",
// "Cancelled", "Completed", "Failed") and saved again.
WorkflowSnapshot saved_step_by_step(std::string instance_id, std::string_view state,
                                    const std::function<void(const WorkflowSnapshot&)>& save);

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  template <class T>
  T run(Async<T> op) {
    return rt_.run(std::move(op));
  }

  // Starts an operation without waiting for it; its result appears once
  // the runtime has been driven far enough (by run, or by settle).
  template <class T>
  std::shared_ptr<std::optional<T>> start(Async<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(
        rt_.context(),
        [](Async<T> inner, std::shared_ptr<std::optional<T>> into) -> Async<void> {
          into->emplace(co_await std::move(inner));
        }(std::move(op), out),
        boost::asio::detached);
    return out;
  }
  // Drives the runtime for a short while: long enough for anything that is
  // not blocked to finish.
  void settle();
  // Drives the runtime until `done` holds, looking after each settle; for a
  // minute at most, far beyond what any step here takes on a loaded machine,
  // so that only a fault reaches the bound and fails the test instead of
  // hanging it. Whether `done` held.
  bool settle_until(const std::function<bool()>& done);
  // Drives the runtime until `sessions` sessions of the test's database
  // wait for a lock, as the server reports them. With the test's own
  // connection holding a row lock in a transaction, the operations started
  // before are then held behind it (the first at the test's lock, later
  // ones possibly queued behind the first), however fast or slow the
  // machine. Fails the test when that does not happen within a bound far
  // beyond any statement's time.
  void until_waiting_at_locks(int sessions = 1);
  // Drives the runtime until a started operation has ended; the result.
  template <class T>
  T& finished(const std::shared_ptr<std::optional<T>>& started) {
    if (!settle_until([&] { return started->has_value(); })) {
      throw std::runtime_error("a started operation never ended");
    }
    return **started;
  }

  // Another backend on the same database: its own pool, and its own
  // listener unless it shares `shared`'s.
  postgres::PostgresBackend connect(postgres::wakeup::ListenerSettings listener = quick_listener(),
                                    postgres::PostgresOptions options = {},
                                    std::shared_ptr<postgres::wakeup::SharedListener> shared = nullptr);

  // Opens or shuts the test's database for new sessions; existing ones
  // stay. A database cannot be shut from inside, so this goes through the
  // cluster's own database.
  void allow_connections(bool allow);
  // A statement on the test's own connection, outside the store; a failure
  // fails the test.
  postgres::QueryResult sql(std::string_view statement, const postgres::Params& params = postgres::Params());
  // A count or other single integer.
  std::int64_t sql_int(std::string_view statement, const postgres::Params& params = postgres::Params());
  std::optional<std::string> sql_text(std::string_view statement, const postgres::Params& params = postgres::Params());
  // One row, every column read as text (the statement casts what is not).
  std::vector<std::optional<std::string>> sql_row(std::string_view statement,
                                                  const postgres::Params& params = postgres::Params());

  // A connection of its own that listens on a channel (the task-ready one
  // unless told), and the payloads it has received: it waits (a while) for
  // the `expected` number to arrive, then briefly for any more, which would
  // be unexpected.
  void listen_for_notifications(std::string_view channel = postgres::wakeup::kTaskReadyChannel);
  std::vector<std::string> received_payloads(std::size_t expected);

  // Saves with write access, as the store's own callers can.
  void save(WorkflowSnapshot& snapshot);
  void save(WorkflowSnapshot&& snapshot) { save(snapshot); }
  WorkflowSnapshot stored_in_state(std::string instance_id, std::string_view state);

  postgres::PostgresBackend& store() { return *backend_; }

  // The runtime comes first so that it outlives the pools and connections.
  postgres::testing::TestRuntime rt_;
  std::string url_;
  std::optional<postgres::PostgresBackend> backend_;
  std::unique_ptr<postgres::Connection> conn_;
  std::unique_ptr<postgres::Connection> listener_;
};

}  // namespace tamzel::testing
