#include "postgres/client/listen.hpp"

namespace tamzel::postgres {

Async<PgStatus> listen(Connection& conn, std::string_view channel) {
  return listen(conn, std::span<const std::string_view>(&channel, 1));
}

// Not a coroutine: the script is built before the call returns, so the
// channel names are read while the caller still has them.
Async<PgStatus> listen(Connection& conn, std::span<const std::string_view> channels) {
  std::string script;
  for (const std::string_view channel : channels) {
    if (!script.empty()) script += "; ";
    script += "LISTEN " + quote_identifier(channel);
  }
  return conn.execute(script);
}

}  // namespace tamzel::postgres
