#pragma once
// RuntimeError: the one error of every engine and worker operation. It wraps
// the model's errors unchanged and adds the engine's own cases, so the text a
// user finally reads is the innermost error's text. Callers decide by case,
// never by text.
#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/model/error.hpp"
#include "core/model/hash32.hpp"
#include "core/model/workflow_error.hpp"
#include "persistence/backend_error.hpp"

namespace tamzel::runtime {

// A task body's failure as an executor reports it: an owned error object with
// a display text whose concrete type can be recognised (a codec failure is
// told apart from every other failure by its type, not by its text).
class TaskFailure {
 public:
  virtual ~TaskFailure() = default;
  virtual std::string message() const = 0;
};
using BoxedError = std::unique_ptr<TaskFailure>;

// A failure known only by its text (a Python exception's task error text).
class TextFailure final : public TaskFailure {
 public:
  explicit TextFailure(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};
BoxedError text_failure(std::string text);

// Turning a task's value into or out of its encoded form failed.
class CodecError final : public TaskFailure {
 public:
  struct Decode {
    TaskId task_id;
    std::string expected;  // e.g. "String (branch key)", "LoopEnvelope"
    std::string cause;     // the decoder's own message
  };
  struct Encode {
    TaskId task_id;
    std::string cause;
  };
  explicit CodecError(Decode d) : value_(std::move(d)) {}
  explicit CodecError(Encode e) : value_(std::move(e)) {}

  // "Failed to decode input for task '{hex}' (expected {}): {}" or
  // "Failed to encode output for task '{hex}': {}".
  std::string message() const override;
  const std::variant<Decode, Encode>& value() const { return value_; }

 private:
  std::variant<Decode, Encode> value_;
};

// A task could not be given its input: the stored value it reads back does
// not decode. That is stored data gone bad, not the task's failure:
// RuntimeError::from makes it the storage case, which ends the run without
// failing the instance, so it can go on once the data is repaired.
class StoredValueError final : public TaskFailure {
 public:
  explicit StoredValueError(BackendError error) : error_(std::move(error)) {}
  std::string message() const override { return error_.display(); }
  const BackendError& error() const { return error_; }

 private:
  BackendError error_;
};

struct InstanceIdError {
  static constexpr std::size_t kMaxLength = 256;
  enum class Kind { Empty, TooLong } kind = Kind::Empty;
  std::size_t length = 0;  // TooLong: the id's length in bytes
  // "instance_id must not be empty" / "instance_id length {} exceeds maximum 256 bytes".
  std::string message() const;
};

class RuntimeError {
 public:
  // A spawned runtime task that panicked or was cancelled.
  struct Join {
    std::string text;
  };
  struct InstanceAlreadyExists {
    std::string instance_id;
  };
  // The stored instance was moved on by another writer while this run went
  // on: finished (completed, failed or cancelled), or moved past where the
  // run last read or wrote it (see RunWrites). The run wrote nothing over
  // it; finalization reports the stored state instead of the run's own.
  struct InstanceMovedOn {
    std::string instance_id;
  };
  // A task body's own error, its text kept unchanged.
  struct Task {
    std::shared_ptr<const TaskFailure> error;
  };

  using Case = std::variant<WorkflowError, std::vector<BuildError>, BackendError, CodecError, Task, Join,
                            InstanceAlreadyExists, InstanceIdError, InstanceMovedOn>;

  RuntimeError(WorkflowError e) : value_(std::move(e)) {}
  RuntimeError(std::vector<BuildError> e) : value_(std::move(e)) {}
  RuntimeError(BackendError e) : value_(std::move(e)) {}
  RuntimeError(CodecError e) : value_(std::move(e)) {}
  RuntimeError(Task e) : value_(std::move(e)) {}
  RuntimeError(Join e) : value_(std::move(e)) {}
  RuntimeError(InstanceAlreadyExists e) : value_(std::move(e)) {}
  RuntimeError(InstanceIdError e) : value_(std::move(e)) {}
  RuntimeError(InstanceMovedOn e) : value_(std::move(e)) {}

  // A task executor's boxed error: a CodecError becomes the Codec case, a
  // StoredValueError the storage case, any other failure the Task case
  // holding it unchanged.
  static RuntimeError from(BoxedError error);

  const Case& value() const { return value_; }
  template <class C>
  const C* as() const { return std::get_if<C>(&value_); }
  // The workflow case's inner error, if that is what this is.
  const WorkflowError* workflow() const { return as<WorkflowError>(); }

  // The display text users read.
  std::string message() const;

 private:
  Case value_;
};

}  // namespace tamzel::runtime
