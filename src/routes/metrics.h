// GET "/metrics": the Prometheus metrics of this instance, for the
// operator's Prometheus, outside the panel's interface.
#pragma once

#include "routes/answer.h"
#include "routes/services.h"

namespace quillon::routes {

// 200 with every metric in the Prometheus text format, to a caller whose
// connection comes from an address of the MetricsAllow setting and whose
// request carries no forwarding header (X-Forwarded-For, X-Real-IP,
// Forwarded): a request that came through a proxy could be anyone's.
// Everyone else, and every caller while metrics are off, gets the router's
// 404 {"message":"Not Found"}, as for a path that does not exist.
RouteAnswer metrics(const Services& services);

}  // namespace quillon::routes
