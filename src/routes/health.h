// The operator's routes, outside the panel's interface: GET "/healthz" and
// GET "/readyz" for load balancers and systemd. They pass the global
// middleware like every route and need no token.
#pragma once

#include "http/router.h"
#include "routes/services.h"

namespace quillon::routes {

// 200 {"status":"alive"} while the process serves requests; asks nothing.
Handler healthz(const Services& services);

// 200 {"status":"ready","checks":{"database":"ok","audit":"ok"}} when the
// database answers a round trip (within MySQLConnectTimeout) and the audit
// socket has room for a record; otherwise 503 with "not ready" and, in
// place of "ok", what is wrong with each (never a password). "database_node"
// names the database node ("host:port") that serves this instance.
Handler readyz(const Services& services);

}  // namespace quillon::routes
