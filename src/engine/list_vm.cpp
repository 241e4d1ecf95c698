// listVM: the VM list, then every VM's NIC list, disk attachments and disks.
// The per-VM lookups run side by side on a bounded pool (an engine answers
// each in tens of milliseconds; one after another they add up to seconds
// for a few dozen VMs), and each result lands in its VM's slot, so the
// reply keeps the engine's order.
#include "engine/handlers.h"
#include "engine/lookups.h"
#include "engine/records.h"

namespace quillon {
namespace {

// Engine requests in flight for one listing at most: enough for the NIC
// and attachment lists of 25 VMs in one round.
constexpr size_t kLookupsAtOnce = 50;
// Longer names are the panel's own ("<engine user id>-_-<chosen name>").
constexpr size_t kPlainNameLimit = 35;

}  // namespace

Answer answerListVM(EngineClient& engine, const std::string& credential) {
  WorkPool pool(kLookupsAtOnce);

  Result<Decoded<listVMs>> list = makeError(ErrorKind::kInternal, "not asked");
  std::string userId;
  pool.forEach(2, [&](size_t i) {
    if (i == 0)
      list = engine.vms(credential);
    else
      userId = engineUserId(engine, credential);
  });
  if (!list || !list->decoded)
    return {500, envelope("Error in Parsing listVMs", "ovirt-listvms", 1001)};

  listVMResponse r;
  for (const VM& vm : list->doc.vm) {
    VMEntry e;
    e.fqdn = vm.fqdn;
    e.start_time = vm.start_time;
    e.status = vm.status;
    e.name = vm.name.size() > kPlainNameLimit ? withoutOwnerPrefix(vm.name, userId) : vm.name;
    e.description = vm.description;
    e.comment = vm.comment;
    e.id = vm.id;
    e.cores = vm.topology.cores;
    e.sockets = vm.topology.sockets;
    e.threads = vm.topology.threads;
    e.memory = vm.memory;
    e.creation_time = vm.creation_time;
    r.vm.push_back(std::move(e));
  }
  pool.forEach(r.vm.size() * 2, [&](size_t i) {
    VMEntry& e = r.vm[i / 2];
    if (i % 2 == 0)
      e.NIC = listNIC(engine, e.id, credential);
    else
      e.Disk = listDisks(engine, e.id, credential, &pool);
  });
  r.message = "Done";
  r.origin = "ListVMs";
  r.code = 1000;
  return {200, toJson(r)};
}

Handler ovirt::listVM(const Services& services) {
  return engineHandler(services, [&services](const Request&, const std::string& credential) {
    return answerListVM(*services.engine, credential);
  });
}

}  // namespace quillon
