#include "py/exceptions.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include "py/binding/interpreter.hpp"
#include "core/base/try.hpp"

namespace tamzel::py {

namespace {

struct ExceptionSpec {
  const char* qualified_name;
  const char* doc;
};

constexpr std::size_t kKinds = 5;

constexpr std::array<ExceptionSpec, kKinds> kSpecs{{
    {"_tamzel.WorkflowError", "Base exception for Tamzel workflow errors."},
    {"_tamzel.TaskError", "A task failed during execution."},
    {"_tamzel.BackendError", "A persistence backend operation failed."},
    {"_tamzel.DeserializationError", "Schema mismatch: failed to decode a task input or output."},
    {"_tamzel.InstanceAlreadyExistsError", "A workflow instance with this ID already exists."},
}};

std::array<std::atomic<PyObject*>, kKinds> slots{};

// Creation runs under this lock so that each type is made once. It is
// recursive because making a type runs interpreter code, which could (through
// a finalizer) need one of these types on the same thread.
std::recursive_mutex creation_lock;

PyResult<PyObject*> create_locked(ExcKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  if (PyObject* ready = slots[index].load(std::memory_order_acquire)) return ready;
  PyObject* base = PyExc_RuntimeError;
  if (kind != ExcKind::WorkflowError) {
    // Every other type derives from WorkflowError, so it comes first.
    TAMZEL_TRY_ASSIGN(base, create_locked(ExcKind::WorkflowError));
  }
  PyObject* created = PyErr_NewExceptionWithDoc(kSpecs[index].qualified_name, kSpecs[index].doc, base, nullptr);
  if (created == nullptr) {
    return Err{wrapped_unless_passing(PyError::fetch(), [](PyError cause) {
      return PyError::runtime_error("Failed to initialize new exception type. " + cause.message());
    })};
  }
  PyObject* expected = nullptr;
  if (!slots[index].compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);
    return expected;
  }
  return created;  // the slot keeps this reference for the rest of the process
}

template <ExcKind Kind>
PyObject* type_source() {
  auto type = exception_type(Kind);
  if (!type) {
    std::move(type).error().restore();
    return nullptr;
  }
  return type.value();
}

constexpr TypeSource kSources[kKinds] = {
    &type_source<ExcKind::WorkflowError>,
    &type_source<ExcKind::TaskError>,
    &type_source<ExcKind::BackendError>,
    &type_source<ExcKind::DeserializationError>,
    &type_source<ExcKind::InstanceAlreadyExistsError>,
};

}  // namespace

PyResult<PyObject*> exception_type(ExcKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  if (PyObject* ready = slots[index].load(std::memory_order_acquire)) return ready;
  std::unique_lock lock(creation_lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Another thread is creating a type and may need the interpreter to
    // finish: wait for it detached.
    Detached detached;
    lock.lock();
  }
  return create_locked(kind);
}

PyError module_error(ExcKind kind, std::string message) {
  return PyError::of_type(kSources[static_cast<std::size_t>(kind)], std::move(message));
}

}  // namespace tamzel::py
