// Engine and storage errors as the module's exception types. Only some
// cases can reach Python through a durable run (most failures of a walk end
// as a failed status), so the whole mapping is checked here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "py/durable_engine/error_mapping.hpp"
#include "tests/py/embedded_python.hpp"

namespace tamzel::py {
namespace {

using runtime::RuntimeError;
using testing::raised;

// Each RuntimeError variant goes through runtime_err_to_py, and raised() restores the resulting
// PyError and reads it back as "TypeName: message". Several unrelated variants land on the same
// WorkflowError type: a resume refusal, a list of build errors, a join failure and an empty
// instance id.
TEST(DurableErrors, EveryEngineErrorBecomesItsExceptionTypeWithItsText) {
  // The encode case builds its expectation from TaskId::from("t").to_hex(), so the text follows
  // the id's hex form rather than a fixed literal.
  const std::pair<RuntimeError, std::string> cases[] = {
      {RuntimeError(BackendError::not_found("i")), "BackendError: Snapshot not found: i"},
      {RuntimeError(runtime::CodecError(runtime::CodecError::Encode{TaskId::from("t"), "bad"})),
       "DeserializationError: Failed to encode output for task '" + TaskId::from("t").to_hex() + "': bad"},
      {RuntimeError::from(runtime::text_failure("ValueError: boom")), "TaskError: ValueError: boom"},
      {RuntimeError(RuntimeError::InstanceAlreadyExists{"i"}),
       "InstanceAlreadyExistsError: Workflow instance already exists: i"},
      {RuntimeError(WorkflowError(WorkflowError::CannotResume{"workflow not in progress"})),
       "WorkflowError: Cannot resume workflow: workflow not in progress"},
      {RuntimeError(std::vector<BuildError>{BuildError::empty_workflow()}),
       "WorkflowError: Workflow must have at least one task"},
      {RuntimeError(RuntimeError::Join{"task panicked"}), "WorkflowError: task panicked"},
      {RuntimeError(runtime::InstanceIdError{runtime::InstanceIdError::Kind::Empty, 0}),
       "WorkflowError: instance_id must not be empty"},
  };
  // raised() takes the error by value, so each case's PyError is used up here; a failed
  // expectation does not stop the later cases.
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(raised(durable_engine::runtime_err_to_py(error)), expected);
  }
}

// Two different storage kinds both give the Python BackendError type; only the message prefix
// tells them apart.
TEST(DurableErrors, StorageErrorsAreBackendErrorsWhateverTheirKind) {
  EXPECT_EQ(raised(durable_engine::backend_err_to_py(BackendError::cannot_pause("Cancelled"))),
            "BackendError: Cannot pause workflow in state: Cancelled");
  EXPECT_EQ(raised(durable_engine::backend_err_to_py(BackendError::backend("Lock error: poisoned"))),
            "BackendError: Backend error: Lock error: poisoned");
}

}  // namespace
}  // namespace tamzel::py
