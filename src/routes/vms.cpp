// The VM routes. listVms reads the VM list, then every VM's NIC list, disk
// attachments and disks. Lookups that do not wait on each other go out
// together, by rounds (an engine answers each in tens of milliseconds; one
// after another they add up to seconds for a few dozen VMs): the list and
// the caller's engine user, then every VM's NICs and attachments, then every
// disk. Each result lands in its VM's slot, so the reply keeps the engine's
// order. vmDetails does the same for one VM once its document is in.
#include "routes/vms.h"

#include <array>
#include <string>

#include "base/lenient.h"
#include "base/work_pool.h"
#include "engine/engine_client.h"
#include "engine/lookups.h"
#include "orders/documents.h"
#include "routes/vm_replies.h"
#include "store/store.h"

namespace quillon {
namespace {

// Engine requests in flight for one listing at most: enough for the NIC
// and attachment lists of 25 VMs at once.
constexpr size_t kLookupsAtOnce = 50;
// Longer names are the panel's own ("<engine user id>-_-<chosen name>").
constexpr size_t kPlainNameLimit = 35;

Answer vmNotFound() { return {404, envelope("Not Found", "vmDetails", 1001)}; }

}  // namespace

Answer answerListVms(EngineClient& engine, const std::string& credential) {
  Result<Decoded<listVMs>> list = makeError(ErrorKind::kInternal, "not asked");
  std::string userId;
  EngineRound round;
  round.read<listVMs>(vmsRequest(credential),
                      [&list](Result<Decoded<listVMs>> r) { list = std::move(r); });
  addEngineUserId(round, credential, userId);
  round.run(engine, kLookupsAtOnce);
  if (!list || !list->decoded)
    return {500, envelope("Error in Parsing listVMs", "ovirt-listvms", 1001)};

  listVMResponse r;
  for (const Vm& vm : list->doc.vm) {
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
  std::vector<std::vector<std::string>> diskIds(r.vm.size());
  for (size_t v = 0; v < r.vm.size(); ++v) {
    addNICs(round, r.vm[v].id, credential, r.vm[v].NIC);
    addDiskIds(round, r.vm[v].id, credential, diskIds[v]);
  }
  round.run(engine, kLookupsAtOnce);
  for (size_t v = 0; v < r.vm.size(); ++v) addDisks(round, diskIds[v], credential, r.vm[v].Disk);
  round.run(engine, kLookupsAtOnce);
  r.message = "Done";
  r.origin = "ListVMs";
  r.code = 1000;
  return {200, toJson(r)};
}

Answer answerVmDetails(EngineClient& engine, ServiceStore& store, const std::string& credential,
                       const std::string& uid, const std::string& vmId) {
  if (vmId.size() < 5) return {404, envelope("Missing UUID", "vmDetails", 1001)};

  auto vm = engine.vm(vmId, credential);
  // A VM the caller may not see answers an empty 404, an engine fault a
  // document without a name: neither is a VM to describe.
  if (!vm || !vm->decoded || vm->doc.name.empty()) return vmNotFound();
  const Vm& doc = vm->doc;

  std::string userId;
  std::vector<DiskEntry> disks;
  std::vector<NICEntry> nics;
  Result<std::optional<std::string>> details = std::optional<std::string>{};
  // The engine's lookups on one thread, the caller's order row beside them.
  WorkPool pool(2);
  pool.forEach(2, [&](size_t i) {
    if (i == 1) {
      details = store.orderDetails(vmId, uid);
      return;
    }
    EngineRound round;
    std::vector<std::string> diskIds;
    addEngineUserId(round, credential, userId);
    addDiskIds(round, vmId, credential, diskIds);
    addNICs(round, vmId, credential, nics);
    round.run(engine, 3);
    addDisks(round, diskIds, credential, disks);
    round.run(engine, kLookupsAtOnce);
  });
  // A row that cannot be read is an outage, not a VM that is not there.
  if (!details) return databaseFailed("vmDetails");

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
  r.message.NIC = std::to_string(nics.size());
  r.message.Traffic = detailValue(order, "extraBW");
  r.message.Status = doc.status;
  r.message.Name = withoutOwnerPrefix(doc.name, userId);
  r.message.Template = detailValue(order, "Template");
  r.origin = "vmDetails";
  r.code = 1000;
  return {200, toJson(r)};
}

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

Answer answerListTemplates(EngineClient& engine, const std::string& credential) {
  auto list = engine.templates(credential);
  // No reply at all is not "no templates": say the call failed.
  if (!list) return engineUnreachable("ListTemplate");

  templateListResponse r;
  r.Data = list->doc.names;
  r.message = "Done";
  r.origin = "ListTemplate";
  r.code = 1000;
  return {200, toJson(r)};
}

namespace routes {

RouteAnswer listVM(const Services& s) {
  return [&s](const Request&, const Caller& caller) {
    return answerListVms(*s.engine, caller.credential.engineCredential);
  };
}

RouteAnswer vmDetails(const Services& s) {
  return [&s](const Request& req, const Caller& caller) {
    return answerVmDetails(*s.engine, *s.store, caller.credential.engineCredential, caller.uid,
                           req.field("uuid"));
  };
}

RouteAnswer vmHistory(const Services& s) {
  return [&s](const Request& req, const Caller& caller) {
    return answerVmHistory(*s.engine, caller.credential.engineCredential, req.field("VmUUID"));
  };
}

RouteAnswer listTemplate(const Services& s) {
  return [&s](const Request&, const Caller& caller) {
    return answerListTemplates(*s.engine, caller.credential.engineCredential);
  };
}

}  // namespace routes
}  // namespace quillon
