/*
 * Builds the BackendOwner that engines and clients share from their constructor arguments. It
 * binds the arguments and reads the conflict policy, then tries the backend as an in-memory object
 * and then as a PostgreSQL object, giving each a new runtime of the owner's own.
 */
#include "py/backend/backend_owner.hpp"

#include <optional>
#include <string>

#include "py/backend/in_memory_backend.hpp"
#include "py/backend/postgres_backend.hpp"
#include "py/binding/convert.hpp"

namespace tamzel::py {

namespace {

// Only backend is required; conflict_policy is optional and sits at index 1.
constexpr Param kParams[] = {{"backend", true}, {"conflict_policy", false}};

PyResult<ConflictPolicy> read_policy(const BoundArgs& args) {
  TAMZEL_TRY_ASSIGN(std::optional<std::string> text, args.read_or(1, optional_of(to_text), std::nullopt));
  // When no policy text is given, the policy is ConflictPolicy::Fail.
  if (!text) return ConflictPolicy::Fail;
  std::optional<ConflictPolicy> policy = conflict_policy_try_from(*text);
  if (!policy) return Err{PyError::value_error(invalid_conflict_policy_message(*text))};
  return *policy;
}

// A PostgreSQL store of this object's own, connected on its runtime from the
// backend object's URL and options; the backend object's own connection is
// not used.
PyResult<persistence::BackendKind> connect_own_store(const PostgresBackendValue& given,
                                                     runtime::ObjectRuntime& runtime) {
  // There are two layers of failure: an error from the wait itself returns through
  // TAMZEL_TRY_ASSIGN, while a failed connect is turned into a RuntimeError by connect_error.
  TAMZEL_TRY_ASSIGN(auto connected, wait_stoppable(runtime, connect_postgres_kind(given.url, given.options)));
  if (!connected) return Err{connect_error(connected.error())};
  return std::move(connected).value();
}

}  // namespace

PyResult<BackendOwner> make_backend_owner(const char* class_name, TupleArgs call) {
  const Signature signature{class_name, kParams};
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(signature, call));
  TAMZEL_TRY_ASSIGN(ConflictPolicy policy, read_policy(args));
  PyObject* backend = args.raw(0);

  // The in-memory check runs first; an object of neither type reaches the TypeError at the end.
  TAMZEL_TRY_ASSIGN(std::optional<persistence::BackendKind> memory, in_memory_backend_kind(backend));
  if (memory) {
    TAMZEL_TRY_ASSIGN(std::shared_ptr<runtime::ObjectRuntime> runtime, new_object_runtime());
    return BackendOwner{std::move(runtime), std::move(*memory), policy, {}};
  }
  TAMZEL_TRY_ASSIGN(std::optional<PostgresBackendValue> postgres, extract_postgres_backend(backend));
  if (postgres) {
    TAMZEL_TRY_ASSIGN(std::shared_ptr<runtime::ObjectRuntime> runtime, new_object_runtime());
    // The connection runs on the new runtime, so the runtime has to exist first.
    TAMZEL_TRY_ASSIGN(persistence::BackendKind kind, connect_own_store(*postgres, *runtime));
    return BackendOwner{std::move(runtime), std::move(kind), policy, {}};
  }
  return Err{PyError::type_error("backend must be InMemoryBackend or PostgresBackend")};
}

}  // namespace tamzel::py
