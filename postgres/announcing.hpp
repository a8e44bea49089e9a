#pragma once
// A write's announcement is a hint: a write never fails for it. When the
// cluster's NOTIFY queue is full (a session that listens stays in an open
// transaction), the commit of every transaction that notified is refused,
// the write with it. Such a write is made once more without its
// announcements (wakeup/attempt.hpp); the workers find what it left by
// their poll. A WARN line says so once while the queue stays full, and an
// INFO line when an announcement goes through again.
#include <optional>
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
  // Whether a write's first attempt notes its announcements: while
  // refusals last (to end them when one goes through), and while the test
  // seam refuses commits (it refuses only writes that announced).
  static bool tracked();
};

// Awaits `write()`, a store operation that may announce, and when the
// server refused its announcement, awaits `write()` once more without any.
// While refusals last (see tracked()), the first attempt notes whether it
// announced, so that one that did and went through ends them; otherwise it
// is awaited bare, without the cost of an attempt's scope, which every store
// operation would pay.
// `write` is called again for the second attempt: what it refers to must
// outlive both.
template <class Write>
auto announcing(Write write) -> std::invoke_result_t<Write&> {
  using Result = typename std::invoke_result_t<Write&>::value_type;
  std::optional<Result> result;
  // Named, and one co_await each: GCC 12 mishandles temporaries that live
  // in a co_await's full-expression.
  if (AnnouncementRefusals::tracked()) {
    wakeup::Attempt first;
    auto attempt = wakeup::as_attempt(first, write());
    result.emplace(co_await std::move(attempt));
    if (*result && first.announced) AnnouncementRefusals::queued();
  } else {
    auto bare = write();
    result.emplace(co_await std::move(bare));
  }
  if (*result || !result->error().announcement_refused) co_return std::move(*result);
  AnnouncementRefusals::refused(result->error());
  wakeup::Attempt quiet{.quiet = true};
  co_return co_await wakeup::as_attempt(quiet, write());
}

// Sends `announced` in a statement of its own, after the write it belongs
// to has committed: a refusal then costs nothing but the announcement.
Async<persistence::StoreStatus> announce_alone(Pool& pool, const wakeup::Announcement& announced);

}  // namespace tamzel::postgres
