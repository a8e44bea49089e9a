/*
 * Runs the store's statements and transactions, passing each client error through
 * to_backend_error. Pooled statements first acquire a connection, then run query or query_one as
 * Rows chooses. A process-wide counter is a test seam: while it is positive, a commit, or a
 * statement outside a transaction, is refused with the server's full-queue error if the current
 * attempt announced. Each such refusal consumes one count.
 */
#include "postgres/sql.hpp"

#include <atomic>
#include <optional>

#include "postgres/wakeup/attempt.hpp"

namespace tamzel::postgres {

namespace {

// Refusals left. It is set by refuse_announcing_commits and consumed by refused_as_tested, on any
// thread.
std::atomic<int> announcing_commits_to_refuse{0};

// The refusal a full NOTIFY queue answers, as the server reports it, while
// the test seam has refusals left and the attempt on this thread announced.
std::optional<PgError> refused_as_tested() {
  if (announcing_commits_to_refuse.load() <= 0) return std::nullopt;
  const wakeup::Attempt* attempt = wakeup::current_attempt();
  if (attempt == nullptr || !attempt->announced) return std::nullopt;
  // The earlier load is only a cheap exit; fetch_sub decides. If two threads race for one
  // remaining refusal, only the one that sees 1 is refused.
  if (announcing_commits_to_refuse.fetch_sub(1) <= 0) return std::nullopt;
  return PgError::server("too many notifications in the NOTIFY queue", "54000", "async.c", "PreCommit_Notify");
}

// A statement's answer in the store's terms.
Async<StoreResult<QueryResult>> in_store_terms(Async<PgResult<QueryResult>> statement) {
  auto result = co_await std::move(statement);
  if (!result) co_return Err(to_backend_error(result.error()));
  co_return std::move(result).value();
}

Async<StoreResult<QueryResult>> refused_statement(PgError refused) { co_return Err(to_backend_error(refused)); }

// AtLeastOne picks query_one, whose empty answer is the client's missing-row error; Any picks
// query.
enum class Rows : bool { Any, AtLeastOne };

Async<StoreResult<QueryResult>> on_pooled(Pool& pool, std::string sql, Params params, Rows rows) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return Err(to_backend_error(conn.error()));
  // Checked only after acquiring, so a failed acquire is reported as itself. A pooled statement
  // commits alone, so the seam applies to it.
  if (auto refused = refused_as_tested()) co_return Err(to_backend_error(*refused));
  // Not one co_await of a conditional expression: GCC 12 destroys the
  // statement that expression yields twice.
  if (rows == Rows::AtLeastOne) co_return co_await in_store_terms((*conn)->query_one(sql, std::move(params)));
  co_return co_await in_store_terms((*conn)->query(sql, std::move(params)));
}

}  // namespace

Async<StoreResult<QueryResult>> run_on_pool(Pool& pool, std::string_view sql, Params params) {
  return on_pooled(pool, std::string(sql), std::move(params), Rows::Any);
}

Async<StoreResult<QueryResult>> run_one_on_pool(Pool& pool, std::string_view sql, Params params) {
  return on_pooled(pool, std::string(sql), std::move(params), Rows::AtLeastOne);
}

Async<StoreResult<QueryResult>> run_on(Connection& conn, std::string_view sql, Params params) {
  // A statement outside a transaction commits as it ends.
  if (!conn.in_transaction()) {
    // Inside a transaction the refusal waits for commit.
    if (auto refused = refused_as_tested()) return refused_statement(*refused);
  }
  return in_store_terms(conn.query(sql, std::move(params)));
}

Async<StoreResult<Transaction>> begin_on_pool(Pool& pool) {
  auto tx = co_await begin_transaction(pool);
  if (!tx) co_return Err(to_backend_error(tx.error()));
  co_return std::move(tx).value();
}

Async<StoreStatus> commit(Transaction& tx) {
  if (auto refused = refused_as_tested()) {
    (void)co_await tx.rollback();
    co_return Err(to_backend_error(*refused));
  }
  auto done = co_await tx.commit();
  if (!done) co_return Err(to_backend_error(done.error()));
  co_return StoreStatus();
}

Async<StoreStatus> rollback(Transaction& tx) {
  auto done = co_await tx.rollback();
  if (!done) co_return Err(to_backend_error(done.error()));
  co_return StoreStatus();
}

void refuse_announcing_commits(int count) { announcing_commits_to_refuse.store(count); }

bool refusing_announcing_commits() { return announcing_commits_to_refuse.load(std::memory_order_relaxed) > 0; }

std::string replaced_everywhere(std::string_view text, std::string_view mark, std::string_view with) {
  std::string out(text);
  // The search resumes past the inserted text, so `mark` inside `with` is never replaced again:
  // "a$b$" with "$" as "$$" gives "a$$b$$".
  for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + with.size())) {
    out.replace(at, mark.size(), with);
  }
  return out;
}

}  // namespace tamzel::postgres
