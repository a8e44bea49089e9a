#include "postgres/client/listen.hpp"

namespace tamzel::postgres {

Async<PgStatus> listen(Connection& conn, std::string_view channel) {
  co_return co_await conn.execute("LISTEN " + quote_identifier(channel));
}

}  // namespace tamzel::postgres
