/*
 * Keeps one process-wide flag for whether the server is refusing announcements, and sends a lone
 * announcement. refused() and queued() flip the flag with exchange, so only the call that changes
 * it logs: WARN when refusals begin, INFO when they end. tracked() reads the flag and the
 * commit-refusing seam, and announce_alone reports a refusal as success.
 */
#include "postgres/announcing.hpp"

#include <atomic>

#include "core/base/try.hpp"
#include "core/log/log.hpp"
#include "postgres/sql.hpp"

namespace tamzel::postgres {

namespace {

constexpr const char* kTarget = "tamzel_postgres::wakeup";

std::atomic<bool> refusals_last{false};

}  // namespace

void AnnouncementRefusals::refused(const BackendError& error) {
  // exchange returns the old value, so of many concurrent refusals only the first logs.
  if (refusals_last.exchange(true)) return;
  TZ_EVENT(log::Level::Warn, kTarget,
           "the server cannot queue announcements (its NOTIFY queue is full): writes go on without them, and "
           "workers find their work by polling",
           {"error", error.display()});
}

bool AnnouncementRefusals::tracked() {
  return refusals_last.load(std::memory_order_relaxed) || refusing_announcing_commits();
}

void AnnouncementRefusals::queued() {
  if (!refusals_last.exchange(false)) return;
  TZ_EVENT(log::Level::Info, kTarget, "the server queues announcements again");
}

Async<persistence::StoreStatus> announce_alone(Pool& pool, const wakeup::Announcement& announced) {
  // An announcement without a payload sends nothing and succeeds.
  if (!announced.payload) co_return persistence::StoreStatus();
  auto sent = co_await run_on_pool(pool, "SELECT pg_notify($1, $2)", Params(announced.channel, *announced.payload));
  if (sent) co_return persistence::StoreStatus();
  // Any error other than a refusal is passed on as the write's failure.
  if (!sent.error().announcement_refused) co_return Err(std::move(sent).error());
  AnnouncementRefusals::refused(sent.error());
  // Not announced after all: the attempt it belongs to ends no refusals.
  if (wakeup::Attempt* attempt = wakeup::current_attempt()) attempt->announced = false;
  co_return persistence::StoreStatus();
}

}  // namespace tamzel::postgres
