#pragma once
// The definition error: what the builder refuses and why. Its display texts
// reach Python users verbatim as ValueError messages, so they are fixed.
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
  };

  static BuildError empty_branch() { return BuildError(Kind::EmptyBranch, {}); }
  static BuildError empty_fork() { return BuildError(Kind::EmptyFork, {}); }
  static BuildError invalid_loop(std::string loop_id) { return BuildError(Kind::InvalidLoop, std::move(loop_id)); }
  static BuildError empty_workflow() { return BuildError(Kind::EmptyWorkflow, {}); }
  static BuildError invalid_number(std::string subject) {
    return BuildError(Kind::InvalidNumber, std::move(subject));
  }

  static BuildError duplicate_id(std::string id) { return BuildError(Kind::DuplicateId, std::move(id)); }

  Kind kind() const { return kind_; }
  // The loop id of InvalidLoop, the subject of InvalidNumber, the id of
  // DuplicateId, else empty.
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
