#include "postgres/client/running_check.hpp"

#include <cstdint>

#include "core/log/log.hpp"
#include "postgres/client/connection.hpp"

namespace tamzel::postgres {

namespace {

constexpr std::string_view kTarget = "tamzel_postgres::client";

// Only our own session counts (pid, role, database). It executes our
// statement when it runs the text we sent (the server shows the text it was
// prepared from, cut to track_activity_query_size, so ours starts with it)
// and is at work: not waiting for a lock or a buffer pin another session
// holds, for a synchronous standby, or for its client (a server writing to
// a network that dropped us). A session whose activity is hidden from us
// shows no state and counts as stuck.
constexpr std::string_view kSessionActivity = R"(
SELECT CASE
         WHEN state = 'active' AND query <> '' AND starts_with($2, query)
              AND (wait_event_type IS NULL OR wait_event_type NOT IN ('Lock', 'BufferPin', 'Client'))
              AND wait_event IS DISTINCT FROM 'SyncRep'
              AND ($3::bigint IS NULL OR clock_timestamp() - query_start <= $3 * interval '1 millisecond')
           THEN 'executing'
         WHEN state LIKE 'idle%' THEN 'idle'
         ELSE 'stuck'
       END
  FROM pg_stat_activity
 WHERE pid = $1 AND usename = current_user AND datname = current_database()
)";

}  // namespace

Async<SessionActivity> session_activity(ConnectSettings settings, int pid, std::string statement, Duration within,
                                        std::optional<Duration> longest_run) {
  // The question itself is asked once: silence on this connection ends it.
  const AnswerRules asked_once{.bound = within, .check_within = std::nullopt, .longest_run = std::nullopt};
  auto conn = co_await Connection::open(std::move(settings), deadline_after(within), asked_once);
  if (!conn) {
    TZ_EVENT(log::Level::Debug, kTarget, "could not ask the server what a silent session is doing", {"pid", pid},
             {"error", conn.error().display()});
    co_return SessionActivity::Stuck;
  }
  std::optional<std::int64_t> longest_ms;
  if (longest_run) {
    constexpr u128 kMax = INT64_MAX;
    const u128 ms = longest_run->as_millis();
    longest_ms = static_cast<std::int64_t>(ms > kMax ? kMax : ms);
  }
  auto answer = co_await (*conn)->query(kSessionActivity, Params(std::int32_t{pid}, statement, longest_ms));
  if (!answer) {
    TZ_EVENT(log::Level::Debug, kTarget, "could not ask the server what a silent session is doing", {"pid", pid},
             {"error", answer.error().display()});
    co_return SessionActivity::Stuck;
  }
  if (answer->rows() != 1) co_return SessionActivity::Stuck;
  auto activity = answer->get<std::string>(0, 0);
  if (!activity) co_return SessionActivity::Stuck;
  if (*activity == "executing") co_return SessionActivity::Executing;
  if (*activity == "idle") co_return SessionActivity::Idle;
  co_return SessionActivity::Stuck;
}

}  // namespace tamzel::postgres
