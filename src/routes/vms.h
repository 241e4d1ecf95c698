// The VM inventory, metrics and template routes. Each handler recovers the
// caller's engine credential first (a token that does not carry one is
// answered 401) and then answers what its `answer...` function builds.
#pragma once

#include <string>

#include "routes/answer.h"
#include "routes/services.h"

namespace quillon {

class EngineClient;
class ServiceStore;

// GET "/ovirtListVMs": every VM the engine shows the credential, with its
// NICs and disks, in the engine's order. 500 "Error in Parsing listVMs"
// when the VM list cannot be had or read.
Answer answerListVms(EngineClient& engine, const std::string& credential);

// POST "/vmDetails" (field `uuid`): a summary of one VM and of the order
// that made it, read from the caller's own service row (`uid`) only.
// 404 "Missing UUID" for an id shorter than 5 bytes; 404 "Not Found" when
// the VM cannot be read or has no name; 503 "Error in DB Layer" when the
// database fails (no row of the caller is no failure: the order's values
// are then empty).
Answer answerVmDetails(EngineClient& engine, ServiceStore& store, const std::string& credential,
                       const std::string& uid, const std::string& vmId);

// POST "/vmHistory" (field `VmUUID`): the VM's statistics list, datums as
// integers (a fraction reads as 0). 500 when the engine cannot be reached.
Answer answerVmHistory(EngineClient& engine, const std::string& credential,
                       const std::string& vmId);

// GET "/ovirtListTemplates": the names of the "Cloud" templates. 500 when
// the engine cannot be reached.
Answer answerListTemplates(EngineClient& engine, const std::string& credential);

namespace routes {
RouteAnswer listVM(const Services& services);
RouteAnswer vmDetails(const Services& services);
RouteAnswer vmHistory(const Services& services);
RouteAnswer listTemplate(const Services& services);
}  // namespace routes

}  // namespace quillon
