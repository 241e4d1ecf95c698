// The operator's routes, outside the panel's interface: GET "/healthz" and
// GET "/readyz" for load balancers and systemd. They pass the global
// middleware like every route and need no token.
#pragma once

#include "routes/answer.h"
#include "routes/services.h"

namespace quillon {

class DatabaseState;

// 200 {"status":"alive"} while the process serves requests; asks nothing.
Answer answerHealthz();

// 200 {"status":"ready","checks":{"database":"ok","audit":"ok"}} when the
// database answers a round trip (within MySQLConnectTimeout) and the audit
// socket has room for a record; otherwise 503 with "not ready" and, in
// place of "ok", what is wrong with each (never a password). "database_node"
// names the database node ("host:port") that serves this instance.
// From setStopping() on: 503 {"status":"stopping"} at once, asking nothing,
// so load balancers take the instance out while it finishes its requests.
Answer answerReadyz(DatabaseState& store);

// The server has been told to stop (SIGTERM or SIGINT); for the whole process.
void setStopping();

namespace routes {
RouteAnswer healthz(const Services& services);
RouteAnswer readyz(const Services& services);
}  // namespace routes

}  // namespace quillon
