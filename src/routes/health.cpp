// Readiness asks the two things without which no request can be served:
// every request writes an audit record, and nearly every route reads or
// writes the database. The peers are not asked: a load balancer should not
// take every instance out because one peer is down.
#include "routes/health.h"

#include "audit/audit.h"
#include "store/store.h"

namespace quillon::routes {

Handler healthz(const Services&) {
  return [](Request&, Reply& reply) { reply.json(200, Json{{"status", "alive"}}); };
}

Handler readyz(const Services& s) {
  return [&s](Request&, Reply& reply) {
    Result<Unit> db = s.store->ping();
    std::string audit = auditProblem();
    Json checks;
    checks["database"] = db ? "ok" : db.error().text;
    checks["audit"] = audit.empty() ? "ok" : audit;
    std::string node = s.store->servingNode();
    const bool ready = db && audit.empty();
    Json body;
    body["status"] = ready ? "ready" : "not ready";
    body["checks"] = std::move(checks);
    if (!node.empty()) body["database_node"] = node;
    reply.json(ready ? 200 : 503, body);
  };
}

}  // namespace quillon::routes
