/*
 * Turns connection targets into one target per distinct resolved address, in the order given.
 * Targets that already carry an address or name a socket path pass straight through, and the rest
 * are looked up one after another on the executor's resolver. A failed lookup is only remembered;
 * it becomes the error only when no target at all is left.
 */
#include "postgres/client/resolve.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzel::postgres {

Async<PgResult<std::vector<HostTarget>>> resolve_targets(std::vector<HostTarget> targets) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  std::vector<HostTarget> out;
  std::string last_failure;
  for (HostTarget& t : targets) {
    if (!t.hostaddr.empty() || is_socket_path(t.host)) {
      out.push_back(std::move(t));
      continue;
    }
    // Only the addresses matter; libpq supplies the port itself.
    auto [ec, results] = co_await resolver.async_resolve(t.host, "0", asio::ip::resolver_base::numeric_service,
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
      last_failure = "could not translate host name \"" + t.host + "\" to address: " + ec.message();
      continue;
    }
    std::vector<std::string> seen;
    for (const auto& entry : results) {
      std::string addr = entry.endpoint().address().to_string();
      // The resolver may list the same address more than once, so only its first appearance makes
      // a target, keeping the resolver's order.
      if (std::find(seen.begin(), seen.end(), addr) != seen.end()) continue;
      seen.push_back(addr);
      out.push_back(HostTarget{t.host, std::move(addr), t.port});
    }
  }
  if (out.empty()) co_return Err(PgError::io(last_failure));
  co_return out;
}

}  // namespace tamzel::postgres
