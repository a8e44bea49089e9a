#pragma once
// PyWorkflow: a built, immutable workflow; made only by PyFlowBuilder.build.
// Its definition lives in a WorkflowDef shared by reference counting, so every
// runner (the in-process engine, the durable engine, the client, a worker
// thread) can keep it for as long as its call or thread needs it, whatever
// happens to the Python object meanwhile.
#include <memory>
#include <optional>
#include <string>

#include "core/model/hash32.hpp"
#include "core/model/task_index.hpp"
#include "core/model/task_lookup.hpp"
#include "core/model/workflow.hpp"
#include "py/binding/py_error.hpp"

namespace tamzel::py {

// Everything fixed when the workflow was built.
struct WorkflowDef {
  std::string workflow_id;                   // the builder's name at build time
  std::optional<std::string> metadata_json;  // unchecked text
  SharedNode continuation;                   // never null
  std::shared_ptr<const TaskIndex> task_index;
  DefinitionHash definition_hash;
  // Per-call questions about a task: its metadata, whether it is a join.
  TaskLookup tasks;
};

PyResult<PyTypeObject*> workflow_type();

// A new PyWorkflow over `def`; the only way one is made.
PyResult<OwnedRef> make_workflow(std::shared_ptr<const WorkflowDef> def);

// Converter for the runners' `workflow` arguments: a PyWorkflow object
// (anything else is the binding's type error), giving its definition shared.
PyResult<std::shared_ptr<const WorkflowDef>> read_workflow(PyObject* obj);

}  // namespace tamzel::py
