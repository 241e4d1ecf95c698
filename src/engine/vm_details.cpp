// vmDetails: one VM's sizes and state from the engine, and two values of
// the order that made it from the caller's own service row. Once the VM
// document is in, the remaining lookups are independent and run side by side.
#include <string>

#include "engine/handlers.h"
#include "engine/lookups.h"
#include "engine/records.h"
#include "http/lenient.h"
#include "store/store.h"

namespace quillon {
namespace {

Answer notFound() { return {404, envelope("Not Found", "vmDetails", 1001)}; }

}  // namespace

Answer answerVmDetails(EngineClient& engine, Store& store, const std::string& credential,
                       const std::string& uid, const std::string& uuid) {
  if (uuid.size() < 5) return {404, envelope("Missing UUID", "vmDetails", 1001)};

  auto vm = engine.vm(uuid, credential);
  // A VM the caller may not see answers an empty 404, an engine fault a
  // document without a name: neither is a VM to describe.
  if (!vm || !vm->decoded || vm->doc.name.empty()) return notFound();
  const VM& doc = vm->doc;

  std::string userId;
  std::vector<DiskEntry> disks;
  size_t nics = 0;
  Result<std::optional<std::string>> details = std::optional<std::string>{};
  WorkPool pool(4);
  pool.forEach(4, [&](size_t i) {
    switch (i) {
      case 0:
        userId = engineUserId(engine, credential);
        break;
      case 1:
        disks = listDisks(engine, uuid, credential);
        break;
      case 2:
        nics = listNIC(engine, uuid, credential).size();
        break;
      default:
        details = store.orderDetails(uuid, uid);
        break;
    }
  });
  if (!details) return notFound();

  // The provisioned size of the last disk listed: the order's own disk.
  int64_t disk = 0;
  for (const DiskEntry& d : disks) disk = lenient::parseInt(d.TotalSize);
  const int64_t cpu = lenient::parseInt(doc.topology.cores) *
                      lenient::parseInt(doc.topology.threads) *
                      lenient::parseInt(doc.topology.sockets);
  const auto order = readOrderDetails(details.value().value_or(""));

  vmDetailsResponse r;
  r.message.Disk = std::to_string(disk);
  r.message.Memory = std::to_string(lenient::parseInt(doc.memory));
  r.message.CPU = std::to_string(cpu);
  r.message.NIC = std::to_string(nics);
  r.message.Traffic = order[5].value;  // extraBW
  r.message.Status = doc.status;
  r.message.Name = withoutOwnerPrefix(doc.name, userId);
  r.message.Template = order[7].value;  // Template
  r.origin = "vmDetails";
  r.code = 1000;
  return {200, toJson(r)};
}

Handler ovirt::vmDetails(const Services& services) {
  return engineHandler(services, [&services](const Request& req, const std::string& credential) {
    return answerVmDetails(*services.engine, *services.store, credential, ipaUid(req),
                           req.field("uuid"));
  });
}

}  // namespace quillon
