#pragma once
// The outcome of a run, a resume or a status query, its flat text form (the
// shape the Python layer hands to Python code), and the policy for starting
// an instance whose id is already taken.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/model/hash32.hpp"
#include "core/time/instant.hpp"

namespace tamzel {

class WorkflowStatus {
 public:
  struct InProgress {
    friend bool operator==(const InProgress&, const InProgress&) = default;
  };
  // The final output travels beside the status.
  struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Cancelled {
    std::optional<std::string> reason;
    std::optional<std::string> cancelled_by;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Paused {
    std::optional<std::string> reason;
    std::optional<std::string> paused_by;
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  struct Waiting {
    UtcInstant wake_at;
    TaskId delay_id;  // the node the instance waits at
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  struct AwaitingSignal {
    TaskId signal_id;
    std::string signal_name;
    std::optional<UtcInstant> wake_at;  // the end of the wait's timeout
    friend bool operator==(const AwaitingSignal&, const AwaitingSignal&) = default;
  };
  using Variant = std::variant<InProgress, Completed, Failed, Cancelled, Paused, Waiting, AwaitingSignal>;

  WorkflowStatus() = default;
  template <class Alt>
    requires std::is_constructible_v<Variant, Alt&&> &&
             (!std::is_same_v<std::remove_cvref_t<Alt>, WorkflowStatus>)
  WorkflowStatus(Alt&& alt) : value_(std::forward<Alt>(alt)) {}

  template <class Alt>
  bool is() const { return std::holds_alternative<Alt>(value_); }
  template <class Alt>
  const Alt* get_if() const { return std::get_if<Alt>(&value_); }
  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

  // One-line form for log fields: `InProgress`, `Failed("boom")`,
  // `Waiting { wake_at: 2030-01-02T03:04:05Z, delay_id: TaskId(...) }`.
  std::string debug_text() const;

  friend bool operator==(const WorkflowStatus&, const WorkflowStatus&) = default;

 private:
  Variant value_;
};

struct FlatWorkflowStatus {
  // "in_progress", "completed", "failed", "cancelled", "paused", "waiting"
  // or "awaiting_signal".
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> reason;
  std::optional<std::string> cancelled_by;
  std::optional<std::string> paused_by;
  // RFC 3339 with the offset written +00:00.
  std::optional<std::string> wake_at;
  // Identifiers as 64 lowercase hexadecimal characters.
  std::optional<std::string> delay_id;
  std::optional<std::string> signal_id;
  std::optional<std::string> signal_name;

  static FlatWorkflowStatus from(WorkflowStatus status);

  friend bool operator==(const FlatWorkflowStatus&, const FlatWorkflowStatus&) = default;
};

enum class ConflictPolicy : std::uint8_t { Fail, UseExisting, TerminateExisting };

// Exact, case-sensitive, untrimmed: "fail", "use_existing" / "useExisting",
// "terminate_existing" / "terminateExisting". Any other text is refused.
std::optional<ConflictPolicy> conflict_policy_try_from(std::string_view text);
// "Fail", "UseExisting", "TerminateExisting".
std::string_view debug_text(ConflictPolicy policy);
// The refusal of a policy text, quoting it in its debug form.
std::string invalid_conflict_policy_message(std::string_view given);

}  // namespace tamzel
