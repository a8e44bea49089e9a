#include "postgres/error.hpp"

#include <string_view>

namespace tamzel::postgres {

namespace {

// Whose fault a server error is.
enum class Fault : unsigned char { Storage, Announcement, Instance };

// The same SQLSTATE is raised for things of either side in two cases, which
// the server's source fields tell apart (never the message, which follows
// lc_messages). A field the server did not send leaves the error the
// storage's: wrongly the storage's, an instance waits out a fault that stays;
// wrongly the instance's, it fails for good over one that passes.
//
// 54000 (program limit exceeded) is the instance's (an index row or a value
// too large) except when the commit of a transaction that notified finds the
// cluster's NOTIFY queue full (a listener elsewhere stays in an open
// transaction): only the announcement was refused, and it passes.
//
// 42501 (insufficient privilege) is the instance's only where a row-level
// security policy's check refuses the new row, which is raised while the
// executor checks the row; every other "permission denied" is a privilege
// the role lacks for now (a deploy that revokes and grants again).
Fault fault_of_ambiguous(const PgError& error) {
  if (error.sqlstate == "54000") {
    if (error.source_file.empty() && error.source_function.empty()) return Fault::Storage;
    if (error.source_file == "async.c" || error.source_function == "PreCommit_Notify") return Fault::Announcement;
    return Fault::Instance;
  }
  if (error.source_function == "ExecWithCheckOptions") return Fault::Instance;
  return Fault::Storage;
}

// Whose fault a server error is, by its SQLSTATE: the classes 22 (data
// exception), 23 (integrity constraint violation), 54 (program limit
// exceeded: an index row or a value too large) and P0 (raised by PL/pgSQL,
// as RAISE EXCEPTION in a trigger does) refuse the data of the statement,
// with 54000 and 42501 decided by fault_of_ambiguous. The rest of class 42
// is a statement or a schema gone wrong, not one instance's data, and stays
// the storage's, as does every class not named (a guess the other way would
// fail instances for a fault that passes).
Fault fault_of(const PgError& error) {
  const std::string_view sqlstate = error.sqlstate;
  if (sqlstate.size() != 5) return Fault::Storage;
  if (sqlstate == "54000" || sqlstate == "42501") return fault_of_ambiguous(error);
  const std::string_view of_class = sqlstate.substr(0, 2);
  const bool refused = of_class == "22" || of_class == "23" || of_class == "54" || of_class == "P0";
  return refused ? Fault::Instance : Fault::Storage;
}

}  // namespace

BackendError to_backend_error(const PgError& error) {
  if (error.kind == PgError::Kind::RowNotFound) return BackendError::not_found(error.display());
  if (error.kind == PgError::Kind::Server) {
    switch (fault_of(error)) {
      case Fault::Instance: return BackendError::refused_by_server(error.display());
      case Fault::Announcement: return BackendError::announcement_refused_by_server(error.display());
      case Fault::Storage: break;
    }
  }
  return BackendError::backend(error.display());
}

}  // namespace tamzel::postgres
