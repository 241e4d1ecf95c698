// vmHistory: the engine's statistics list of one VM, passed on reshaped.
#include "engine/handlers.h"
#include "engine/records.h"

namespace quillon {

Answer answerVmHistory(EngineClient& engine, const std::string& credential,
                       const std::string& vmId) {
  auto list = engine.statistics(vmId, credential);
  // No reply at all is not "a VM without statistics": say the call failed.
  if (!list) return engineUnreachable("vmHistory");

  VMStatisticsResponse r;
  for (const Statistic& s : list->doc.statistic) {
    StatisticEntry e{s.kind, s.type, s.unit, {}, s.name, s.description};
    for (const Datum& d : s.values) e.values.push_back(d.integer);
    r.statistic.push_back(std::move(e));
  }
  r.message = "Done";
  r.origin = "vmHistory";
  r.code = 1000;
  return {200, toJson(r)};
}

Handler ovirt::vmHistory(const Services& services) {
  return engineHandler(services, [&services](const Request& req, const std::string& credential) {
    return answerVmHistory(*services.engine, credential, req.field("VmUUID"));
  });
}

}  // namespace quillon
