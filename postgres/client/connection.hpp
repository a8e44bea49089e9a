#pragma once
// One libpq connection driven asynchronously: libpq's non-blocking calls do
// the protocol work, and the coroutine suspends on the socket's readiness
// whenever libpq would otherwise block. One statement at a time; the
// connection belongs to one runtime and is used from its thread only.
//
// A statement abandoned midway (its coroutine destroyed at a suspension
// point) leaves the connection marked busy; such a connection is never
// reused: closing it is the only way to be sure of its state, and closing
// also makes the server roll back whatever transaction was open on it.
//
// No statement waits on a server that is gone: once the server has sent
// nothing for the connection's answer bound, it is asked on a short
// connection of its own what our session is doing (a large value takes the
// server minutes to store, and it says nothing meanwhile). While it
// executes the statement, not held up by another session's lock, the wait
// goes on, as long as the statement's size allows (executing_silence_limit:
// a stopped server process still shows its statement executing); a session
// idle for two looks, or a server that does not answer that question
// either (a network or proxy that went silent without closing the
// connection), fails the statement, and the connection is given up like an
// abandoned one. Sessions also send TCP keepalives, so a peer that vanished
// is noticed while a session is idle.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/base/async.hpp"
#include "postgres/client/connect_settings.hpp"
#include "postgres/client/deadline.hpp"
#include "postgres/client/params.hpp"
#include "postgres/client/query_result.hpp"
#include "postgres/client/answer_watch.hpp"
#include "postgres/client/running_check.hpp"
#include "postgres/client/socket_wait.hpp"

struct pg_conn;

namespace tamzel::postgres {

struct Notification {
  std::string channel;
  std::string payload;
  int sender_pid = 0;
};

// The text of an attempt cut off by its deadline.
inline constexpr std::string_view kConnectTimedOut = "timed out while connecting to the server";

// How long a statement waits while the server sends nothing before the
// server is asked whether it is still at work, when the opener names no
// bound of its own: beyond what a statement of the store takes unless it
// carries a value of many megabytes, short enough that a dead server does
// not hold a caller.
inline constexpr Duration kDefaultAnswerTimeout = Duration::from_secs(60);

// How a connection's statements wait for the server's answer.
struct AnswerRules {
  // Silence this long is put to the server (see running_check.hpp), or
  // gives the connection up when that is not to be done. A statement the
  // server shows executing waits on past it only by what it carries
  // (executing_silence_limit).
  Duration bound = kDefaultAnswerTimeout;
  // The bound on opening the connection that asks and on its answer; none:
  // silence for the bound gives the connection up at once.
  std::optional<Duration> check_within = Duration::from_secs(30);
  // A statement the server has executed for longer counts as stuck however
  // busy it is (the statement timeout plus a margin, when one is set).
  std::optional<Duration> longest_run;
};

class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Resolves host names without blocking, then connects on the calling
  // coroutine's executor. Errors: Connect when the server refused the
  // session (login, database, ...), Io when it could not be reached, Io
  // "timed out ..." when the deadline passed first. Every statement on the
  // connection then fails with Io once the server has sent nothing for the
  // answer bound and does not show it still executing the statement, or
  // has shown it executing for as long as its size allows.
  static Async<PgResult<std::unique_ptr<Connection>>> open(ConnectSettings settings, Deadline deadline,
                                                           AnswerRules answer = {});

  // A statement owns what it sends from the moment it is made: its text is
  // copied and its parameters are taken by value before the call returns,
  // and the coroutine that runs it reads only its own copies. So one made
  // now may be awaited later, or started in the background, after the
  // caller's text and parameters (temporaries, say) are gone. Callers that
  // have no more use for their parameters move them in, so a value of many
  // megabytes is never copied. The one thing a statement borrows is the
  // connection itself, which must outlive it. The client's other coroutines
  // (open, listen) and the store's statement helpers (sql.hpp) keep to the
  // same rule.
  //
  // One statement through the extended protocol: typed binary parameters,
  // binary results.
  Async<PgResult<QueryResult>> query(std::string_view sql, Params params = Params());
  // The same, failing with RowNotFound when the statement yields no row.
  Async<PgResult<QueryResult>> query_one(std::string_view sql, Params params = Params());
  // A script of one or more statements without parameters (simple protocol);
  // the first failing statement ends it with its error.
  Async<PgStatus> execute(std::string_view script);
  // A round trip that proves the session is alive.
  Async<PgStatus> ping();
  // Whether the server has sent anything since the last statement ended,
  // looked at without waiting. An idle session normally hears nothing; a
  // session the server ended (terminated, shut down, timed out) has its
  // farewell and the end of the stream waiting to be read.
  bool has_unread_input() const;

  // The next notification on a channel this connection listens on, waiting
  // for one until `until` when none is queued: none when nothing came by
  // then (a quiet channel, which says nothing about the server; the
  // connection stays usable). Cancelling the wait leaves it usable too.
  Async<PgResult<std::optional<Notification>>> next_notification(Deadline until);

  // The server's version number (150004 for 15.4).
  int server_version() const;
  // The process id of the server session (for pg_terminate_backend and the like).
  int backend_pid() const;
  // Usable for another statement: open, nothing in flight, no transaction,
  // and never refused a write as read-only.
  bool is_reusable() const;
  // Whether a transaction block is open (or failed and not yet ended).
  bool in_transaction() const;
  // Reusable but for a transaction block its user left open (an operation
  // that failed after BEGIN): a ROLLBACK makes it whole again.
  bool reusable_after_rollback() const;
  // The value of a connection option libpq used (host, hostaddr, port, ...).
  std::optional<std::string> option(std::string_view keyword) const;

  Clock::time_point opened_at() const { return opened_at_; }

 private:
  // libpq's handle, closed (PQfinish) when it goes.
  struct Finish {
    void operator()(pg_conn* conn) const;
  };
  using Handle = std::unique_ptr<pg_conn, Finish>;

  Connection(Handle conn, boost::asio::posix::stream_descriptor socket, AnswerRules answer,
             std::optional<ConnectSettings> same_server);

  // Waits until the socket is ready for what libpq needs next, at most the
  // answer bound unless the server shows it is still at work on the
  // statement; Io when the server stayed silent or the wait was cancelled.
  Async<PgStatus> await_server(Readiness what, std::string_view cancelled);
  // What the server, asked on a connection of its own, shows this
  // connection's session doing with its statement.
  Async<SessionActivity> session_activity();
  // The coroutines behind query and execute, on their own copies.
  Async<PgResult<QueryResult>> run_statement(std::string text, Params params);
  Async<PgStatus> run_script(std::string text);
  Async<PgStatus> flush();
  Async<PgResult<QueryResult>> collect_results();
  PgError broken(std::string_view what);
  void forget_dropped_socket();

  // The server-side statement for this text and these parameter types,
  // prepared on first use; none once the session holds its share.
  Async<PgResult<const std::string*>> prepared_statement(const std::string& text, const std::vector<Oid>& types);

  // Declared before the socket: the descriptor object lets go of the socket
  // (which libpq owns and closes) before the handle is finished.
  Handle conn_;
  boost::asio::posix::stream_descriptor socket_;
  // Statements prepared on this session, by text and parameter types. The
  // store runs a small fixed set of statements over and over; preparing
  // each once per session spares the server parsing and planning it at
  // every call.
  std::unordered_map<std::string, std::string> prepared_;
  // Statement names handed out on this session, whether or not their
  // prepare succeeded (prepared_statement says why).
  std::size_t names_given_ = 0;
  AnswerWatch answer_watch_;
  AnswerRules answer_;
  // This connection's settings aimed at the server it reached, for the
  // connection that asks after a silent statement; none when none is asked.
  std::optional<ConnectSettings> same_server_;
  // The text of the statement in flight, owned by the coroutine that sent it.
  std::string_view statement_;
  // What the statement in flight sent: its text and parameters, in bytes.
  std::size_t carried_ = 0;
  bool busy_ = false;
  bool broken_ = false;
  // A statement outlived the answer timeout: the connection is given up;
  // the server may still be running the statement.
  bool silent_ = false;
  // A statement failed as a write in a read-only transaction: the session
  // is closed rather than reused.
  bool refused_as_read_only_ = false;
  Clock::time_point opened_at_ = Clock::now();
};

// A channel name as a quoted identifier, for LISTEN and UNLISTEN.
std::string quote_identifier(std::string_view name);

}  // namespace tamzel::postgres
