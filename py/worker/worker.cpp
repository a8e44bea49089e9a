#include "py/worker/worker.hpp"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "py/backend/in_memory_backend.hpp"
#include "py/backend/postgres_backend.hpp"
#include "py/binding/args.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/interpreter.hpp"
#include "py/binding/type_slot.hpp"
#include "py/exceptions.hpp"
#include "py/flow/workflow.hpp"
#include "core/graph/follow.hpp"
#include "py/worker/live_worker.hpp"
#include "py/worker/task_executor.hpp"
#include "py/worker/worker_handle.hpp"
#include "py/worker/worker_thread.hpp"
#include "runtime/worker/worker.hpp"

namespace tamzel::py {

namespace {

// The settings, fixed at construction; every start works on copies.
struct WorkerState {
  std::string worker_id;
  // The in-memory store itself, or the PostgreSQL backend object's URL,
  // options and connected backend (kept alive, never used: each worker
  // thread connects a store of its own, which listens on the session that
  // the object's workers share).
  std::variant<persistence::BackendKind, PostgresBackendValue> backend;
  std::vector<std::string> tags;
  Duration poll_interval;
  Duration claim_ttl;
};

using Self = WorkerState;

constexpr Param kParams[] = {
    {"worker_id", true}, {"backend", true}, {"poll_interval_secs"}, {"claim_ttl_secs"}, {"tags"}};
constexpr Signature kSignature{"PyWorker", kParams};
enum Arg : std::size_t { kWorkerId, kBackend, kPollInterval, kClaimTtl, kTags };

PyResult<std::variant<persistence::BackendKind, PostgresBackendValue>> read_backend(PyObject* obj) {
  TAMZEL_TRY_ASSIGN(std::optional<persistence::BackendKind> memory, in_memory_backend_kind(obj));
  if (memory) return std::variant<persistence::BackendKind, PostgresBackendValue>(std::move(*memory));
  TAMZEL_TRY_ASSIGN(std::optional<PostgresBackendValue> postgres, extract_postgres_backend(obj));
  if (postgres) return std::variant<persistence::BackendKind, PostgresBackendValue>(std::move(*postgres));
  return Err{PyError::type_error("backend must be InMemoryBackend or PostgresBackend")};
}

// Float seconds held to the nanosecond, at least `minimum` (the poll timer
// and the heartbeat, half the lease, cannot tick with a zero period).
PyResult<Duration> checked_span(double secs, Duration minimum, const char* name, const char* at_least) {
  std::optional<Duration> span = Duration::from_secs_f64(secs);
  if (!span || *span < minimum) {
    return Err{PyError::value_error(std::string(name) + " must be finite, at least " + at_least +
                                    " and less than 2**64 seconds")};
  }
  return *span;
}

PyResult<OwnedRef> construct(PyTypeObject* type, TupleArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kSignature, call));
  TAMZEL_TRY_ASSIGN(std::string worker_id, args.read(kWorkerId, stored_text("worker_id")));
  if (worker_id.size() > runtime::worker::kMaxWorkerIdLength) {
    return Err{PyError::value_error("worker_id length " + std::to_string(worker_id.size()) + " exceeds maximum " +
                                    std::to_string(runtime::worker::kMaxWorkerIdLength) + " bytes")};
  }
  TAMZEL_TRY_ASSIGN(double poll_secs, args.read_or(kPollInterval, to_f64, 30.0));
  TAMZEL_TRY_ASSIGN(double ttl_secs, args.read_or(kClaimTtl, to_f64, 300.0));
  TAMZEL_TRY_ASSIGN(std::optional<std::vector<std::string>> tags,
                    args.read_or(kTags, optional_of(sequence_of(stored_text("tags"))), std::nullopt));
  TAMZEL_TRY_ASSIGN(auto backend, read_backend(args.raw(kBackend)));
  TAMZEL_TRY_ASSIGN(Duration poll_interval,
                    checked_span(poll_secs, Duration::from_nanos(1), "poll_interval_secs", "one nanosecond"));
  TAMZEL_TRY_ASSIGN(Duration claim_ttl,
                    checked_span(ttl_secs, Duration::from_nanos(2), "claim_ttl_secs", "two nanoseconds"));
  return new_instance(type, Self{std::move(worker_id), std::move(backend), tags.value_or(std::vector<std::string>{}),
                                 poll_interval, claim_ttl});
}

PyResult<OwnedRef> repr(PyObject* self) {
  return text_to_py("Worker(id='" + state_of<Self>(self).worker_id + "')");
}

// One (workflow, registry) pair of `start`.
using Registration = std::pair<std::shared_ptr<const WorkflowDef>, OwnedRef>;

constexpr Param kStartParams[] = {{"workflows", true}};
constexpr Signature kStart{"start", kStartParams};

runtime::worker::WorkflowMap workflow_map(const std::vector<Registration>& registrations) {
  runtime::worker::WorkflowMap map;
  for (const auto& [def, registry] : registrations) {
    // A later pair with the same definition replaces the earlier one.
    map.insert_or_assign(def->definition_hash,
                         std::make_shared<const runtime::worker::ExternalWorkflow>(runtime::worker::ExternalWorkflow{
                             def->continuation, def->task_index,
                             std::make_shared<const std::string>(def->workflow_id),
                             def->metadata_json ? std::make_shared<const std::string>(*def->metadata_json)
                                                : nullptr,
                             {}}));
  }
  return map;
}

// A workflow that workers could not carry to its end is refused before any
// thread starts: its instances would otherwise stay in progress for ever.
PyResult<void> refuse_unrunnable(const std::vector<Registration>& registrations) {
  for (const auto& [def, registry] : registrations) {
    if (auto reason = graph::not_for_workers(*def->continuation)) {
      return Err{module_error(ExcKind::WorkflowError, "Workflow '" + def->workflow_id +
                                                          "' cannot run on pooled workers: " + *reason +
                                                          "; run it with PyDurableEngine")};
    }
  }
  return {};
}

std::variant<persistence::BackendKind, worker::PostgresSettings> thread_backend(const Self& state) {
  if (const auto* memory = std::get_if<persistence::BackendKind>(&state.backend)) return *memory;
  const auto& postgres = std::get<PostgresBackendValue>(state.backend);
  return worker::PostgresSettings{postgres.url, postgres.options, postgres.workers_listener};
}

// A start that an exception ends once its worker was handed over (a signal
// handler's, or a failure to make the handle): the worker, held at its gate
// before it takes any work, is told to shut down and only then let on, so
// it runs no body and lets its claims go, and the start waits for its
// thread to end as join() does. A second exception during that moment
// leaves the ending worker to the exit hook, and is raised.
PyError stop_given_up(const std::shared_ptr<worker::LiveWorker>& live, worker::StartGate gate, PyError raised) {
  live->shutdown();
  gate.open();
  if (!live->begin_join()) return raised;
  std::optional<PyError> again;
  bool ended = false;
  {
    Detached detached;
    ended = live->wait_ended([&] {
      again = raised_by_signal_handler(detached);
      return !again;
    });
  }
  if (!ended) {
    live->abandon_join();
    return std::move(*again);
  }
  (void)live->finish_join();
  worker::forget(live);
  return raised;
}

// A started worker, kept among the live ones and still at its gate, with
// the handle made for it.
struct AtTheGate {
  std::shared_ptr<worker::LiveWorker> live;
  worker::StartGate gate;
  OwnedRef handle;
};

// A start up to the moment its handle is handed over. One that fails once
// its worker was handed over stops and joins that worker first.
PyResult<AtTheGate> start_at_the_gate(PyObject* self, FastArgs call) {
  const Self& state = state_of<Self>(self);
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kStart, call));
  TAMZEL_TRY_ASSIGN(std::vector<Registration> registrations,
                    args.read(0, sequence_of(pair_of(read_workflow, to_dict))));

  TAMZEL_TRY(refuse_unrunnable(registrations));
  // Each workflow's bodies are looked up in the dictionaries given with it
  // (every pair of its definition, in order), never in another workflow's.
  std::unordered_map<DefinitionHash, std::shared_ptr<worker::Registries>> by_definition;
  for (auto& [def, registry] : registrations) {
    auto& registries = by_definition[def->definition_hash];
    if (!registries) registries = std::make_shared<worker::Registries>();
    registries->workflows.push_back(def);
    registries->dicts.push_back(registry.clone());
  }
  std::unordered_map<DefinitionHash, runtime::executors::SyncTaskExecutor> bodies;
  for (auto& [hash, registries] : by_definition) bodies.emplace(hash, worker::make_worker_body(std::move(registries)));
  worker::WorkerThreadSettings settings{state.worker_id,   state.tags, state.poll_interval, state.claim_ttl,
                                        thread_backend(state), workflow_map(registrations), std::move(bodies)};
  registrations.clear();

  TAMZEL_TRY(worker::may_start());
  // A Ctrl-C while the thread connects or makes its first look gives the
  // start up at once, also while the server is down or silent.
  std::optional<PyError> interrupted;
  Result<worker::StartedWorker, std::string> started = [&] {
    // The new thread never needs the interpreter before it has answered,
    // but other Python threads (task bodies of running workers) do.
    Detached detached;
    return worker::start_worker_thread(std::move(settings), [&] {
      interrupted = raised_by_signal_handler(detached);
      return !interrupted;
    });
  }();
  if (!started) {
    worker::start_abandoned();
    return Err{interrupted ? std::move(*interrupted) : PyError::runtime_error(std::move(started).error())};
  }
  // The worker stays at its gate, taking no work, until the start keeps it;
  // kept among the live workers before anything can fail, so that its
  // thread is stopped and joined at exit on every path.
  worker::StartGate gate = std::move(started->gate);
  std::shared_ptr<worker::LiveWorker> live = worker::keep_live(std::move(started).value());
  PyResult<OwnedRef> handle = interrupted ? PyResult<OwnedRef>(Err{std::move(*interrupted)}) : make_worker_handle(live);
  if (!handle) return Err{stop_given_up(live, std::move(gate), std::move(handle).error())};
  return AtTheGate{std::move(live), std::move(gate), std::move(handle).value()};
}

PyResult<OwnedRef> start(PyObject* self, FastArgs call) {
  TAMZEL_TRY_ASSIGN(AtTheGate started, start_at_the_gate(self, call));
  // The signal handlers pending now (a signal that came after the last look
  // at them: the hand-over does not wait for the next one) run before the
  // handle is handed over, with everything else of the start done: only
  // the return itself remains, in which a handler's exception could take
  // the handle's place and leave the worker running with nothing to stop
  // it.
  if (PyErr_CheckSignals() < 0) return Err{stop_given_up(started.live, std::move(started.gate), PyError::fetch())};
  started.gate.open();
  return std::move(started.handle);
}

PyMethodDef methods[] = {
    {"start", entry::fastcall_slot<start>(), entry::kFastcallFlags,
     "start($self, workflows)\n--\n\nStart the worker. Returns a handle for lifecycle control.\n\n"
     "Args:\n    workflows: List of `(Workflow, task_registry_dict)` tuples"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyWorker(worker_id, backend, poll_interval_secs=30.0, claim_ttl_secs=300.0, "
                                  "tags=None)\n--\n\n"
                                  "Distributed workflow worker.\n\n"
                                  "Polls a backend for available tasks, claims them, and executes them\n"
                                  "using registered Python task functions.\n\n"
                                  "Args:\n"
                                  "    `worker_id`: Unique identifier for this worker node\n"
                                  "    backend: Either `InMemoryBackend()` or `PostgresBackend(url)`\n"
                                  "    `poll_interval_secs`: Seconds between fallback polls (default: 30.0).\n"
                                  "        For PG backends, LISTEN/NOTIFY wakes the worker within ms of\n"
                                  "        a task transitioning to claimable, so this only bounds the\n"
                                  "        worst-case latency for events NOTIFY can't cover (delay\n"
                                  "        expiry, expired claims, lost LISTEN connections).\n"
                                  "    `claim_ttl_secs`: Task claim TTL in seconds (default: 300.0)")},
    {Py_tp_new, reinterpret_cast<void*>(entry::new_object<construct>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

PyType_Spec spec{"builtins.PyWorker", sizeof(Instance<Self>), 0, Py_TPFLAGS_DEFAULT, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> worker_type() { return type_slot.get(); }

}  // namespace tamzel::py
