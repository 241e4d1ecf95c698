// Readiness asks the two things without which no request can be served:
// every request writes an audit record, and nearly every route reads or
// writes the database. The peers are not asked: a load balancer should not
// take every instance out because one peer is down.
#include "routes/health.h"

#include "audit/audit.h"
#include "store/store.h"

namespace quillon {

Answer answerHealthz() { return {200, Json{{"status", "alive"}}}; }

Answer answerReadyz(Store& store) {
  Result<Unit> db = store.ping();
  std::string audit = auditProblem();
  Json checks;
  checks["database"] = db ? "ok" : db.error().text;
  checks["audit"] = audit.empty() ? "ok" : audit;
  std::string node = store.servingNode();
  const bool ready = db && audit.empty();
  Json body;
  body["status"] = ready ? "ready" : "not ready";
  body["checks"] = std::move(checks);
  if (!node.empty()) body["database_node"] = node;
  return {ready ? 200 : 503, std::move(body)};
}

RouteAnswer routes::healthz(const Services&) {
  return [](const Request&, const Caller&) { return answerHealthz(); };
}

RouteAnswer routes::readyz(const Services& s) {
  return [&s](const Request&, const Caller&) { return answerReadyz(*s.store); };
}

}  // namespace quillon
