/*
 * Checks the text each runtime error kind shows and how RuntimeError::from sorts a boxed task
 * failure by its type. The first test is a table: each row builds one error kind and gives the
 * exact text its message() must return. The second test passes boxed failures through from and
 * reads them back with as<>, which gives null when the error is of another kind. Sorting goes by
 * the failure's type alone, never by its text.
 */
#include <gtest/gtest.h>

#include "runtime/error.hpp"

namespace tamzel::runtime {
namespace {

// Task ids show up in messages in their hex form, not as "fetch", so every expected text that
// names a task is built from kHex.
const TaskId kTask = TaskId::from("fetch");
const std::string kHex = kTask.to_hex();

TEST(RuntimeErrorTest, DisplayTexts) {
  struct Case {
    const char* name;
    RuntimeError error;
    std::string text;
  };
  // The rows pin the format rules: a cancel shows its reason but never its requester, and
  // "Workflow cancelled" stands alone when there is no reason. Duration(1, 500'000'000) prints as
  // 1.5s. A list of build errors gets a count header and one indented line per error, even when
  // the list is empty, while a single build error prints bare.
  const Case cases[] = {
      {"cancelled without reason", WorkflowError(WorkflowError::Cancelled{std::nullopt, "ops"}), "Workflow cancelled"},
      {"cancelled with reason, requester hidden",
       WorkflowError(WorkflowError::Cancelled{"maintenance", "ops"}), "Workflow cancelled: maintenance"},
      {"paused with reason", WorkflowError(WorkflowError::Paused{"lunch", std::nullopt}), "Workflow paused: lunch"},
      {"timed out", WorkflowError(WorkflowError::TaskTimedOut{kTask, Duration(1, 500'000'000)}),
       "Task '" + kHex + "' timed out after 1.5s"},
      {"loop limit", WorkflowError(WorkflowError::LoopLimitExceeded{kTask, 3}),
       "Loop '" + kHex + "' exceeded max iterations (3)"},
      {"waiting until", WorkflowError(WorkflowError::WaitingUntil{UtcInstant::from_unix(1740830405, 250'000'000)}),
       "Workflow waiting until 2025-03-01 12:00:05.250 UTC"},
      {"one build error", std::vector<BuildError>{BuildError::empty_fork()}, "Fork must have at least one branch"},
      {"two build errors", std::vector<BuildError>{BuildError::empty_branch(), BuildError::invalid_loop("loop_0")},
       "2 build errors:\n"
       "  - Branch must have at least one step\n"
       "  - Loop 'loop_0': max_iterations must be at least 1\n"},
      {"no build errors", std::vector<BuildError>{}, "0 build errors:\n"},
      {"backend", BackendError::not_found("order-7"), "Snapshot not found: order-7"},
      {"decode", CodecError(CodecError::Decode{kTask, "LoopEnvelope", "empty loop envelope"}),
       "Failed to decode input for task '" + kHex + "' (expected LoopEnvelope): empty loop envelope"},
      {"encode", CodecError(CodecError::Encode{kTask, "key must be a string"}),
       "Failed to encode output for task '" + kHex + "': key must be a string"},
      {"task text unchanged", RuntimeError::from(text_failure("ValueError: bad input")), "ValueError: bad input"},
      {"join", RuntimeError::Join{"task 12 panicked"}, "task 12 panicked"},
      {"instance exists", RuntimeError::InstanceAlreadyExists{"order-7"}, "Workflow instance already exists: order-7"},
      {"empty instance id", InstanceIdError{InstanceIdError::Kind::Empty}, "instance_id must not be empty"},
      {"long instance id", InstanceIdError{InstanceIdError::Kind::TooLong, 300},
       "instance_id length 300 exceeds maximum 256 bytes"},
  };
  // Each mismatch carries the row's name, so a failing row can be found in the table.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text) << c.name;
  }
}

// A failure type of the caller's own, unknown to the engine.
class ExitFailure final : public TaskFailure {
 public:
  std::string message() const override { return "process exited with 3"; }
};

TEST(RuntimeErrorTest, FromTellsCodecAndStoredValueErrorsByTheirType) {
  // A CodecError handed in as a failure comes back as a CodecError, not as a task error, and keeps
  // the task id, expected type and cause of its Decode.
  auto codec = RuntimeError::from(std::make_unique<CodecError>(CodecError::Decode{kTask, "Json", "eof"}));
  const CodecError* moved = codec.as<CodecError>();
  ASSERT_NE(moved, nullptr);
  const auto* decode = std::get_if<CodecError::Decode>(&moved->value());
  ASSERT_NE(decode, nullptr);
  EXPECT_EQ(decode->task_id, kTask);
  EXPECT_EQ(decode->expected, "Json");
  EXPECT_EQ(decode->cause, "eof");

  // An input read back from the store that does not decode is the storage
  // case, which ends a run without failing the instance.
  const BackendError unreadable = BackendError::serialization("input of task 'b' of instance 'i' cannot be decoded");
  // A StoredValueError is unwrapped to the BackendError it carries, equal to the one it was built
  // from.
  auto stored = RuntimeError::from(std::make_unique<StoredValueError>(unreadable));
  ASSERT_NE(stored.as<BackendError>(), nullptr);
  EXPECT_EQ(*stored.as<BackendError>(), unreadable);

  // A text that merely reads like a codec error stays a task error.
  auto lookalike = RuntimeError::from(text_failure("Failed to decode input for task 'x' (expected y): z"));
  EXPECT_NE(lookalike.as<RuntimeError::Task>(), nullptr);

  // A type the engine does not know lands in the Task kind, still holding the same object, which
  // dynamic_cast can recover.
  auto own = RuntimeError::from(std::make_unique<ExitFailure>());
  const auto* task = own.as<RuntimeError::Task>();
  ASSERT_NE(task, nullptr);
  EXPECT_NE(dynamic_cast<const ExitFailure*>(task->error.get()), nullptr) << "the boxed error is kept as it is";
  EXPECT_EQ(own.message(), "process exited with 3");
}

}  // namespace
}  // namespace tamzel::runtime
