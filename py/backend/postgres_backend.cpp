/*
 * Defines the PyPostgresBackend Python type and the connect helpers that other objects use.
 * Construction reads the URL and options, logs the connect, and converts the second counts to
 * durations. It then makes a runtime of the object's own, connects on it, and keeps the result
 * with a fresh SharedListener in a PostgresBackendValue. extract_postgres_backend hands copies of
 * that value to engines and clients, which connect again through connect_postgres_kind.
 * connect_shared is the coroutine that both connect paths go through.
 */
#include "py/backend/postgres_backend.hpp"

#include "core/log/log.hpp"
#include "core/model/error.hpp"
#include "postgres/connect_news.hpp"
#include "postgres/url_redaction.hpp"
#include "py/binding/args.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/runtime_wait.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using tamzel::log::Level;

constexpr const char* kLogTarget = "_tamzel::backend";

struct PostgresBackendState {
  PostgresBackendValue value;
  BorrowFlag borrow;
};
using Self = PostgresBackendState;

// Only url may be positional. The five timeout keywords occupy indexes 3 to 7, an order shared by
// RawOptions::seconds, the reading loop and the targets in convert.
constexpr Param kParams[] = {
    {"url", true},
    {"max_connections", false, ParamKind::KeywordOnly},
    {"min_connections", false, ParamKind::KeywordOnly},
    {"acquire_timeout_secs", false, ParamKind::KeywordOnly},
    {"idle_timeout_secs", false, ParamKind::KeywordOnly},
    {"max_lifetime_secs", false, ParamKind::KeywordOnly},
    {"statement_timeout_secs", false, ParamKind::KeywordOnly},
    {"idle_in_transaction_session_timeout_secs", false, ParamKind::KeywordOnly},
};
constexpr Signature kSignature{"PyPostgresBackend", kParams};

// The options as read, seconds not yet converted: the conversion comes after
// the connect events, and refuses what no duration can hold.
struct RawOptions {
  std::optional<std::uint32_t> max_connections;
  std::optional<std::uint32_t> min_connections;
  // Indexed like kParams[3..7]: acquire, idle, max lifetime, statement, idle in transaction.
  std::optional<double> seconds[5];
};

// An absent value stays absent; a number that Duration::from_secs_f64 cannot turn into a duration
// becomes a ValueError naming the keyword.
PyResult<std::optional<Duration>> to_duration(const char* keyword, std::optional<double> secs) {
  if (!secs) return std::optional<Duration>{};
  std::optional<Duration> d = Duration::from_secs_f64(*secs);
  if (!d) return Err{PyError::value_error(BuildError::invalid_number(keyword).message())};
  return d;
}

PyResult<postgres::PostgresOptions> convert(const RawOptions& raw) {
  postgres::PostgresOptions options;
  options.max_connections = raw.max_connections;
  options.min_connections = raw.min_connections;
  // The pointers follow the keyword order, so seconds[2] lands in max_lifetime, and a failure
  // there names kParams[5], max_lifetime_secs.
  std::optional<Duration>* targets[5] = {&options.acquire_timeout, &options.idle_timeout, &options.max_lifetime,
                                         &options.statement_timeout, &options.idle_in_transaction_session_timeout};
  for (std::size_t i = 0; i < 5; ++i) {
    TAMZEL_TRY_ASSIGN(*targets[i], to_duration(kParams[3 + i].name, raw.seconds[i]));
  }
  return options;
}

// The URL's bytes as UTF-8 gives them, a lone surrogate encoded as it
// would be: the error Python raises for one holds the whole text, password
// and all, in its arguments. The connection settings refuse such bytes in
// words of their own.
PyResult<std::string> to_connection_text(PyObject* obj) {
  // Anything that is not a str goes through the ordinary text conversion and raises its errors.
  if (!PyUnicode_Check(obj)) return to_text(obj);
  // surrogatepass lets a lone surrogate through as its UTF-8 bytes instead of raising an error
  // that would quote the URL.
  const OwnedRef bytes = OwnedRef::steal(PyUnicode_AsEncodedString(obj, "utf-8", "surrogatepass"));
  if (!bytes) return Err{PyError::fetch()};
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

PyResult<OwnedRef> construct(PyTypeObject* type, TupleArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kSignature, call));
  TAMZEL_TRY_ASSIGN(std::string url, args.read(0, to_connection_text));
  RawOptions raw;
  TAMZEL_TRY_ASSIGN(raw.max_connections, args.read_or(1, optional_of(to_u32), std::nullopt));
  TAMZEL_TRY_ASSIGN(raw.min_connections, args.read_or(2, optional_of(to_u32), std::nullopt));
  for (std::size_t i = 0; i < 5; ++i) {
    TAMZEL_TRY_ASSIGN(raw.seconds[i], args.read_or(3 + i, optional_of(to_f64), std::nullopt));
  }

  // Read before connecting: the connection below marks the URL as known.
  const postgres::ConnectNews news = postgres::connect_news_for(url);
  TZ_CONNECT_EVENT(news, kLogTarget, "connecting to PostgreSQL backend");
  // The URL may carry the password; the log gets it with whatever could be
  // a password hidden, and a text libpq cannot read not at all.
  TZ_EVENT(Level::Debug, kLogTarget, "PostgreSQL connection URL", {"url", postgres::RedactedUrl(url).shown()});

  // Conversion comes after the events, so even a refused option leaves the connecting event in the
  // log.
  TAMZEL_TRY_ASSIGN(postgres::PostgresOptions options, convert(raw));
  // Each backend object gets its own runtime; the connection below runs on it, and the stored
  // value keeps it alive.
  TAMZEL_TRY_ASSIGN(std::shared_ptr<runtime::ObjectRuntime> runtime, new_object_runtime());
  TAMZEL_TRY_ASSIGN(auto connected, connect_postgres(*runtime, url, options));
  // A failed connect is logged at error level and raised as a RuntimeError with the same text.
  if (!connected) {
    const std::string text = connected.error().display();
    TZ_EVENT(Level::Error, kLogTarget, "failed to connect to PostgreSQL", {"error", text});
    return Err{connect_error(connected.error())};
  }
  TZ_CONNECT_EVENT(news, kLogTarget, "PostgreSQL backend connected");
  // The SharedListener is made here, once per backend object, and travels in every copy of the
  // value handed out later.
  return new_instance(type, Self{PostgresBackendValue{std::move(runtime), options, std::move(url),
                                                      std::move(connected).value(),
                                                      std::make_shared<postgres::wakeup::SharedListener>()},
                                 {}});
}

PyResult<OwnedRef> repr(PyObject*) { return text_to_py("PostgresBackend(...)"); }

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyPostgresBackend(url, *, max_connections=None, min_connections=None, "
                                  "acquire_timeout_secs=None, idle_timeout_secs=None, max_lifetime_secs=None, "
                                  "statement_timeout_secs=None, idle_in_transaction_session_timeout_secs=None)\n--\n\n"
                                  "Python-exposed `PostgreSQL` persistence backend.\n\n"
                                  "Connects to a `PostgreSQL` database and stores workflow snapshots durably.\n"
                                  "Runs migrations automatically on first connect.")},
    {Py_tp_new, reinterpret_cast<void*>(entry::new_object<construct>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

PyType_Spec spec{"builtins.PyPostgresBackend", sizeof(Instance<Self>), 0, Py_TPFLAGS_DEFAULT, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> postgres_backend_type() { return type_slot.get(); }

PyResult<std::optional<PostgresBackendValue>> extract_postgres_backend(PyObject* obj) {
  TAMZEL_TRY_ASSIGN(PyTypeObject * type, postgres_backend_type());
  // Anything that is not exactly this type gives no value, which lets make_backend_owner go on to
  // its TypeError.
  if (!Py_IS_TYPE(obj, type)) return std::optional<PostgresBackendValue>{};
  return with_shared<Self>(obj, [](const Self& s) -> PyResult<std::optional<PostgresBackendValue>> {
    // A copy of the value: the caller gets the URL, the options and the shared handles without
    // holding the Python object.
    return std::optional(s.value);
  });
}

namespace {

Async<Result<std::shared_ptr<postgres::PostgresBackend>, BackendError>> connect_shared(
    std::string url, postgres::PostgresOptions options,
    std::shared_ptr<postgres::wakeup::SharedListener> listener = nullptr) {
  auto connected =
      co_await postgres::PostgresBackend::connect_with_options(std::move(url), options, {}, std::move(listener));
  if (!connected) co_return Err(std::move(connected).error());
  // The backend is moved into a shared pointer so that several holders can keep it.
  co_return std::make_shared<postgres::PostgresBackend>(std::move(connected).value());
}

}  // namespace

// Passes on the listener it is given and wraps the shared backend in a BackendKind.
Async<Result<persistence::BackendKind, BackendError>> connect_postgres_kind(
    std::string url, postgres::PostgresOptions options, std::shared_ptr<postgres::wakeup::SharedListener> listener) {
  auto connected = co_await connect_shared(std::move(url), options, std::move(listener));
  if (!connected) co_return Err(std::move(connected).error());
  co_return persistence::BackendKind::postgres(std::move(connected).value());
}

PyResult<Result<std::shared_ptr<postgres::PostgresBackend>, BackendError>> connect_postgres(
    runtime::ObjectRuntime& runtime, const std::string& url, const postgres::PostgresOptions& options) {
  // No listener is passed here, and the wait can be ended early through wait_stoppable.
  return wait_stoppable(runtime, connect_shared(url, options));
}

// Every connect failure becomes a RuntimeError carrying the error's display text.
PyError connect_error(const BackendError& error) { return PyError::runtime_error(error.display()); }

}  // namespace tamzel::py
