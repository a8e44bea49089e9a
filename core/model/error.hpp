#pragma once
// The definition error: what the builder refuses and why. Its display texts
// reach Python users verbatim as ValueError messages, so they are fixed.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tamzel {

class BuildError {
 public:
  enum class Kind : std::uint8_t {
    EmptyBranch,    // a chain without steps
    EmptyFork,      // a fork without branches
    InvalidLoop,    // max_iterations below 1; detail: the loop id
    EmptyWorkflow,  // no steps at all
    InvalidNumber,  // unusable float input; detail: what the number is
    DuplicateId,    // two nodes (or derived records) under one id; detail: the id
    TooDeep,        // child workflows nested beyond the limit; detail: the limit
    ContainsNul,    // a text no store can keep; detail: what the text is
  };

  static BuildError empty_branch() { return BuildError(Kind::EmptyBranch, {}); }
  static BuildError empty_fork() { return BuildError(Kind::EmptyFork, {}); }
  static BuildError invalid_loop(std::string loop_id) { return BuildError(Kind::InvalidLoop, std::move(loop_id)); }
  static BuildError empty_workflow() { return BuildError(Kind::EmptyWorkflow, {}); }
  static BuildError invalid_number(std::string subject) {
    return BuildError(Kind::InvalidNumber, std::move(subject));
  }

  static BuildError duplicate_id(std::string id) { return BuildError(Kind::DuplicateId, std::move(id)); }
  static BuildError too_deep(std::size_t limit) { return BuildError(Kind::TooDeep, std::to_string(limit)); }
  // An id, name or tag with a NUL character: a PostgreSQL text cannot hold
  // one, so no store could keep it. `subject` says which text it is: an
  // argument's name, or "node id", "signal name" or "tag" followed by the
  // quoted text.
  static BuildError contains_nul(std::string subject) { return BuildError(Kind::ContainsNul, std::move(subject)); }

  Kind kind() const { return kind_; }
  // The loop id of InvalidLoop, the subject of InvalidNumber, the id of
  // DuplicateId, the nesting limit of TooDeep, the subject of ContainsNul,
  // else empty.
  const std::string& detail() const { return detail_; }

  // The display text.
  std::string message() const;

  friend bool operator==(const BuildError&, const BuildError&) = default;

 private:
  BuildError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace tamzel
