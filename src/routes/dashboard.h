// The customer dashboard: POST "/ListServices".
#pragma once

#include <string>

#include "routes/answer.h"
#include "routes/services.h"

namespace quillon {

class EngineClient;
class InvoiceStore;
class ServiceStore;

// The counts of the caller's VM rows (`uid` = IPAUid) and the summed usage
// of the active ones, read from the engine side by side, with the
// customer's invoice counts. An active VM whose usage cannot be read is
// taken out of the totals. 500 "Listing Error in service" / "in paid" /
// "in total:<error>" when a database read fails.
Answer answerListServices(EngineClient& engine, ServiceStore& services, InvoiceStore& invoices,
                          const std::string& credential, const std::string& uid);

namespace routes {
RouteAnswer ListServices(const Services& services);
}  // namespace routes

}  // namespace quillon
