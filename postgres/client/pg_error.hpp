#pragma once
// The error of every client operation: what went wrong, by kind, and the
// text a user reads. Server errors keep their SQLSTATE so that callers can
// tell a unique-key violation from a lost connection without parsing text.
#include <cstdint>
#include <string>

#include "core/base/result.hpp"

namespace tamzel::postgres {

struct PgError {
  enum class Kind : std::uint8_t {
    Config,       // the URL or the environment cannot be used as given
    Connect,      // no session could be established (refused, unreachable, login refused)
    Io,           // the connection broke while in use
    Server,       // the server answered a statement with an error
    Decode,       // a value did not have the type or form the caller expected
    RowNotFound,  // a query that had to yield a row yielded none
    PoolTimeout,  // no connection could be had before the acquire deadline
    PoolClosed,   // the pool was closed
    Migration,    // the schema migration run stopped
  };

  Kind kind = Kind::Io;
  std::string message;
  std::string sqlstate;  // Server only: the five-character code
  // Server only: where in the server's own sources the error was raised (its
  // file and function, as the server reports them; empty when it did not).
  // Unlike the message these are never translated, so they may tell two
  // errors of one SQLSTATE apart.
  std::string source_file;
  std::string source_function;

  static PgError config(std::string m) { return {Kind::Config, std::move(m), {}, {}, {}}; }
  static PgError connect(std::string m) { return {Kind::Connect, std::move(m), {}, {}, {}}; }
  static PgError io(std::string m) { return {Kind::Io, std::move(m), {}, {}, {}}; }
  static PgError server(std::string m, std::string sqlstate, std::string source_file = {},
                        std::string source_function = {}) {
    return {Kind::Server, std::move(m), std::move(sqlstate), std::move(source_file), std::move(source_function)};
  }
  static PgError decode(std::string m) { return {Kind::Decode, std::move(m), {}, {}, {}}; }
  static PgError row_not_found();
  static PgError pool_timeout(std::string last_failure = {});
  static PgError pool_closed();
  static PgError migration(std::string m) { return {Kind::Migration, std::move(m), {}, {}, {}}; }

  // "error returned from database: ...", "pool timed out while waiting for an
  // open connection", ...: the text behind "Backend error: ".
  std::string display() const;
};

template <class T>
using PgResult = Result<T, PgError>;
using PgStatus = Result<void, PgError>;

// libpq's messages end in a line break (sometimes with a tab-indented hint
// after it); errors carry them without trailing white space.
std::string trim_libpq_message(const char* message);

}  // namespace tamzel::postgres
