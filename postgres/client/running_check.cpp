#include "postgres/client/running_check.hpp"

#include <cstdint>

#include "core/log/log.hpp"
#include "postgres/client/connection.hpp"

namespace tamzel::postgres {

namespace {

constexpr std::string_view kTarget = "tamzel_postgres::client";

// The session is ours (pid, role, database), its statement is the one we
// sent (the server shows the text it was prepared from, cut to
// track_activity_query_size, so ours starts with it), and it is at work:
// running, not waiting for a lock or a buffer pin that another session
// holds, for a synchronous standby, or for its client (a server writing to
// a network that dropped us). A session whose activity is hidden from us
// shows no state and counts as not at work.
constexpr std::string_view kStillExecuting = R"(
SELECT EXISTS (
  SELECT FROM pg_stat_activity
   WHERE pid = $1 AND usename = current_user AND datname = current_database()
     AND state = 'active' AND query <> '' AND starts_with($2, query)
     AND (wait_event_type IS NULL OR wait_event_type NOT IN ('Lock', 'BufferPin', 'Client'))
     AND wait_event IS DISTINCT FROM 'SyncRep'
     AND ($3::bigint IS NULL OR clock_timestamp() - query_start <= $3 * interval '1 millisecond'))
)";

}  // namespace

Async<bool> still_executing(ConnectSettings settings, int pid, std::string statement, Duration within,
                            std::optional<Duration> longest_run) {
  // The question itself is asked once: silence on this connection ends it.
  const AnswerRules asked_once{.bound = within, .check_within = std::nullopt, .longest_run = std::nullopt};
  auto conn = co_await Connection::open(std::move(settings), deadline_after(within), asked_once);
  if (!conn) {
    TZ_EVENT(log::Level::Debug, kTarget, "could not ask whether the server is still executing a statement",
             {"pid", pid}, {"error", conn.error().display()});
    co_return false;
  }
  std::optional<std::int64_t> longest_ms;
  if (longest_run) {
    constexpr u128 kMax = INT64_MAX;
    const u128 ms = longest_run->as_millis();
    longest_ms = static_cast<std::int64_t>(ms > kMax ? kMax : ms);
  }
  auto answer = co_await (*conn)->query(kStillExecuting, Params(std::int32_t{pid}, statement, longest_ms));
  if (!answer) {
    TZ_EVENT(log::Level::Debug, kTarget, "could not ask whether the server is still executing a statement",
             {"pid", pid}, {"error", answer.error().display()});
    co_return false;
  }
  auto executing = answer->get<bool>(0, 0);
  co_return executing && *executing;
}

}  // namespace tamzel::postgres
