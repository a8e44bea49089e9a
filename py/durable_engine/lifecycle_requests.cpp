/*
 * Each of the four request methods refuses a call from the owner's own task body, reads its Python
 * arguments, logs when asked, and checks the id's length. It then makes one store call through
 * owner.store_call, handing it both an in-memory and a store variant. Pause and cancel share
 * read_request and store_request, differing only in signature, logged field and SignalKind.
 */
#include "py/durable_engine/lifecycle_requests.hpp"

#include <optional>
#include <string>

#include "core/log/log.hpp"
#include "core/text/debug_quote.hpp"
#include "core/time/instant.hpp"
#include "py/binding/convert.hpp"
#include "py/codec.hpp"
#include "py/durable_engine/error_mapping.hpp"
#include "py/durable_engine/instance_id.hpp"
#include "py/durable_engine/log_target.hpp"

namespace tamzel::py::durable_engine {

namespace {

using persistence::InMemoryBackend;
using persistence::SignalKind;
using persistence::SignalRequest;
using persistence::StoreStatus;
using tamzel::log::Level;

// The answer of a store call that gives nothing back: None, the store's
// error, or what interrupted the wait.
PyResult<OwnedRef> none_or_raise(PyResult<StoreStatus> status) {
  // The outer failure is a Python error from the wait itself and is passed on unchanged; the inner
  // status carries the store's own BackendError.
  if (!status) return Err{std::move(status).error()};
  if (!status.value()) return Err{backend_err_to_py(status.value().error())};
  return OwnedRef::none();
}

// The flag is true for the parameters each method reads with args.read and false for those read
// with read_or and a None default.
constexpr Param kPauseParams[] = {{"instance_id", true}, {"reason", false}, {"paused_by", false}};
constexpr Param kCancelParams[] = {{"instance_id", true}, {"reason", false}, {"cancelled_by", false}};
constexpr Param kUnpauseParams[] = {{"instance_id", true}};
constexpr Param kSignalParams[] = {{"instance_id", true}, {"signal_name", true}, {"payload", true}};
constexpr Signature kPause{"pause", kPauseParams};
constexpr Signature kCancel{"cancel", kCancelParams};
constexpr Signature kUnpause{"unpause", kUnpauseParams};
constexpr Signature kSignal{"send_signal", kSignalParams};

// Pause and cancel arguments in one shape; requested_by holds paused_by or cancelled_by, whichever
// the signature names.
struct RequestArgs {
  std::string instance_id;
  std::optional<std::string> reason;
  std::optional<std::string> requested_by;
};

PyResult<RequestArgs> read_request(const Signature& signature, FastArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(signature, call));
  RequestArgs read;
  TAMZEL_TRY_ASSIGN(read.instance_id, args.read(0, read_instance_id));
  TAMZEL_TRY_ASSIGN(read.reason, args.read_or(1, optional_of(stored_text("reason")), std::nullopt));
  // The third parameter's name comes from the signature, so a pause reads and reports paused_by
  // and a cancel reads cancelled_by with the same code.
  TAMZEL_TRY_ASSIGN(read.requested_by,
                    args.read_or(2, optional_of(stored_text(signature.params[2].name)), std::nullopt));
  return read;
}

PyResult<OwnedRef> store_request(const BackendOwner& owner, SignalKind kind, RequestArgs args) {
  // The length is checked only after parsing and logging, so an over-long id is still logged by
  // the engine before it raises.
  TAMZEL_TRY(check_instance_id(args.instance_id));
  SignalRequest request{std::move(args.reason), std::move(args.requested_by), UtcInstant::now()};
  const std::string& id = args.instance_id;
  // Both lambdas capture id and request by reference; they stay valid because store_call gives
  // back its result before this function returns.
  return none_or_raise(owner.store_call(
      [&](InMemoryBackend& memory) { return memory.store_signal_now(id, kind, request); },
      [&](persistence::Store& store) { return store.store_signal(id, kind, request); }));
}

}  // namespace

PyResult<OwnedRef> request_pause(const BackendOwner& owner, FastArgs call, RequestLogging logging) {
  // The refusal comes before binding, so a call from the owner's own body fails whatever its
  // arguments are.
  TAMZEL_TRY(owner.refuse_from_own_body("pause"));
  TAMZEL_TRY_ASSIGN(RequestArgs args, read_request(kPause, call));
  if (logging == RequestLogging::Engine) {
    TZ_EVENT(Level::Info, kLogTarget, "requesting workflow pause", {"instance_id", args.instance_id},
             {"reason", log::Debug{text::debug_optional_text(args.reason)}},
             {"paused_by", log::Debug{text::debug_optional_text(args.requested_by)}});
  }
  return store_request(owner, SignalKind::Pause, std::move(args));
}

PyResult<OwnedRef> request_cancel(const BackendOwner& owner, FastArgs call, RequestLogging logging) {
  TAMZEL_TRY(owner.refuse_from_own_body("cancel"));
  TAMZEL_TRY_ASSIGN(RequestArgs args, read_request(kCancel, call));
  if (logging == RequestLogging::Engine) {
    TZ_EVENT(Level::Info, kLogTarget, "requesting workflow cancellation", {"instance_id", args.instance_id},
             {"reason", log::Debug{text::debug_optional_text(args.reason)}},
             {"cancelled_by", log::Debug{text::debug_optional_text(args.requested_by)}});
  }
  return store_request(owner, SignalKind::Cancel, std::move(args));
}

PyResult<OwnedRef> request_unpause(const BackendOwner& owner, FastArgs call, RequestLogging logging) {
  TAMZEL_TRY(owner.refuse_from_own_body("unpause"));
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kUnpause, call));
  TAMZEL_TRY_ASSIGN(std::string instance_id, args.read(0, read_instance_id));
  if (logging == RequestLogging::Engine) {
    TZ_EVENT(Level::Info, kLogTarget, "unpausing workflow", {"instance_id", instance_id});
  }
  TAMZEL_TRY(check_instance_id(instance_id));
  // The updated snapshot is of no use here.
  TAMZEL_TRY_ASSIGN(auto unpaused,
                    owner.store_call([&](InMemoryBackend& memory) { return memory.unpause_now(instance_id); },
                                     [&](persistence::Store& store) { return store.unpause(instance_id); }));
  // unpaused is the store's own result; its error becomes BackendError, and a success answers
  // None.
  if (!unpaused) return Err{backend_err_to_py(unpaused.error())};
  return OwnedRef::none();
}

PyResult<OwnedRef> send_signal(const BackendOwner& owner, FastArgs call, RequestLogging logging) {
  TAMZEL_TRY(owner.refuse_from_own_body("send_signal"));
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kSignal, call));
  TAMZEL_TRY_ASSIGN(std::string instance_id, args.read(0, read_instance_id));
  TAMZEL_TRY_ASSIGN(std::string signal_name, args.read(1, stored_text("signal_name")));
  // The payload is encoded before logging and the id check, so a value the codec rejects raises
  // before either happens.
  TAMZEL_TRY_ASSIGN(Bytes encoded, codec::encode_pyobject(args.raw(2)));
  if (logging == RequestLogging::Engine) {
    TZ_EVENT(Level::Info, kLogTarget, "sending external signal", {"instance_id", instance_id},
             {"signal_name", signal_name});
  }
  TAMZEL_TRY(check_instance_id(instance_id));
  // The encoded bytes move into shared storage once, and the same SharedBytes goes to whichever
  // variant runs.
  SharedBytes payload = share(std::move(encoded));
  return none_or_raise(owner.store_call(
      [&](InMemoryBackend& memory) { return memory.send_event_now(instance_id, signal_name, payload); },
      [&](persistence::Store& store) { return store.send_event(instance_id, signal_name, payload); }));
}

}  // namespace tamzel::py::durable_engine
