#pragma once
// The rows of one statement, owned: the libpq result is cleared when the
// object goes. Columns are read by type through PgType, so a column of an
// unexpected type is a decode error, not a misread value.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "postgres/client/pg_types.hpp"

struct pg_result;

namespace tamzel::postgres {

class QueryResult {
 public:
  QueryResult() = default;
  explicit QueryResult(pg_result* native);

  int rows() const;
  int columns() const;
  // The number of rows the command affected (INSERT, UPDATE, DELETE, ...);
  // 0 for commands that report none.
  std::uint64_t affected_rows() const;

  // The index of the column with this name.
  PgResult<int> column(std::string_view name) const;

  // The value at (row, column). NULL reads as an empty optional for
  // std::optional<T> and is a decode error for every other T.
  template <class T>
  PgResult<T> get(int row, int col) const;
  template <class T>
  PgResult<T> get(int row, std::string_view name) const {
    auto col = column(name);
    if (!col) return Err(std::move(col).error());
    return get<T>(row, *col);
  }

 private:
  template <class T>
  struct Reader {
    static PgResult<T> read(const QueryResult& r, int row, int col) {
      if (r.is_null(row, col)) return Err(r.null_error(col));
      return PgType<T>::decode(r.type(col), r.raw(row, col));
    }
  };
  template <class T>
  struct Reader<std::optional<T>> {
    static PgResult<std::optional<T>> read(const QueryResult& r, int row, int col) {
      if (r.is_null(row, col)) return std::optional<T>{};
      auto v = PgType<T>::decode(r.type(col), r.raw(row, col));
      if (!v) return Err(std::move(v).error());
      return std::optional<T>(std::move(v).value());
    }
  };

  bool is_null(int row, int col) const;
  Oid type(int col) const;
  std::string_view raw(int row, int col) const;
  PgError null_error(int col) const;
  PgError out_of_range(int row, int col) const;
  bool in_range(int row, int col) const;

  struct Clear {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Clear> res_;
};

template <class T>
PgResult<T> QueryResult::get(int row, int col) const {
  if (!in_range(row, col)) return Err(out_of_range(row, col));
  return Reader<T>::read(*this, row, col);
}

}  // namespace tamzel::postgres
