#pragma once
// Running the store's statements with their failures already in the store's
// terms: every client error passes through the one mapping of error.hpp.
#include <string>
#include <string_view>

#include "core/base/async.hpp"
#include "persistence/backend.hpp"
#include "postgres/client/connection.hpp"
#include "postgres/error.hpp"
#include "postgres/pool/pool.hpp"
#include "postgres/pool/transaction.hpp"

namespace tamzel::postgres {

using persistence::StoreResult;
using persistence::StoreStatus;

// Each statement below owns its text and parameters from the call on, as
// the connection's own statements do (see Connection::query): it borrows
// only the pool or connection it runs on. A caller with no more use for
// its parameters moves them in.
//
// One statement on a connection of its own from the pool, outside any
// transaction (the statement is its own implicit one).
Async<StoreResult<QueryResult>> run_on_pool(Pool& pool, std::string_view sql, Params params = Params());
// The same for a statement that must yield a row: none is the client's
// missing-row error, which the mapping makes NotFound with the client's text.
Async<StoreResult<QueryResult>> run_one_on_pool(Pool& pool, std::string_view sql, Params params = Params());
// One statement on the given connection (a transaction's).
Async<StoreResult<QueryResult>> run_on(Connection& conn, std::string_view sql, Params params = Params());
// A connection from the pool with a transaction begun on it.
Async<StoreResult<Transaction>> begin_on_pool(Pool& pool);
Async<StoreStatus> commit(Transaction& tx);
Async<StoreStatus> rollback(Transaction& tx);

// Test seam: the next `count` commits of writes that announced (an
// explicit transaction's, or a statement's outside one) are refused as a
// full NOTIFY queue refuses them, the transaction rolled back.
void refuse_announcing_commits(int count);
// Whether the seam has refusals left.
bool refusing_announcing_commits();

// `text` with every `mark` replaced by `with`: statement texts made from
// shared pieces put their variable parts in this way.
std::string replaced_everywhere(std::string_view text, std::string_view mark, std::string_view with);

// A column value. A value of another type than the schema gives cannot come
// from this system's own writes; it is reported as a storage error rather
// than trusted.
template <class T>
StoreResult<T> column(const QueryResult& result, int row, int col) {
  auto value = result.get<T>(row, col);
  if (!value) return Err(to_backend_error(value.error()));
  return std::move(value).value();
}

}  // namespace tamzel::postgres
