#pragma once
// A transaction block on one pooled connection: BEGIN when it starts, and
// COMMIT or ROLLBACK when the caller says. A transaction that is dropped
// without either (an early error return, or its coroutine abandoned midway)
// is rolled back and keeps its session: its connection goes back to the pool
// still inside the block, and the pool sends the ROLLBACK (which releases
// the block's locks) before it lends the connection out again. Only a
// session the ROLLBACK cannot bring back out of the block (a statement still
// in flight, a broken session) is closed, and the server then aborts the
// block as the session ends.
#include <string_view>

#include "core/base/async.hpp"
#include "postgres/pool/pool.hpp"

namespace tamzel::postgres {

class Transaction {
 public:
  static Async<PgResult<Transaction>> begin(PooledConnection conn);

  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;

  Connection& connection() const { return *conn_; }
  Connection* operator->() const { return &*conn_; }

  // Ends the block; the connection goes back to the pool when the
  // transaction object goes.
  Async<PgStatus> commit();
  Async<PgStatus> rollback();

 private:
  explicit Transaction(PooledConnection conn) : conn_(std::move(conn)) {}
  PooledConnection conn_;
};

// Acquires a connection from the pool and begins a transaction on it.
Async<PgResult<Transaction>> begin_transaction(Pool& pool);

}  // namespace tamzel::postgres
