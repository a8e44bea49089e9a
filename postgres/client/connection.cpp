#include "postgres/client/connection.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "core/log/log.hpp"
#include "postgres/client/libpq_memory.hpp"
#include "postgres/client/resolve.hpp"
#include "postgres/client/running_check.hpp"
#include "postgres/client/socket_wait.hpp"

namespace tamzel::postgres {

namespace asio = boost::asio;

namespace {

struct FreeCancel {
  void operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }
};
using CancelHandle = std::unique_ptr<PGcancel, FreeCancel>;

// Server notices (such as "relation ... already exists, skipping" from an
// idempotent migration) go to our log, not to the process's standard error.
void log_notice(void*, const char* message) {
  std::string_view text(message);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  TZ_EVENT(log::Level::Debug, "tamzel_postgres::client", "server notice", {"notice", text});
}

// A descriptor object over a socket libpq owns: released, never closed, when
// it goes, however the coroutine holding it ends.
class BorrowedSocket {
 public:
  BorrowedSocket(const asio::any_io_executor& ex, int fd) : socket_(ex, fd) {}
  ~BorrowedSocket() {
    if (socket_.is_open()) socket_.release();
  }
  asio::posix::stream_descriptor& get() { return socket_; }

 private:
  asio::posix::stream_descriptor socket_;
};

// A server answer that will not change on a retry (a refused login, a
// missing database or role) is final; a server that cannot be reached, or
// one that is starting, shutting down or full, may accept a later attempt.
// libpq reports both the same way, as text; the server's part is marked
// "FATAL:", and the few server refusals that pass with time are known.
// libpq's text may quote the connection's options and reaches log lines and
// exception texts: it is read as libpq wrote it, then shown with every
// piece of a secret of the connection text masked.
PgError connect_failure(PGconn* conn, const ConnectSettings& settings) {
  const std::string message = trim_libpq_message(PQerrorMessage(conn));
  auto shown = [&] { return message.empty() ? std::string("could not connect to server") : settings.mask(message); };
  // Options libpq only checks when it starts connecting (a port that is not
  // a number, host and address lists of different lengths) fail every
  // attempt alike.
  static constexpr std::array<std::string_view, 4> kBadSettings = {
      "invalid integer value", "invalid connection option", "could not match", "could not parse network address"};
  for (std::string_view b : kBadSettings) {
    if (message.find(b) != std::string::npos) return PgError::config(shown());
  }
  // A full server, role or database (SQLSTATE 53300 all three) takes a
  // session again once another one ends.
  static constexpr std::array<std::string_view, 7> kPassing = {
      "the database system is starting up", "the database system is shutting down",
      "the database system is in recovery mode", "the database system is not yet accepting connections",
      "too many clients already", "remaining connection slots are reserved", "too many connections for"};
  const bool server_refused = message.find("FATAL:") != std::string::npos ||
                              message.find("fe_sendauth") != std::string::npos ||
                              message.find("SCRAM") != std::string::npos;
  bool passing = false;
  for (std::string_view p : kPassing) passing = passing || message.find(p) != std::string::npos;
  return server_refused && !passing ? PgError::connect(shown()) : PgError::io(shown());
}

// TCP keepalives for every session, unless the URL chose its own: the
// kernel then probes a session that has been quiet for half a minute and
// gives it up when three probes in a row go unanswered, so a server whose
// host or network vanished is noticed within about a minute even while
// nothing is being asked of it (a listening session). libpq ignores these
// on Unix-domain sockets.
void ask_for_keepalives(ConnectSettings& settings) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kKeepalives = {{
      {"keepalives", "1"}, {"keepalives_idle", "30"}, {"keepalives_interval", "10"}, {"keepalives_count", "3"}}};
  for (const auto& [key, value] : kKeepalives) {
    if (settings.find(key) == nullptr) settings.set(key, std::string(value));
  }
}

// SQLSTATE read_only_sql_transaction.
constexpr std::string_view kReadOnlySqlTransaction = "25006";

// What a statement's parameters add to what it sends the server.
std::size_t parameter_bytes(const Params::Native& native) {
  std::size_t total = 0;
  for (const int length : native.lengths) total += static_cast<std::size_t>(length);
  return total;
}

PgError server_error(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* file = PQresultErrorField(r, PG_DIAG_SOURCE_FILE);
  const char* function = PQresultErrorField(r, PG_DIAG_SOURCE_FUNCTION);
  std::string message = primary != nullptr ? primary : trim_libpq_message(PQresultErrorMessage(r));
  return PgError::server(std::move(message), state != nullptr ? state : "", file != nullptr ? file : "",
                         function != nullptr ? function : "");
}

// A statement's answer, failing with RowNotFound when it has no row.
Async<PgResult<QueryResult>> with_a_row(Async<PgResult<QueryResult>> statement) {
  auto result = co_await std::move(statement);
  if (result && result->rows() == 0) co_return Err(PgError::row_not_found());
  co_return result;
}

}  // namespace

void Connection::Finish::operator()(pg_conn* conn) const { PQfinish(conn); }

Connection::Connection(Handle conn, asio::posix::stream_descriptor socket, AnswerRules answer,
                       std::optional<ConnectSettings> same_server)
    : conn_(std::move(conn)),
      socket_(std::move(socket)),
      answer_watch_(socket_.get_executor(), answer.bound),
      answer_(answer),
      same_server_(std::move(same_server)) {}

Connection::~Connection() {
  // A statement still running on the server would keep running (and keep
  // its transaction's locks) after we hang up: the server only notices a
  // closed connection when it next talks to it. A cancel request stops it,
  // so the server aborts the transaction at once. Sending one opens a short
  // connection of its own and blocks, so it goes to a thread of its own.
  if (busy_ && !broken_ && PQstatus(conn_.get()) == CONNECTION_OK) {
    if (CancelHandle cancel{PQgetCancel(conn_.get())}) {
      try {
        std::thread([cancel = std::move(cancel)] {
          char error[256];
          PQcancel(cancel.get(), error, sizeof error);
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: the session ends when the statement does
        // (and the cancel handle went with the thread's function).
      }
    }
  }
  // libpq closes the socket when the handle is finished; the descriptor
  // object lets go of it first so the reactor forgets it and nothing closes
  // it twice.
  if (socket_.is_open()) socket_.release();
}

Async<PgResult<std::unique_ptr<Connection>>> Connection::open(ConnectSettings settings, Deadline deadline,
                                                           AnswerRules answer) {
  ask_for_keepalives(settings);
  const HostPlan plan = plan_hosts(settings);
  if (plan.needs_lookup) {
    auto resolved = co_await resolve_targets(plan.targets);
    // The failure quotes the host name, which may hold a piece of a
    // password whose "@" libpq took for the end of the user information.
    if (!resolved) co_return Err(settings.masked(std::move(resolved).error()));
    apply_targets(settings, *resolved);
  }

  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [key, value] : settings.options()) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  Handle conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) co_return Err(PgError::io("out of memory while starting a connection"));
  PQsetNoticeProcessor(conn.get(), log_notice, nullptr);
  if (PQstatus(conn.get()) == CONNECTION_BAD) co_return Err(connect_failure(conn.get(), settings));

  const auto ex = co_await asio::this_coro::executor;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) co_return Err(connect_failure(conn.get(), settings));
    const int fd = PQsocket(conn.get());
    if (fd < 0) co_return Err(connect_failure(conn.get(), settings));
    WaitOutcome outcome;
    {
      // libpq may move to another socket between two polls (the next address
      // of a host), so each wait borrows the socket of the moment.
      std::optional<BorrowedSocket> socket;
      try {
        socket.emplace(ex, fd);
      } catch (const boost::system::system_error& e) {
        co_return Err(PgError::io(std::string("cannot watch the connection's socket: ") + e.what()));
      }
      outcome = co_await wait_socket(socket->get(),
                                     state == PGRES_POLLING_READING ? Readiness::Read : Readiness::Write, deadline);
    }
    if (outcome == WaitOutcome::TimedOut) co_return Err(PgError::io(std::string(kConnectTimedOut)));
    if (outcome == WaitOutcome::Aborted) co_return Err(PgError::io("connection attempt was cancelled"));
    state = PQconnectPoll(conn.get());
  }

  // libpq's message may still hold what it said about an earlier host of
  // the list.
  if (PQsetnonblocking(conn.get(), 1) != 0) {
    co_return Err(PgError::io(settings.mask(trim_libpq_message(PQerrorMessage(conn.get())))));
  }
  asio::posix::stream_descriptor socket(ex);
  boost::system::error_code ec;
  socket.assign(PQsocket(conn.get()), ec);
  if (ec) co_return Err(PgError::io("cannot watch the connection's socket: " + ec.message()));
  // The question after a silent statement must reach the server that runs
  // it, not the next host of a list: the same process ids mean other
  // sessions there.
  std::optional<ConnectSettings> same_server;
  if (answer.check_within) {
    same_server = std::move(settings);
    const char* host = PQhost(conn.get());
    const char* hostaddr = PQhostaddr(conn.get());
    const char* port = PQport(conn.get());
    same_server->set("host", host != nullptr ? host : "");
    same_server->set("hostaddr", hostaddr != nullptr ? hostaddr : "");
    same_server->set("port", port != nullptr ? port : "");
  }
  co_return std::unique_ptr<Connection>(
      new Connection(std::move(conn), std::move(socket), answer, std::move(same_server)));
}

void Connection::forget_dropped_socket() {
  // When libpq loses the connection it closes the socket itself, and the
  // descriptor number is free for the next socket anyone opens. Letting go
  // of it only later (say when this object goes) would take that number out
  // of the reactor's watch list, and a connection opened meanwhile on the
  // same number would wait for ever. So it is let go of at once, before
  // this coroutine gives the thread to anything else.
  if (socket_.is_open() && PQsocket(conn_.get()) != socket_.native_handle()) socket_.release();
}

PgError Connection::broken(std::string_view what) {
  broken_ = true;
  forget_dropped_socket();
  std::string detail = trim_libpq_message(PQerrorMessage(conn_.get()));
  return PgError::io(detail.empty() ? std::string(what) : std::string(what) + ": " + detail);
}

Async<PgStatus> Connection::await_server(Readiness what, std::string_view cancelled) {
  // The bound runs from the start of each wait, not of the statement: a
  // server that keeps sending (a large result) is not cut off. One that
  // has said nothing for the whole bound is asked what our session is
  // doing. While it executes the statement, the wait goes on, bound by
  // bound, until the silence has lasted what the statement's size allows
  // (executing_silence_limit): a stopped server process shows its statement
  // executing for ever. A session seen idle has either finished the
  // statement, its answer on the way (the server shows it idle just before
  // it sends the end of the answer), or not yet begun it (a loaded server
  // that has not read it yet): it gets one bound more, and is taken for
  // gone when it is still idle then. A session held up or gone, or a
  // server that cannot be asked, is taken for gone at once.
  struct Watching {
    AnswerWatch& watch;
    ~Watching() { watch.end(); }  // also when this coroutine is abandoned midway
  } watching{answer_watch_};
  const Duration executing_limit = executing_silence_limit(answer_watch_.bound(), carried_);
  const Deadline executing_until = deadline_after(executing_limit);
  // The silence the statement has been given, spell by spell, by the rules
  // rather than the clock (the looks take their time on top): what the
  // failure names. A call the server shows idle twice was given two
  // spells, and saying one would understate its wait by half.
  Duration given;
  Deadline cut_at = Deadline::max();
  bool idle_before = false;
  while (true) {
    answer_watch_.begin(socket_, cut_at);
    const WaitOutcome outcome = co_await wait_socket(socket_, what);
    // An answer that came as the bound ran out still counts.
    if (outcome == WaitOutcome::Ready) co_return PgStatus();
    if (!answer_watch_.end()) co_return Err(PgError::io(std::string(cancelled)));
    given = given.saturating_add(answer_watch_.bound());
    // A spell held to the statement's limit ended there at the latest.
    if (cut_at != Deadline::max()) given = std::min(given, executing_limit);
    const SessionActivity seen = co_await session_activity();
    if (seen == SessionActivity::Stuck || (seen == SessionActivity::Idle && idle_before)) break;
    if (seen == SessionActivity::Executing && Clock::now() >= executing_until) {
      // The statement's limit ran out: that is the silence it was allowed.
      given = std::max(given, executing_limit);
      break;
    }
    // Only a session seen executing is held to the statement's limit; one
    // seen idle gets its whole bound more.
    cut_at = seen == SessionActivity::Executing ? executing_until : Deadline::max();
    idle_before = seen == SessionActivity::Idle;
    TZ_EVENT(log::Level::Debug, "tamzel_postgres::client", "the server is silent but not gone; waiting on",
             {"pid", backend_pid()}, {"executing", seen == SessionActivity::Executing},
             {"bound", answer_watch_.bound().debug_text()}, {"carried", carried_},
             {"executing_limit", executing_limit.debug_text()});
  }
  // The statement's state on the server is unknown: the connection is given
  // up (never reused; its destructor asks the server to cancel what may
  // still be running).
  silent_ = true;
  co_return Err(PgError::io("the server did not answer within " + given.debug_text() +
                            "; the connection was given up"));
}

Async<SessionActivity> Connection::session_activity() {
  if (!same_server_ || !answer_.check_within || statement_.empty()) co_return SessionActivity::Stuck;
  co_return co_await postgres::session_activity(*same_server_, backend_pid(), std::string(statement_),
                                                *answer_.check_within, answer_.longest_run);
}

Async<PgStatus> Connection::flush() {
  while (true) {
    const int pending = PQflush(conn_.get());
    if (pending == 0) co_return PgStatus();
    if (pending < 0) co_return Err(broken("could not send data to the server"));
    // The server may be waiting for us to read before it reads more of ours.
    if (auto ready = co_await await_server(Readiness::Either, "statement was cancelled while sending"); !ready) {
      co_return ready;
    }
    if (ready_now(PQsocket(conn_.get()), Readiness::Read) && PQconsumeInput(conn_.get()) == 0) {
      co_return Err(broken("could not receive data from the server"));
    }
  }
}

Async<PgResult<QueryResult>> Connection::collect_results() {
  std::optional<QueryResult> last;
  std::optional<PgError> first_error;
  while (true) {
    if (PQisBusy(conn_.get())) {
      if (auto ready = co_await await_server(Readiness::Read, "statement was cancelled while waiting for the server");
          !ready) {
        co_return Err(std::move(ready).error());
      }
      if (PQconsumeInput(conn_.get()) == 0) co_return Err(broken("could not receive data from the server"));
      continue;
    }
    PGresult* r = PQgetResult(conn_.get());
    if (r == nullptr) break;
    QueryResult owned(r);  // clears the result whichever way it goes
    switch (PQresultStatus(r)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
      case PGRES_SINGLE_TUPLE:
        last = std::move(owned);
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
        if (!first_error) first_error = server_error(r);
        break;
      default:
        // COPY and protocol failures: nothing here starts them, and the
        // connection cannot be trusted after one.
        busy_ = false;
        statement_ = {};
        co_return Err(broken("unexpected response from the server"));
    }
  }
  busy_ = false;
  statement_ = {};
  if (PQstatus(conn_.get()) == CONNECTION_BAD) {
    broken_ = true;
    forget_dropped_socket();
    if (!first_error || first_error->sqlstate.empty()) co_return Err(broken("connection to the server was lost"));
  }
  if (first_error) {
    // A session that refused a write as read-only may stay so whatever the
    // server has become since: its read-only default was fixed when it
    // began (a database or role setting), or it reached a standby. Only a
    // new session reads the server's current state.
    if (first_error->sqlstate == kReadOnlySqlTransaction) refused_as_read_only_ = true;
    co_return Err(std::move(*first_error));
  }
  co_return last ? std::move(*last) : QueryResult();
}

Async<PgResult<const std::string*>> Connection::prepared_statement(const std::string& text,
                                                                   const std::vector<Oid>& types) {
  // A session gets at most this many names; past them, statements run unprepared.
  constexpr std::size_t kMaxPrepared = 256;
  // The types are part of the key: a prepared statement reads its binary
  // parameters as the types it was prepared with.
  std::string key(reinterpret_cast<const char*>(types.data()), types.size() * sizeof(Oid));
  key += text;
  if (auto it = prepared_.find(key); it != prepared_.end()) co_return &it->second;
  // A name is never handed out twice on a session. A prepare can fail after
  // the server stored its statement: a statement timeout that fires between
  // the parse and the Sync is raised at the Sync, and prepared statements
  // outlive the failed transaction. That statement keeps its name on the
  // server while we hold no record of it; naming the next one after the
  // statements recorded would reuse the name and fail "already exists" on
  // every later new statement of the session. A fresh name makes the session
  // whole again at the next call without closing it, which would also
  // throw away sessions for ordinary errors (a syntax error, a missing
  // relation) and, under a tight timeout, reconnect at the timeout's pace.
  // What such a failure leaves behind is one unused statement, counted
  // against the same bound.
  if (names_given_ >= kMaxPrepared) co_return nullptr;
  std::string name = "tamzel_" + std::to_string(names_given_++);
  busy_ = true;
  statement_ = text;
  carried_ = text.size();
  if (PQsendPrepare(conn_.get(), name.c_str(), text.c_str(), static_cast<int>(types.size()), types.data()) == 0) {
    co_return Err(broken("could not send the statement"));
  }
  if (auto sent = co_await flush(); !sent) co_return Err(std::move(sent).error());
  auto prepared = co_await collect_results();
  if (!prepared) co_return Err(std::move(prepared).error());
  co_return &prepared_.emplace(std::move(key), std::move(name)).first->second;
}

Async<PgResult<QueryResult>> Connection::query(std::string_view sql, Params params) {
  return run_statement(std::string(sql), std::move(params));
}

Async<PgResult<QueryResult>> Connection::query_one(std::string_view sql, Params params) {
  return with_a_row(run_statement(std::string(sql), std::move(params)));
}

Async<PgStatus> Connection::execute(std::string_view script) { return run_script(std::string(script)); }

Async<PgResult<QueryResult>> Connection::run_statement(std::string text, Params params) {
  if (broken_ || silent_) co_return Err(PgError::io("connection is closed"));
  const Params::Native native = params.native();
  auto statement = co_await prepared_statement(text, native.types);
  if (!statement) co_return Err(std::move(statement).error());
  busy_ = true;
  statement_ = text;
  carried_ = text.size() + parameter_bytes(native);
  const int sent = *statement != nullptr
                       ? PQsendQueryPrepared(conn_.get(), (*statement)->c_str(), params.size(), native.values.data(),
                                             native.lengths.data(), native.formats.data(), 1)
                       : PQsendQueryParams(conn_.get(), text.c_str(), params.size(), native.types.data(),
                                           native.values.data(), native.lengths.data(), native.formats.data(), 1);
  if (sent == 0) co_return Err(broken("could not send the statement"));
  if (auto flushed = co_await flush(); !flushed) co_return Err(std::move(flushed).error());
  co_return co_await collect_results();
}

Async<PgStatus> Connection::run_script(std::string text) {
  if (broken_ || silent_) co_return Err(PgError::io("connection is closed"));
  busy_ = true;
  statement_ = text;
  carried_ = text.size();
  if (PQsendQuery(conn_.get(), text.c_str()) == 0) co_return Err(broken("could not send the statement"));
  if (auto sent = co_await flush(); !sent) co_return Err(std::move(sent).error());
  auto result = co_await collect_results();
  if (!result) co_return Err(std::move(result).error());
  co_return PgStatus();
}

Async<PgStatus> Connection::ping() { co_return co_await execute(""); }

bool Connection::has_unread_input() const {
  pollfd fd{.fd = PQsocket(conn_.get()), .events = POLLIN, .revents = 0};
  return fd.fd < 0 || ::poll(&fd, 1, 0) != 0;
}

Async<PgResult<std::optional<Notification>>> Connection::next_notification(Deadline until) {
  auto take = [this]() -> std::optional<Notification> {
    const LibpqOwned<PGnotify> n(PQnotifies(conn_.get()));
    if (!n) return std::nullopt;
    return Notification{n->relname, n->extra != nullptr ? n->extra : "", n->be_pid};
  };
  if (broken_ || silent_) co_return Err(PgError::io("connection is closed"));
  while (true) {
    if (auto n = take()) co_return std::move(n);
    if (PQconsumeInput(conn_.get()) == 0) co_return Err(broken("could not receive data from the server"));
    if (auto n = take()) co_return std::move(n);
    const WaitOutcome outcome = co_await wait_socket(socket_, Readiness::Read, until);
    if (outcome == WaitOutcome::TimedOut) co_return std::optional<Notification>();
    if (outcome == WaitOutcome::Aborted) co_return Err(PgError::io("wait for a notification was cancelled"));
  }
}

int Connection::server_version() const { return PQserverVersion(conn_.get()); }
int Connection::backend_pid() const { return PQbackendPID(conn_.get()); }

bool Connection::is_reusable() const {
  return !broken_ && !silent_ && !busy_ && !refused_as_read_only_ && PQstatus(conn_.get()) == CONNECTION_OK &&
         PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

bool Connection::reusable_after_rollback() const {
  return !broken_ && !silent_ && !busy_ && !refused_as_read_only_ && PQstatus(conn_.get()) == CONNECTION_OK &&
         in_transaction();
}

bool Connection::in_transaction() const {
  const auto s = PQtransactionStatus(conn_.get());
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

std::optional<std::string> Connection::option(std::string_view keyword) const {
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> info(PQconninfo(conn_.get()), PQconninfoFree);
  if (!info) return std::nullopt;
  for (const PQconninfoOption* o = info.get(); o->keyword != nullptr; ++o) {
    if (keyword == o->keyword) return o->val != nullptr ? std::optional<std::string>(o->val) : std::nullopt;
  }
  return std::nullopt;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace tamzel::postgres
