/*
 * Checks how workflow statuses flatten and print, which status and details stored snapshot states
 * report, and how conflict policy text is parsed or refused. Each test runs a table of (input,
 * expected) cases through one call and names the failing input in its message, so one wrong
 * mapping does not hide the rest. Flat fields and debug text are compared as whole strings, so the
 * exact spelling of times, quotes and optional fields is pinned down.
 */
#include "core/model/status.hpp"

#include <gtest/gtest.h>

#include "core/model/snapshot.hpp"
#include "tests/snapshot/fixtures.hpp"

namespace tamzel {
namespace {

using namespace tamzel::testing;
using W = WorkflowStatus;
using S = WorkflowSnapshotState;

// Only the status text is set and every detail field stays empty, so each case sets just what its
// variant carries, and equality also proves the other fields stay unset.
FlatWorkflowStatus flat(std::string status) {
  FlatWorkflowStatus f;
  f.status = std::move(status);
  return f;
}

TEST(WorkflowStatus, FlattensToStatusTextAndDetailFields) {
  FlatWorkflowStatus failed = flat("failed");
  failed.error = "ValueError: bad";
  FlatWorkflowStatus cancelled_bare = flat("cancelled");
  FlatWorkflowStatus cancelled = flat("cancelled");
  cancelled.reason = "stop";
  cancelled.cancelled_by = "ops";
  FlatWorkflowStatus paused = flat("paused");
  paused.paused_by = "ops";
  FlatWorkflowStatus waiting = flat("waiting");
  waiting.wake_at = "2023-11-14T22:13:20+00:00";
  waiting.delay_id = hex('d');
  // The copy keeps delay_id and changes only wake_at, so the pair isolates the fraction:
  // 250'000'000 ns past kT0 is written ".250", and a whole second has no fraction.
  FlatWorkflowStatus waiting_frac = waiting;
  waiting_frac.wake_at = "2023-11-14T22:13:20.250+00:00";
  FlatWorkflowStatus signal = flat("awaiting_signal");
  signal.signal_id = hex('a');
  signal.signal_name = "approve";
  // at(1, 1000) is one second and 1000 ns past kT0, written ".000001": the fraction widens to six
  // digits when milliseconds cannot hold it.
  FlatWorkflowStatus signal_timeout = signal;
  signal_timeout.wake_at = "2023-11-14T22:13:21.000001+00:00";

  const std::pair<WorkflowStatus, FlatWorkflowStatus> cases[] = {
      {W::InProgress{}, flat("in_progress")},
      {W::Completed{}, flat("completed")},
      {W::Failed{"ValueError: bad"}, failed},
      {W::Cancelled{}, cancelled_bare},
      {W::Cancelled{"stop", "ops"}, cancelled},
      {W::Paused{std::nullopt, "ops"}, paused},
      {W::Waiting{kT0, tid('d')}, waiting},
      {W::Waiting{at(0, 250'000'000), tid('d')}, waiting_frac},
      {W::AwaitingSignal{tid('a'), "approve", std::nullopt}, signal},
      {W::AwaitingSignal{tid('a'), "approve", at(1, 1000)}, signal_timeout},
  };
  for (const auto& [status, expected] : cases) {
    EXPECT_EQ(FlatWorkflowStatus::from(status), expected) << status.debug_text();
  }
}

// Strings are quoted with their quotes and newlines escaped, optionals print as Some(...) or None,
// and times end in Z rather than the +00:00 of the flat form.
TEST(WorkflowStatus, DebugTextNamesTheVariantAndItsFields) {
  const std::pair<WorkflowStatus, std::string> cases[] = {
      {W::InProgress{}, "InProgress"},
      {W::Completed{}, "Completed"},
      {W::Failed{"boom \"x\"\n"}, R"(Failed("boom \"x\"\n"))"},
      {W::Cancelled{"stop", std::nullopt}, R"(Cancelled { reason: Some("stop"), cancelled_by: None })"},
      {W::Paused{std::nullopt, "ops"}, R"(Paused { reason: None, paused_by: Some("ops") })"},
      {W::Waiting{at(0, 500'000'000), tid('d')},
       "Waiting { wake_at: 2023-11-14T22:13:20.500Z, delay_id: TaskId(" + hex('d') + ") }"},
      {W::AwaitingSignal{tid('a'), "go", kT0},
       "AwaitingSignal { signal_id: TaskId(" + hex('a') +
           "), signal_name: \"go\", wake_at: Some(2023-11-14T22:13:20Z) }"},
      {W::AwaitingSignal{tid('a'), "go", std::nullopt},
       "AwaitingSignal { signal_id: TaskId(" + hex('a') + "), signal_name: \"go\", wake_at: None }"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status.debug_text(), text);
}

TEST(WorkflowStatus, StoredStatesAnswerWithTheirOwnStatus) {
  using Details = std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>;
  struct Case {
    WorkflowSnapshotState state;
    std::optional<WorkflowStatus> terminal;
    Details pause;
    Details cancellation;
  };
  // Completed drops its output when answering as a status, in-progress has no status to give, and
  // each details pair is (reason, by), present only for its own variant.
  const Case cases[] = {
      {S::InProgress{}, std::nullopt, std::nullopt, std::nullopt},
      {S::Completed{b("out")}, W::Completed{}, std::nullopt, std::nullopt},
      {S::Failed{"err"}, W::Failed{"err"}, std::nullopt, std::nullopt},
      {S::Cancelled{"r", std::nullopt, kT0, {}, {}}, W::Cancelled{"r", std::nullopt}, std::nullopt,
       std::pair(std::optional<std::string>("r"), std::optional<std::string>())},
      // A paused state answers by itself, just as the finished ones do.
      {S::Paused{std::nullopt, "ops", kT0, {}, {}, {}}, W::Paused{std::nullopt, "ops"},
       std::pair(std::optional<std::string>(), std::optional<std::string>("ops")), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.state.as_terminal_status(), c.terminal) << c.state.name();
    EXPECT_EQ(c.state.pause_details(), c.pause) << c.state.name();
    EXPECT_EQ(c.state.cancellation_details(), c.cancellation) << c.state.name();
  }
}

// Snake case and lower camel case are taken only as written: no case folding, no trimming, no
// hyphens.
TEST(ConflictPolicy, AcceptsExactlyTheDocumentedSpellings) {
  const std::pair<std::string_view, std::optional<ConflictPolicy>> cases[] = {
      {"fail", ConflictPolicy::Fail},
      {"use_existing", ConflictPolicy::UseExisting},
      {"useExisting", ConflictPolicy::UseExisting},
      {"terminate_existing", ConflictPolicy::TerminateExisting},
      {"terminateExisting", ConflictPolicy::TerminateExisting},
      {"Fail", std::nullopt},
      {" fail", std::nullopt},
      {"fail ", std::nullopt},
      {"use-existing", std::nullopt},
      {"UseExisting", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, policy] : cases) EXPECT_EQ(conflict_policy_try_from(text), policy) << text;

  // The debug names are the capitalised spellings that parsing refuses.
  EXPECT_EQ(debug_text(ConflictPolicy::Fail), "Fail");
  EXPECT_EQ(debug_text(ConflictPolicy::UseExisting), "UseExisting");
  EXPECT_EQ(debug_text(ConflictPolicy::TerminateExisting), "TerminateExisting");
}

// The given text is escaped like a string literal, while the expected list names only the snake
// case spellings.
TEST(ConflictPolicy, RefusalQuotesTheGivenTextInItsDebugForm) {
  EXPECT_EQ(invalid_conflict_policy_message("Fail"),
            R"(invalid conflict_policy: "Fail" (expected "fail", "use_existing", or "terminate_existing"))");
  EXPECT_EQ(invalid_conflict_policy_message("a\"b\\c\n"),
            R"(invalid conflict_policy: "a\"b\\c\n" (expected "fail", "use_existing", or "terminate_existing"))");
}

}  // namespace
}  // namespace tamzel
