/*
 * Wraps one libpq result and answers row counts, column lookups and raw cell access for
 * QueryResult::get, which checks the range first and then hands the cell to a PgType decoder. A
 * default-constructed object holds no result and reports zero rows and columns.
 */
#include "postgres/client/query_result.hpp"

#include <libpq-fe.h>

#include <charconv>

namespace tamzel::postgres {

void QueryResult::Clear::operator()(pg_result* r) const { PQclear(r); }

QueryResult::QueryResult(pg_result* native) : res_(native) {}

int QueryResult::rows() const { return res_ ? PQntuples(res_.get()) : 0; }
int QueryResult::columns() const { return res_ ? PQnfields(res_.get()) : 0; }

std::uint64_t QueryResult::affected_rows() const {
  if (!res_) return 0;
  const std::string_view text = PQcmdTuples(res_.get());
  std::uint64_t n = 0;
  // PQcmdTuples gives an empty string for commands with no count; from_chars then fails and n
  // stays 0.
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

PgResult<int> QueryResult::column(std::string_view name) const {
  for (int i = 0; i < columns(); ++i) {
    // Exact, case-sensitive comparison; with duplicate names the first column wins.
    if (name == PQfname(res_.get(), i)) return i;
  }
  return Err(PgError::decode("no column named \"" + std::string(name) + "\" in the result"));
}

bool QueryResult::in_range(int row, int col) const {
  return row >= 0 && row < rows() && col >= 0 && col < columns();
}

PgError QueryResult::out_of_range(int row, int col) const {
  return PgError::decode("no value at row " + std::to_string(row) + ", column " + std::to_string(col) +
                         " of a result with " + std::to_string(rows()) + " rows and " + std::to_string(columns()) +
                         " columns");
}

// These helpers take no range check of their own; get calls in_range before reaching them.
bool QueryResult::is_null(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }
Oid QueryResult::type(int col) const { return PQftype(res_.get(), col); }

std::string_view QueryResult::raw(int row, int col) const {
  // Binary values may contain zero bytes, so the length comes from PQgetlength rather than from
  // the text.
  return {PQgetvalue(res_.get(), row, col), static_cast<std::size_t>(PQgetlength(res_.get(), row, col))};
}

PgError QueryResult::null_error(int col) const {
  return PgError::decode("unexpected NULL in column \"" + std::string(PQfname(res_.get(), col)) + "\"");
}

}  // namespace tamzel::postgres
