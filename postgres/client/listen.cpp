#include "postgres/client/listen.hpp"

namespace tamzel::postgres {

Async<PgStatus> listen(Connection& conn, std::string_view channel) {
  co_return co_await listen(conn, std::span<const std::string_view>(&channel, 1));
}

Async<PgStatus> listen(Connection& conn, std::span<const std::string_view> channels) {
  std::string script;
  for (const std::string_view channel : channels) {
    if (!script.empty()) script += "; ";
    script += "LISTEN " + quote_identifier(channel);
  }
  co_return co_await conn.execute(script);
}

}  // namespace tamzel::postgres
