#pragma once
// Host-name lookup that never blocks the event loop: names go to Asio's
// resolver, whose lookups run on a helper thread of the runtime, started on
// first use; the loop only waits for the answer.
#include <vector>

#include "core/base/async.hpp"
#include "postgres/client/connect_settings.hpp"

namespace tamzel::postgres {

// One target per address of every name in the plan, in the resolver's order,
// each keeping its name and port; addresses, socket paths and empty hosts
// pass through unchanged. A name that does not resolve is skipped, as libpq
// skips a host it cannot reach; when no target is left the error names the
// last name that failed.
Async<PgResult<std::vector<HostTarget>>> resolve_targets(std::vector<HostTarget> targets);

}  // namespace tamzel::postgres
