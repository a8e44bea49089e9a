#include "postgres/pool/pool.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzel::postgres {

namespace asio = boost::asio;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Pauses between attempts to open a connection: short at first, so a server
// that is just starting is found quickly, growing so a down server is not
// hammered.
constexpr auto kFirstRetryPause = std::chrono::milliseconds(10);
constexpr auto kMaxRetryPause = std::chrono::seconds(2);
}  // namespace

// An acquirer waiting for a connection to come back or a slot to free up.
struct Pool::Waiter {
  asio::steady_timer timer;
  bool woken = false;
};

// One unit of max_connections held while a connection is being opened or
// tested; given back when the attempt fails or its coroutine is abandoned,
// kept when the connection is lent out.
class Pool::SlotGuard {
 public:
  static SlotGuard reserve(Pool& pool) {
    ++pool.size_;
    return SlotGuard(pool);
  }
  // For a connection taken from the idle list, whose slot is counted already.
  static SlotGuard adopt(Pool& pool) { return SlotGuard(pool); }
  SlotGuard(SlotGuard&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
  SlotGuard& operator=(SlotGuard&&) = delete;
  ~SlotGuard() {
    if (pool_ != nullptr) pool_->release_slot();
  }
  void keep() { pool_ = nullptr; }

 private:
  explicit SlotGuard(Pool& pool) : pool_(&pool) {}
  Pool* pool_;
};

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (pool_ && conn_) pool_->take_back(std::move(conn_));
  pool_.reset();
}

Pool::Pool(asio::any_io_executor ex, PoolConfig config)
    : ex_(std::move(ex)), config_(std::move(config)), upkeep_timer_(std::make_shared<asio::steady_timer>(ex_)) {}

Pool::~Pool() { close(); }

Async<PgResult<std::shared_ptr<Pool>>> Pool::connect(PoolConfig config) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Pool> pool(new Pool(ex, std::move(config)));
  asio::co_spawn(ex, upkeep(pool, pool->upkeep_timer_), asio::detached);

  const Deadline deadline = deadline_after(pool->config_.acquire_timeout);
  while (pool->size_ < std::min(pool->config_.min_connections, pool->config_.max_connections)) {
    SlotGuard slot = SlotGuard::reserve(*pool);
    auto opened = co_await pool->open_with_retries(deadline);
    if (!opened) {
      pool->close();
      co_return Err(std::move(opened).error());
    }
    slot.keep();
    pool->take_back(std::move(*opened));
  }
  // One connection proves the settings work; it goes straight back.
  auto first = co_await pool->acquire_until(deadline);
  if (!first) {
    pool->close();
    co_return Err(std::move(first).error());
  }
  co_return pool;
}

bool Pool::expired(const Connection& conn, Clock::time_point idle_since, Clock::time_point now) const {
  return now - conn.opened_at() >= to_clock_duration(config_.max_lifetime) ||
         now - idle_since >= to_clock_duration(config_.idle_timeout);
}

Async<PgResult<std::unique_ptr<Connection>>> open_session(const PoolConfig& config, Deadline deadline) {
  // The server is asked about a silent statement on a connection opened
  // within the same bound as the pool's own.
  const AnswerRules answer{
      .bound = config.answer_timeout, .check_within = config.acquire_timeout, .longest_run = config.longest_run};
  auto conn = co_await Connection::open(config.settings, deadline, answer);
  if (!conn || !config.on_connect) co_return conn;
  auto prepared = co_await config.on_connect(**conn);
  // A failing session statement may pass (a server under load), so it is
  // retried like a refused connection rather than reported at once.
  if (!prepared) co_return Err(PgError::io("session set-up failed: " + prepared.error().display()));
  co_return conn;
}

Async<PgResult<std::unique_ptr<Connection>>> open_session_with_retries(const PoolConfig& config, Deadline deadline,
                                                                      const std::function<bool()>& given_up) {
  auto pause = std::chrono::duration_cast<Clock::duration>(kFirstRetryPause);
  std::string failure;
  while (true) {
    auto conn = co_await open_session(config, deadline);
    if (conn || conn.error().kind != PgError::Kind::Io) co_return conn;
    // An attempt cut short by the deadline says less than the failure
    // before it, which is what the caller needs to see.
    if (failure.empty() || conn.error().message != kConnectTimedOut) failure = conn.error().message;
    if (given_up && given_up()) co_return Err(PgError::pool_closed());
    // A caller that stopped waiting gets no further attempt.
    if (stop_requested(co_await asio::this_coro::cancellation_state)) co_return Err(std::move(conn).error());
    const auto now = Clock::now();
    if (now >= deadline) co_return Err(PgError::pool_timeout(failure));
    asio::steady_timer timer(co_await asio::this_coro::executor, std::min(now + pause, deadline));
    co_await timer.async_wait(kTuple);
    pause = std::min(pause * 2, std::chrono::duration_cast<Clock::duration>(kMaxRetryPause));
  }
}

Async<PgResult<std::unique_ptr<Connection>>> Pool::open_with_retries(Deadline deadline) {
  co_return co_await open_session_with_retries(config_, deadline, [this] { return closed_; });
}

Async<PgResult<PooledConnection>> Pool::acquire() {
  co_return co_await acquire_until(deadline_after(config_.acquire_timeout));
}

Async<PgResult<PooledConnection>> Pool::acquire_until(Deadline deadline) {
  auto self = shared_from_this();
  while (true) {
    if (closed_) co_return Err(PgError::pool_closed());

    while (!idle_.empty()) {
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      SlotGuard slot = SlotGuard::adopt(*this);
      if (expired(*entry.conn, entry.since, Clock::now())) continue;
      // A session that heard nothing while idle is handed out as it is: a
      // round trip to prove it alive would double the cost of every
      // statement. One that did hear something (most likely the server
      // ending it) must answer a round trip first.
      if (entry.conn->has_unread_input() && !co_await entry.conn->ping()) continue;
      if (closed_) co_return Err(PgError::pool_closed());
      slot.keep();
      co_return PooledConnection(self, std::move(entry.conn));
    }

    if (size_ < config_.max_connections) {
      SlotGuard slot = SlotGuard::reserve(*this);
      auto opened = co_await open_with_retries(deadline);
      if (!opened) co_return Err(std::move(opened).error());
      slot.keep();
      co_return PooledConnection(self, std::move(*opened));
    }

    if (Clock::now() >= deadline) co_return Err(PgError::pool_timeout());
    Waiter waiter{asio::steady_timer(ex_, deadline)};
    waiters_.push_back(&waiter);
    struct Unlink {
      Pool& pool;
      Waiter& waiter;
      ~Unlink() {
        if (!waiter.woken) pool.waiters_.remove(&waiter);
      }
    } unlink{*this, waiter};
    co_await waiter.timer.async_wait(kTuple);
    // Cut short by the caller's stop: no timeout, and no second look.
    if (!waiter.woken && stop_requested(co_await asio::this_coro::cancellation_state)) {
      co_return Err(PgError::io("the wait for a connection was cancelled"));
    }
    if (!waiter.woken && !closed_) co_return Err(PgError::pool_timeout());
  }
}

void Pool::take_back(std::unique_ptr<Connection> conn) {
  // A session is worth keeping through an error: one left inside a
  // transaction is rolled back rather than closed, since an operation that
  // fails the same way at every look (a state that cannot be read, a write
  // refused as too large) would otherwise cost a new session each time.
  if (!closed_ && conn->reusable_after_rollback()) {
    asio::co_spawn(ex_, roll_back_then_take_back(shared_from_this(), std::move(conn)), asio::detached);
    return;
  }
  const auto now = Clock::now();
  if (closed_ || !conn->is_reusable() || now - conn->opened_at() >= to_clock_duration(config_.max_lifetime)) {
    conn.reset();
    release_slot();
    return;
  }
  idle_.push_back({std::move(conn), now});
  wake_one();
}

Async<void> Pool::roll_back_then_take_back(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn) {
  // The slot stays counted while the ROLLBACK runs; should this coroutine
  // be dropped unfinished, the guard frees it.
  SlotGuard slot = SlotGuard::adopt(*pool);
  const bool rolled_back = static_cast<bool>(co_await conn->execute("ROLLBACK"));
  // Never round again: a session still inside a block is closed.
  if (!rolled_back || conn->in_transaction()) co_return;
  slot.keep();
  pool->take_back(std::move(conn));
}

void Pool::release_slot() {
  --size_;
  wake_one();
}

void Pool::wake_one() {
  if (waiters_.empty()) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->woken = true;
  w->timer.cancel();
}

void Pool::close() {
  if (closed_) return;
  closed_ = true;
  size_ -= static_cast<std::uint32_t>(idle_.size());
  idle_.clear();
  while (!waiters_.empty()) wake_one();
  upkeep_timer_->cancel();
}

Async<void> Pool::upkeep(std::weak_ptr<Pool> weak, std::shared_ptr<asio::steady_timer> timer) {
  while (true) {
    {
      auto pool = weak.lock();
      if (!pool || pool->closed_) co_return;
      // Often enough that a connection is closed soon after its idle time or
      // lifetime is up, rarely enough to cost nothing.
      const auto period = std::clamp(to_clock_duration(std::min(pool->config_.idle_timeout,
                                                                pool->config_.max_lifetime)) / 2,
                                     Clock::duration(std::chrono::seconds(1)),
                                     Clock::duration(std::chrono::seconds(30)));
      timer->expires_after(period);
    }
    co_await timer->async_wait(kTuple);
    auto pool = weak.lock();
    if (!pool || pool->closed_) co_return;
    co_await pool->upkeep_pass();
  }
}

Async<void> Pool::upkeep_pass() {
  const auto now = Clock::now();
  const auto stale = std::erase_if(idle_, [&](const Idle& e) { return expired(*e.conn, e.since, now); });
  for (std::size_t i = 0; i < stale; ++i) release_slot();
  while (!closed_ && size_ < std::min(config_.min_connections, config_.max_connections)) {
    SlotGuard slot = SlotGuard::reserve(*this);
    auto opened = co_await open_session(config_, deadline_after(config_.acquire_timeout));
    if (!opened) co_return;  // tried again at the next pass
    slot.keep();
    take_back(std::move(*opened));
  }
}

}  // namespace tamzel::postgres
