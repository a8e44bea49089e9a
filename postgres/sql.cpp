#include "postgres/sql.hpp"

#include "core/base/try.hpp"

namespace tamzel::postgres {

Async<StoreResult<QueryResult>> run_on_pool(Pool& pool, std::string_view sql, const Params& params) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return Err(to_backend_error(conn.error()));
  co_return co_await run_on(**conn, sql, params);
}

Async<StoreResult<QueryResult>> run_one_on_pool(Pool& pool, std::string_view sql, const Params& params) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult result, co_await run_on_pool(pool, sql, params));
  if (result.rows() == 0) co_return Err(to_backend_error(PgError::row_not_found()));
  co_return result;
}

Async<StoreResult<QueryResult>> run_on(Connection& conn, std::string_view sql, const Params& params) {
  auto result = co_await conn.query(sql, params);
  if (!result) co_return Err(to_backend_error(result.error()));
  co_return std::move(result).value();
}

Async<StoreResult<Transaction>> begin_on_pool(Pool& pool) {
  auto tx = co_await begin_transaction(pool);
  if (!tx) co_return Err(to_backend_error(tx.error()));
  co_return std::move(tx).value();
}

Async<StoreStatus> commit(Transaction& tx) {
  auto done = co_await tx.commit();
  if (!done) co_return Err(to_backend_error(done.error()));
  co_return StoreStatus();
}

Async<StoreStatus> rollback(Transaction& tx) {
  auto done = co_await tx.rollback();
  if (!done) co_return Err(to_backend_error(done.error()));
  co_return StoreStatus();
}

std::string replaced_everywhere(std::string_view text, std::string_view mark, std::string_view with) {
  std::string out(text);
  for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + with.size())) {
    out.replace(at, mark.size(), with);
  }
  return out;
}

}  // namespace tamzel::postgres
