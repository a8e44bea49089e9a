/*
 * Defines the Python type PyFlowBuilder. Each instance holds a workflow id, a core FlowBuilder
 * that collects steps, and optional workflow-level metadata JSON. Every step method first binds
 * its call against a fixed Signature. Then, under an exclusive borrow of the instance, it reads
 * all arguments into plain C++ values, converts any metadata to the model form, and appends one
 * step to the builder; the builder's BuildError refusals reach Python as ValueError through
 * or_value_error. build takes only a shared borrow. It turns the current steps into a continuation
 * tree, hashes it, indexes its tasks and wraps everything in an immutable WorkflowDef held by a
 * new workflow object.
 */
#include "py/flow/flow_builder.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.hpp"
#include "core/model/continuation_builder.hpp"
#include "core/model/task_lookup.hpp"
#include "core/model/serializable.hpp"
#include "core/model/task_index.hpp"
#include "py/binding/args.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"
#include "py/flow/build_error.hpp"
#include "py/flow/workflow.hpp"
#include "py/task/task_metadata.hpp"

namespace tamzel::py {

namespace {

using tamzel::log::Level;

// Log target passed to every TZ_EVENT in this file.
constexpr const char* kTarget = "_tamzel::flow";

// Per-instance state stored inside the Python object and destroyed by dealloc_instance<Self>.
struct FlowBuilderState {
  std::string name;  // the workflow id; never changes
  FlowBuilder builder;
  // Stays nullopt until set_metadata_json is called; each build copies it into the WorkflowDef,
  // whose metadata_json getter returns it.
  std::optional<std::string> metadata_json;
  // Checked by with_exclusive and with_shared, so a step method and a build, or a builder and
  // itself as its own child, cannot use the state at the same time.
  BorrowFlag borrow;
};
using Self = FlowBuilderState;

// ---- Reading arguments ----
//
// Arguments are read whole (every chain, pair and metadata copy) before
// anything is converted or appended, so a value that cannot be read leaves
// the builder as it was. Metadata stays in its Python form until the step's
// own checks run, which keeps the order of refusals the methods document.

using MetadataArg = std::optional<TaskMetadataValues>;
using ChainArg = std::vector<std::pair<std::string, MetadataArg>>;
using KeyedChainArg = std::pair<std::string, ChainArg>;

// Metadata stays as TaskMetadataValues here; to_model_metadata converts it later, at the point
// each method chooses.
PyResult<MetadataArg> read_metadata(PyObject* obj) { return optional_of(read_task_metadata)(obj); }
// Used only for wait_for_signal's timeout_secs.
PyResult<std::optional<double>> read_optional_secs(PyObject* obj) { return optional_of(to_f64)(obj); }
// A sequence (not a str) of (task id, metadata) tuples.
PyResult<ChainArg> read_chain(PyObject* obj) { return sequence_of(pair_of(to_text, read_metadata))(obj); }
// add_branch's default: absent or None means no default chain at all.
PyResult<std::optional<ChainArg>> read_optional_chain(PyObject* obj) { return optional_of(read_chain)(obj); }
// add_fork's branches, one chain per branch; for example [[("a", None)], [("b", None), ("c",
// None)]] gives two branches, the second with two tasks.
PyResult<std::vector<ChainArg>> read_chains(PyObject* obj) { return sequence_of(read_chain)(obj); }
// add_branch's branches as (key, chain) pairs, e.g. [("x", [("t1", None)])].
PyResult<std::vector<KeyedChainArg>> read_keyed_chains(PyObject* obj) {
  return sequence_of(pair_of(to_text, read_chain))(obj);
}

// The child builder (its steps and its id counters), deep-copied under a
// shared borrow of the child; the builder passed as its own child meets its
// own exclusive borrow here.
PyResult<FlowBuilder> read_child(PyObject* obj) {
  // Anything that is not a PyFlowBuilder is refused here, before any borrow is taken.
  TAMZEL_TRY_ASSIGN(PyObject * child, instance_of(flow_builder_type)(obj));
  // The copy is made while the shared borrow is held, so the child cannot change during the copy.
  // Later calls on the child object do not reach the step built from it.
  return with_shared<Self>(child, [](const Self& s) -> PyResult<FlowBuilder> { return s.builder; });
}

// ---- Converting metadata ----

PyResult<Chain> to_chain(ChainArg arg) {
  Chain chain;
  chain.reserve(arg.size());
  // Pairs are converted in order, and the first metadata that to_model_metadata refuses ends the
  // loop with its error. The partial chain is dropped and the builder is left untouched.
  for (auto& [task_id, metadata] : arg) {
    TAMZEL_TRY_ASSIGN(TaskMetadata converted, to_model_metadata(std::move(metadata)));
    chain.emplace_back(std::move(task_id), std::move(converted));
  }
  return chain;
}

PyResult<std::optional<Chain>> to_optional_chain(std::optional<ChainArg> arg) {
  // An absent default stays absent, while a given empty list becomes an empty Chain; the builder
  // receives these as two different cases.
  if (!arg) return std::optional<Chain>{};
  TAMZEL_TRY_ASSIGN(Chain chain, to_chain(std::move(*arg)));
  return std::optional<Chain>(std::move(chain));
}

// ---- Methods ----

// Every method but build holds the builder exclusively while it reads its
// arguments and changes the builder.
template <class F>
PyResult<OwnedRef> with_builder(PyObject* self, F&& body) {
  // The borrow spans argument reading as well as the change. Any reader that reaches back into
  // this builder meets the exclusive borrow instead of a half-changed builder.
  return with_exclusive<Self>(self, std::forward<F>(body));
}

// name is required; it becomes the workflow id of every workflow built from this builder.
constexpr Param kConstructorParams[] = {{"name", true}};
constexpr Signature kConstructor{"PyFlowBuilder", kConstructorParams};

PyResult<OwnedRef> construct(PyTypeObject* type, TupleArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kConstructor, call));
  TAMZEL_TRY_ASSIGN(std::string name, args.read(0, stored_text("name")));
  // A new builder starts with no steps, no metadata JSON and an unheld borrow flag.
  return new_instance(type, Self{std::move(name), {}, std::nullopt, {}});
}

// metadata may be omitted; nullopt is still passed through to_model_metadata.
constexpr Param kThenParams[] = {{"task_id", true}, {"metadata"}};
constexpr Signature kThen{"then", kThenParams};

PyResult<OwnedRef> then(PyObject* self, FastArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kThen, call));
  return with_builder(self, [&](Self& s) -> PyResult<OwnedRef> {
    TAMZEL_TRY_ASSIGN(std::string task_id, args.read(0, to_text));
    TAMZEL_TRY_ASSIGN(MetadataArg metadata, args.read_or(1, read_metadata, std::nullopt));
    TZ_EVENT(Level::Trace, kTarget, "adding sequential task", {"workflow_id", s.name}, {"task_id", task_id});
    // Conversion comes after the trace event, so a refused step is still logged. add_task runs
    // only once every read and conversion has succeeded.
    TAMZEL_TRY_ASSIGN(TaskMetadata converted, to_model_metadata(std::move(metadata)));
    s.builder.add_task(std::move(task_id), std::move(converted));
    return OwnedRef::none();
  });
}

constexpr Param kDelayParams[] = {{"delay_id", true}, {"seconds", true}};
constexpr Signature kDelay{"delay", kDelayParams};

PyResult<OwnedRef> delay(PyObject* self, FastArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kDelay, call));
  return with_builder(self, [&](Self& s) -> PyResult<OwnedRef> {
    TAMZEL_TRY_ASSIGN(std::string delay_id, args.read(0, to_text));
    TAMZEL_TRY_ASSIGN(double seconds, args.read(1, to_f64));
    // seconds reaches add_delay exactly as read. Any refusal comes back from the builder and
    // becomes a ValueError with its message.
    TAMZEL_TRY(or_value_error(s.builder.add_delay(std::move(delay_id), seconds)));
    return OwnedRef::none();
  });
}

constexpr Param kWaitParams[] = {{"signal_id", true}, {"signal_name", true}, {"timeout_secs"}};
constexpr Signature kWait{"wait_for_signal", kWaitParams};

PyResult<OwnedRef> wait_for_signal(PyObject* self, FastArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kWait, call));
  return with_builder(self, [&](Self& s) -> PyResult<OwnedRef> {
    TAMZEL_TRY_ASSIGN(std::string signal_id, args.read(0, to_text));
    TAMZEL_TRY_ASSIGN(std::string signal_name, args.read(1, to_text));
    // An omitted timeout and None both give nullopt.
    TAMZEL_TRY_ASSIGN(std::optional<double> timeout_secs, args.read_or(2, read_optional_secs, std::nullopt));
    TAMZEL_TRY(
        or_value_error(s.builder.add_signal_wait(std::move(signal_id), std::move(signal_name), timeout_secs)));
    return OwnedRef::none();
  });
}

constexpr Param kForkParams[] = {{"branches", true}, {"join_id", true}, {"join_metadata"}};
constexpr Signature kFork{"add_fork", kForkParams};

PyResult<OwnedRef> add_fork(PyObject* self, FastArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kFork, call));
  return with_builder(self, [&](Self& s) -> PyResult<OwnedRef> {
    // Refusal order is: argument reads, then each branch's metadata in branch order, then join
    // metadata, then the builder's own checks. For example, bad metadata in the second branch is
    // reported even when join_metadata is also bad.
    TAMZEL_TRY_ASSIGN(std::vector<ChainArg> given, args.read(0, read_chains));
    TAMZEL_TRY_ASSIGN(std::string join_id, args.read(1, to_text));
    TAMZEL_TRY_ASSIGN(MetadataArg join_metadata, args.read_or(2, read_metadata, std::nullopt));
    // Logged before any check, so a refused fork still shows up.
    TZ_EVENT(Level::Trace, kTarget, "adding fork", {"workflow_id", s.name}, {"branch_count", given.size()},
             {"join_id", join_id});
    std::vector<Chain> branches;
    branches.reserve(given.size());
    for (ChainArg& chain : given) {
      TAMZEL_TRY_ASSIGN(Chain converted, to_chain(std::move(chain)));
      branches.push_back(std::move(converted));
    }
    // The join metadata is converted only after every branch has converted.
    TAMZEL_TRY_ASSIGN(TaskMetadata join, to_model_metadata(std::move(join_metadata)));
    TAMZEL_TRY(or_value_error(s.builder.add_fork(std::move(branches), std::move(join_id), std::move(join))));
    return OwnedRef::none();
  });
}

constexpr Param kBranchParams[] = {{"branches", true}, {"default"}};
constexpr Signature kBranch{"add_branch", kBranchParams};

PyResult<OwnedRef> add_branch(PyObject* self, FastArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kBranch, call));
  return with_builder(self, [&](Self& s) -> PyResult<OwnedRef> {
    TAMZEL_TRY_ASSIGN(std::vector<KeyedChainArg> given, args.read(0, read_keyed_chains));
    // Omitted or None both mean no default chain.
    TAMZEL_TRY_ASSIGN(std::optional<ChainArg> given_default, args.read_or(1, read_optional_chain, std::nullopt));
    std::vector<KeyedChain> branches;
    branches.reserve(given.size());
    for (auto& [key, chain] : given) {
      TAMZEL_TRY_ASSIGN(Chain converted, to_chain(std::move(chain)));
      branches.emplace_back(std::move(key), std::move(converted));
    }
    // The default chain's metadata is converted after all keyed branches, so errors in the keyed
    // branches are reported first.
    TAMZEL_TRY_ASSIGN(std::optional<Chain> default_chain, to_optional_chain(std::move(given_default)));
    // The builder generates the branch id and returns it; Python gets it back as a str.
    TAMZEL_TRY_ASSIGN(std::string id, or_value_error(s.builder.add_branch(std::move(branches), std::move(default_chain))));
    return text_to_py(id);
  });
}

constexpr Param kLoopParams[] = {{"body_task_id", true}, {"body_metadata"}, {"max_iterations"}, {"on_max"}};
constexpr Signature kLoop{"add_loop", kLoopParams};
// Used when max_iterations is omitted.
constexpr std::uint32_t kDefaultMaxIterations = 10;

PyResult<OwnedRef> add_loop(PyObject* self, FastArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kLoop, call));
  return with_builder(self, [&](Self& s) -> PyResult<OwnedRef> {
    TAMZEL_TRY_ASSIGN(std::string body_task_id, args.read(0, to_text));
    TAMZEL_TRY_ASSIGN(MetadataArg body_metadata, args.read_or(1, read_metadata, std::nullopt));
    TAMZEL_TRY_ASSIGN(std::uint32_t max_iterations, args.read_or(2, to_u32, kDefaultMaxIterations));
    // on_max defaults to "fail". It is checked before body_metadata is converted, so an unknown
    // policy such as "retry" is reported even when the metadata is also bad.
    TAMZEL_TRY_ASSIGN(std::string on_max_text, args.read_or(3, to_text, std::string("fail")));
    const std::optional<OnMaxPolicy> on_max = on_max_from_text(on_max_text);
    if (!on_max) {
      return Err{
          PyError::value_error("Invalid on_max policy: '" + on_max_text + "'. Use 'fail' or 'exit_with_last'.")};
    }
    // Conversion comes only after the policy text is accepted.
    TAMZEL_TRY_ASSIGN(TaskMetadata converted, to_model_metadata(std::move(body_metadata)));
    TAMZEL_TRY_ASSIGN(std::string id, or_value_error(s.builder.add_loop(std::move(body_task_id), std::move(converted),
                                                                  max_iterations, *on_max)));
    return text_to_py(id);
  });
}

constexpr Param kChildParams[] = {{"child_id", true}, {"child_builder", true}};
constexpr Signature kChild{"add_child_workflow", kChildParams};

PyResult<OwnedRef> add_child_workflow(PyObject* self, FastArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kChild, call));
  return with_builder(self, [&](Self& s) -> PyResult<OwnedRef> {
    TAMZEL_TRY_ASSIGN(std::string child_id, args.read(0, to_text));
    TAMZEL_TRY_ASSIGN(FlowBuilder child, args.read(1, read_child));
    // The child was read under its own shared borrow while self is held exclusively. Passing self
    // as child_builder therefore fails in read_child, before anything is appended.
    s.builder.add_child_workflow(std::move(child_id), child);
    return OwnedRef::none();
  });
}

constexpr Param kMetadataJsonParams[] = {{"json", true}};
constexpr Signature kMetadataJson{"set_metadata_json", kMetadataJsonParams};

PyResult<OwnedRef> set_metadata_json(PyObject* self, FastArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kMetadataJson, call));
  return with_builder(self, [&](Self& s) -> PyResult<OwnedRef> {
    // Each call replaces any earlier value; the text is stored as given, with no JSON parsing
    // here.
    TAMZEL_TRY_ASSIGN(s.metadata_json, args.read(0, to_text));
    return OwnedRef::none();
  });
}

PyResult<OwnedRef> next_lambda_id(PyObject* self) {
  // Takes the exclusive borrow because asking for an id advances the builder's counter; successive
  // calls give lambda_0, then lambda_1, and so on.
  return with_builder(self, [](Self& s) { return text_to_py(s.builder.next_lambda_id()); });
}

// Reads the builder without changing it: every build makes a new, separate
// tree, index and workflow object from the steps present at that moment.
PyResult<OwnedRef> build(PyObject* self) {
  // A shared borrow lets build run beside other readers but refuses while a step method holds the
  // builder.
  return with_shared<Self>(self, [](const Self& s) -> PyResult<OwnedRef> {
    TZ_EVENT(Level::Debug, kTarget, "building workflow", {"workflow_id", s.name});
    // A tree that build_continuation refuses becomes a ValueError, and no workflow is made.
    TAMZEL_TRY_ASSIGN(SharedNode root, or_value_error(build_continuation(s.builder.steps)));
    // The hash comes from the tree's serializable form; the workflow's definition_hash getter
    // returns the same hex text that is logged here.
    const DefinitionHash hash = root->to_serializable().compute_definition_hash();
    TZ_EVENT(Level::Info, kTarget, "workflow built", {"workflow_id", s.name}, {"definition_hash", hash.to_hex()});
    // The index and the lookup are both built from *root before root is moved into the
    // WorkflowDef; built after the move, they would find root empty.
    auto task_index = build_task_index(*root);
    TaskLookup tasks(*root);
    // name and metadata_json are copied rather than moved, so the builder keeps them for later
    // builds.
    return make_workflow(std::make_shared<const WorkflowDef>(
        WorkflowDef{s.name, s.metadata_json, std::move(root), std::move(task_index), hash, std::move(tasks)}));
  });
}

using entry::fastcall_slot;
// Call flags shared by every fastcall method in the table.
constexpr int kFastcall = entry::kFastcallFlags;

// Each docstring starts with "name($self, ...)\n--\n\n", the form CPython reads as the method's
// text signature.
PyMethodDef methods[] = {
    {"then", fastcall_slot<then>(), kFastcall,
     "then($self, task_id, metadata=None)\n--\n\nAdd a sequential task."},
    {"delay", fastcall_slot<delay>(), kFastcall, "delay($self, delay_id, seconds)\n--\n\nAdd a durable delay."},
    {"wait_for_signal", fastcall_slot<wait_for_signal>(), kFastcall,
     "wait_for_signal($self, signal_id, signal_name, timeout_secs=None)\n--\n\n"
     "Wait for an external signal before continuing."},
    {"add_fork", fastcall_slot<add_fork>(), kFastcall,
     "add_fork($self, branches, join_id, join_metadata=None)\n--\n\n"
     "Add a fork with branches (each branch is a chain of tasks) and a join."},
    {"add_branch", fastcall_slot<add_branch>(), kFastcall,
     "add_branch($self, branches, default=None)\n--\n\n"
     "Add a conditional branch node.\n"
     "\n"
     "The branch ID is auto-generated internally. The key function is\n"
     "registered in the Python registry as `\"{branch_id}::key_fn\"`.\n"
     "`branches` is a list of `(key, [(task_id, metadata), ...])` pairs.\n"
     "`default` is an optional chain for unmatched keys.\n"
     "\n"
     "Returns the generated branch ID."},
    {"add_loop", fastcall_slot<add_loop>(), kFastcall,
     "add_loop($self, body_task_id, body_metadata=None, max_iterations=10, on_max=\"fail\")\n--\n\n"
     "Add a loop node.\n"
     "\n"
     "The loop ID is auto-generated internally.\n"
     "`body_task_id` is the task that runs each iteration.\n"
     "`max_iterations` caps the iteration count.\n"
     "`on_max` is `\"fail\"` (default) or `\"exit_with_last\"`.\n"
     "\n"
     "Returns the generated loop ID."},
    {"add_child_workflow", fastcall_slot<add_child_workflow>(), kFastcall,
     "add_child_workflow($self, child_id, child_builder)\n--\n\nAdd a child workflow (inline composition)."},
    {"set_metadata_json", fastcall_slot<set_metadata_json>(), kFastcall,
     "set_metadata_json($self, json)\n--\n\nSet workflow-level metadata as a JSON string."},
    {"next_lambda_id", entry::noargs<next_lambda_id>, METH_NOARGS,
     "next_lambda_id($self)\n--\n\nGenerate the next lambda ID (`lambda_0`, `lambda_1`, …)."},
    {"build", entry::noargs<build>, METH_NOARGS, "build($self)\n--\n\nBuild the workflow."},
    {nullptr, nullptr, 0, nullptr},
};

// No Py_tp_init is set, so construct, reached through tp_new, does all of the construction.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyFlowBuilder(name)\n--\n\nPython-exposed workflow builder.")},
    {Py_tp_new, reinterpret_cast<void*>(entry::new_object<construct>)},
    {Py_tp_methods, methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

// The part of the name before the dot becomes __module__. Without Py_TPFLAGS_BASETYPE, Python
// cannot subclass the type.
PyType_Spec spec{"builtins.PyFlowBuilder", sizeof(Instance<Self>), 0, Py_TPFLAGS_DEFAULT, slots};
TypeSlot type_slot(&spec);

}  // namespace

// Also used by read_child to check that a child argument is a PyFlowBuilder.
PyResult<PyTypeObject*> flow_builder_type() { return type_slot.get(); }

}  // namespace tamzel::py
