#pragma once
// The connection pool of one backend: at most max_connections sessions open
// at once, idle ones kept for reuse and, when the server has sent them
// anything while they were idle, tested with a round trip before they are
// handed out; every new one prepared by the session hook, and waiting
// callers served as connections come back, each until its acquire deadline.
//
// A pool belongs to the runtime (executor) it was created on: all of its
// operations run there, and its upkeep task (closing connections idle or
// old for too long, reopening up to min_connections) is spawned there.
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/async.hpp"
#include "core/time/duration.hpp"
#include "postgres/client/connection.hpp"

namespace tamzel::postgres {

class Pool;

// Runs once on every connection the pool opens, before anyone uses it; an
// error discards the connection.
using SessionHook = std::function<Async<PgStatus>(Connection&)>;

struct PoolConfig {
  ConnectSettings settings;
  std::uint32_t max_connections = 10;
  std::uint32_t min_connections = 0;
  Duration acquire_timeout = Duration::from_secs(30);
  Duration idle_timeout = Duration::from_secs(600);
  Duration max_lifetime = Duration::from_secs(1800);
  // How long a statement on a connection of the pool waits while the server
  // sends nothing before the server is asked, on a connection opened within
  // the acquire timeout, what the session is doing (see Connection); a
  // statement that then gives up takes its connection with it, never given
  // back.
  Duration answer_timeout = kDefaultAnswerTimeout;
  // A statement the server has executed for longer is given up however
  // busy the server is; none: no such limit.
  std::optional<Duration> longest_run;
  SessionHook on_connect;  // empty: new connections run nothing extra
};

// A connection lent by the pool. It goes back when this handle goes: to the
// idle list when it is reusable; rolled back first when its user left a
// transaction open on it (an operation that failed after BEGIN, which then
// holds its locks until the ROLLBACK is through); else it is closed (a
// statement still in flight, a broken session).
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  void give_back();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

// One session opened as a pool opens its own: with its settings, answer
// timeout and session hook (a failing hook is retried like a refused
// connection).
Async<PgResult<std::unique_ptr<Connection>>> open_session(const PoolConfig& config, Deadline deadline);

// open_session, retrying refused connections and failed hooks with growing
// pauses until `deadline` (a refused login fails at once), or until
// `given_up` says so after a failed attempt (PoolClosed then). Errors:
// PoolTimeout with the last failure, PoolClosed, or the refusal.
Async<PgResult<std::unique_ptr<Connection>>> open_session_with_retries(const PoolConfig& config, Deadline deadline,
                                                                      const std::function<bool()>& given_up = {});

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Creates the pool on the calling coroutine's executor and spawns its
  // upkeep there; opens min_connections connections, then acquires one and
  // gives it back, all before now + acquire_timeout. Any failure is returned
  // and the pool is closed.
  static Async<PgResult<std::shared_ptr<Pool>>> connect(PoolConfig config);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // An idle connection that heard nothing while idle or passes a round
  // trip, else a new one while fewer than max_connections are open, else
  // the next one given back.
  // Opening retries refused connections and failed hooks with growing pauses
  // until the deadline; a refused login fails at once. Errors: PoolTimeout,
  // PoolClosed, or the refusal.
  Async<PgResult<PooledConnection>> acquire();

  // Closes idle connections and refuses further acquires; connections lent
  // out are closed when they come back. Waiting acquirers fail.
  void close();
  bool is_closed() const { return closed_; }

  const PoolConfig& config() const { return config_; }
  // Open connections counted against max_connections (idle, lent or opening).
  std::uint32_t size() const { return size_; }
  std::size_t idle_count() const { return idle_.size(); }

 private:
  friend class PooledConnection;
  struct Waiter;
  class SlotGuard;

  Pool(boost::asio::any_io_executor ex, PoolConfig config);

  Async<PgResult<PooledConnection>> acquire_until(Deadline deadline);
  Async<PgResult<std::unique_ptr<Connection>>> open_with_retries(Deadline deadline);
  void take_back(std::unique_ptr<Connection> conn);
  static Async<void> roll_back_then_take_back(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  void release_slot();
  void wake_one();
  bool expired(const Connection& conn, Clock::time_point idle_since, Clock::time_point now) const;
  static Async<void> upkeep(std::weak_ptr<Pool> weak, std::shared_ptr<boost::asio::steady_timer> timer);
  Async<void> upkeep_pass();

  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };

  boost::asio::any_io_executor ex_;
  PoolConfig config_;
  std::deque<Idle> idle_;
  std::list<Waiter*> waiters_;
  std::uint32_t size_ = 0;
  bool closed_ = false;
  std::shared_ptr<boost::asio::steady_timer> upkeep_timer_;
};

}  // namespace tamzel::postgres
