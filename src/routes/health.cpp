// Readiness asks the two things without which no request can be served:
// every request writes an audit record, and nearly every route reads or
// writes the database. The peers are not asked: a load balancer should not
// take every instance out because one peer is down.
#include "routes/health.h"

#include <atomic>

#include "audit/audit.h"
#include "store/store.h"

namespace quillon {

Answer answerHealthz() { return {200, Json{{"status", "alive"}}}; }

namespace {
std::atomic<bool> stopping{false};
}  // namespace

void setStopping() { stopping = true; }

Answer answerReadyz(DatabaseState& store) {
  if (stopping.load()) {
    Json checks;
    checks["database"] = "not asked: the server is stopping";
    checks["audit"] = "not asked: the server is stopping";
    Json body;
    body["status"] = "stopping";
    body["checks"] = std::move(checks);
    return {503, std::move(body)};
  }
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
