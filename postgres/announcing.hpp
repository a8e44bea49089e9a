#pragma once
// A write's announcement is a hint: a write never fails for it. When the
// cluster's NOTIFY queue is full (a session that listens stays in an open
// transaction), the commit of every transaction that notified is refused,
// the write with it. Such a write is made once more without its
// announcements (wakeup/attempt.hpp); the workers find what it left by
// their poll. A WARN line says so once while the queue stays full, and an
// INFO line when an announcement goes through again.
#include <type_traits>
#include <utility>

#include "core/base/async.hpp"
#include "persistence/backend.hpp"
#include "postgres/pool/pool.hpp"
#include "postgres/wakeup/attempt.hpp"
#include "postgres/wakeup/payload.hpp"

namespace tamzel::postgres {

// Whether announcements are being refused, process-wide (the queue is the
// cluster's, and one process mostly talks to one cluster).
class AnnouncementRefusals {
 public:
  // A refusal met: the WARN line, the first time since announcements last
  // went through.
  static void refused(const BackendError& error);
  // An announcement went through: refusals, if there were any, are over.
  static void queued();
};

// Awaits `write()`, a store operation that may announce, and when the
// server refused its announcement, awaits `write()` once more without any.
// Each attempt notes whether it announced, so that one that did and went
// through ends the refusals. `write` is called again for the second
// attempt: what it refers to must outlive both.
template <class Write>
auto announcing(Write write) -> std::invoke_result_t<Write&> {
  wakeup::Attempt first;
  auto result = co_await wakeup::as_attempt(first, write());
  if (result) {
    if (first.announced) AnnouncementRefusals::queued();
    co_return result;
  }
  if (!result.error().announcement_refused) co_return result;
  AnnouncementRefusals::refused(result.error());
  wakeup::Attempt quiet{.quiet = true};
  co_return co_await wakeup::as_attempt(quiet, write());
}

// Sends `announced` in a statement of its own, after the write it belongs
// to has committed: a refusal then costs nothing but the announcement.
Async<persistence::StoreStatus> announce_alone(Pool& pool, const wakeup::Announcement& announced);

}  // namespace tamzel::postgres
