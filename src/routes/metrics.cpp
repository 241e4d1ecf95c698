// The allow list is read once, when the route is made; the settings check
// at start has already refused a list that does not parse.
#include "routes/metrics.h"

#include "base/metrics.h"
#include "base/trusted_proxies.h"

namespace quillon::routes {

RouteAnswer metrics(const Services& s) {
  Result<TrustedProxies> parsed = TrustedProxies::parse(
      s.settings.MetricsAllow.empty() ? kLoopbackAddresses : s.settings.MetricsAllow,
      "MetricsAllow");
  // An unreadable list allows nobody.
  auto allow = parsed ? std::make_shared<TrustedProxies>(parsed.value()) : nullptr;
  return [allow](const Request& req, const Caller&) {
    const bool forwarded = req.hasHeader("X-Forwarded-For") || req.hasHeader("X-Real-IP") ||
                           req.hasHeader("Forwarded");
    if (forwarded || !allow || !allow->trusts(req.peerHost) || !metrics::enabled()) {
      return messageAnswer(404, "Not Found");
    }
    return Answer(200, Json(metrics::exposition()), "text/plain; version=0.0.4; charset=utf-8");
  };
}

}  // namespace quillon::routes
