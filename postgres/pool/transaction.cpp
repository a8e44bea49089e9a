/*
 * Sends BEGIN on a pooled connection to make a Transaction, and COMMIT or ROLLBACK when told;
 * begin_transaction acquires the connection first and returns any acquire error as it is.
 */
#include "postgres/pool/transaction.hpp"

namespace tamzel::postgres {

Async<PgResult<Transaction>> Transaction::begin(PooledConnection conn) {
  // On a failed BEGIN, conn goes out of scope here and returns to the pool.
  if (auto begun = co_await conn->execute("BEGIN"); !begun) co_return Err(std::move(begun).error());
  co_return Transaction(std::move(conn));
}

Async<PgStatus> Transaction::commit() { co_return co_await conn_->execute("COMMIT"); }

Async<PgStatus> Transaction::rollback() { co_return co_await conn_->execute("ROLLBACK"); }

Async<PgResult<Transaction>> begin_transaction(Pool& pool) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return Err(std::move(conn).error());
  co_return co_await Transaction::begin(std::move(*conn));
}

}  // namespace tamzel::postgres
