/*
 * Builds the display texts of the runtime's errors and sorts a task executor's boxed failure into
 * a RuntimeError case. Each message() visits the case its variant holds and passes on the inner
 * error's own text.
 */
#include "runtime/error.hpp"

#include "core/base/overloaded.hpp"

namespace tamzel::runtime {

BoxedError text_failure(std::string text) { return std::make_unique<TextFailure>(std::move(text)); }

std::string CodecError::message() const {
  return std::visit(Overloaded{
                        [](const Decode& d) {
                          return "Failed to decode input for task '" + d.task_id.to_hex() + "' (expected " +
                                 d.expected + "): " + d.cause;
                        },
                        [](const Encode& e) {
                          return "Failed to encode output for task '" + e.task_id.to_hex() + "': " + e.cause;
                        },
                    },
                    value_);
}

std::string InstanceIdError::message() const {
  if (kind == Kind::Empty) return "instance_id must not be empty";
  return "instance_id length " + std::to_string(length) + " exceeds maximum " + std::to_string(kMaxLength) +
         " bytes";
}

RuntimeError RuntimeError::from(BoxedError error) {
  // The concrete type, not the text, picks the Codec case; the CodecError is moved out of the box,
  // and the emptied box is then dropped.
  if (auto* codec = dynamic_cast<CodecError*>(error.get())) return RuntimeError(std::move(*codec));
  // A stored value that does not decode becomes the BackendError case, with the error copied out.
  // The run then ends as a storage failure rather than failing the instance.
  if (auto* stored = dynamic_cast<StoredValueError*>(error.get())) return RuntimeError(stored->error());
  // Any other failure keeps its object unchanged, and ownership moves from the unique_ptr into a
  // shared_ptr.
  return RuntimeError(Task{std::shared_ptr<const TaskFailure>(std::move(error))});
}

std::string RuntimeError::message() const {
  return std::visit(Overloaded{
                        [](const WorkflowError& e) { return e.message(); },
                        [](const std::vector<BuildError>& errors) {
                          // A single build error reads as its own text. Two or more get a count
                          // heading and one indented line each: "2 build errors:" followed by two
                          // "  - " lines.
                          if (errors.size() == 1) return errors.front().message();
                          std::string out = std::to_string(errors.size()) + " build errors:\n";
                          for (const auto& e : errors) out += "  - " + e.message() + "\n";
                          return out;
                        },
                        [](const BackendError& e) { return e.display(); },
                        [](const CodecError& e) { return e.message(); },
                        [](const Task& t) { return t.error ? t.error->message() : std::string(); },
                        [](const Join& j) { return j.text; },
                        [](const InstanceAlreadyExists& e) {
                          return "Workflow instance already exists: " + e.instance_id;
                        },
                        [](const InstanceIdError& e) { return e.message(); },
                        [](const InstanceMovedOn& e) {
                          return "Workflow instance moved on by another writer: " + e.instance_id;
                        },
                    },
                    value_);
}

}  // namespace tamzel::runtime
