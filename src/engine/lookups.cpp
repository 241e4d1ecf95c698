// The lookups never fail their callers for a bad engine reply: they degrade
// to empty results and leave a diagnostic line on standard output.
#include "engine/lookups.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace quillon {
namespace {

void noteDecodeFailure(const char* what, const std::string& error) {
  printLine(std::string("Error in ") + what + ": " + error);
}

std::string sixDecimals(double v) {
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%.6f", v);
  return buf;
}

Error unexpected() { return makeError(ErrorKind::kBadReply, "unexpected Error"); }

}  // namespace

OvirtObject login(EngineClient& engine, const std::string& credential) {
  auto root = engine.apiRoot(credential);
  if (!root) {
    printLine(root.error().text);
    return {};
  }
  if (!root->decoded) noteDecodeFailure("login", root->error);
  return root->doc;
}

std::string engineUserId(EngineClient& engine, const std::string& credential) {
  return login(engine, credential).authenticated_user.id;
}

std::string vmStatus(EngineClient& engine, const std::string& vmId) {
  auto vm = engine.vm(vmId, engine.adminCredential());
  if (!vm) {
    printLine("Error in vmStatus  " + vm.error().text);
    return "";
  }
  if (!vm->decoded) {
    printLine("Error in vmStatus  " + vm->error);
    return "";
  }
  return vm->doc.status;
}

std::vector<NICEntry> listNIC(EngineClient& engine, const std::string& vmId,
                              const std::string& credential) {
  auto nics = engine.nics(vmId, credential);
  if (!nics) return {};
  if (!nics->decoded) {
    noteDecodeFailure("listNIC", nics->error);
    return {};
  }
  std::vector<NICEntry> out;
  for (const Nic& nic : nics->doc.nic) {
    NICEntry e;
    e.mac = nic.mac;
    if (!nic.reported_devices.empty()) {
      const ReportedDevice& first = nic.reported_devices.front();
      e.reported_devices.mac = first.mac;
      // Taken by position: the guest agent lists the IPv4 address first.
      if (first.ips.size() >= 2) {
        e.reported_devices.IPv4 = first.ips[0];
        e.reported_devices.IPv6 = first.ips[1];
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

DiskEntry DiskDetails(EngineClient& engine, const std::string& diskId,
                      const std::string& credential) {
  auto disk = engine.disk(diskId, credential);
  if (!disk) return {};
  if (!disk->decoded) noteDecodeFailure("DiskDetails", disk->error);
  return {disk->doc.alias, disk->doc.provisioned_size, disk->doc.actual_size};
}

std::vector<DiskEntry> listDisks(EngineClient& engine, const std::string& vmId,
                                 const std::string& credential, WorkPool* pool) {
  auto attachments = engine.diskAttachments(vmId, credential);
  if (!attachments) return {};
  if (!attachments->decoded) {
    noteDecodeFailure("listDisks", attachments->error);
    return {};
  }
  const std::vector<std::string>& ids = attachments->doc.diskIds;
  std::vector<DiskEntry> out(ids.size());
  auto one = [&](size_t i) { out[i] = DiskDetails(engine, ids[i], credential); };
  if (pool) {
    pool->forEach(ids.size(), one);
  } else {
    for (size_t i = 0; i < ids.size(); ++i) one(i);
  }
  return out;
}

Result<VmUsage> vmStatistics(EngineClient& engine, const std::string& credential,
                             const std::string& vmId) {
  auto list = engine.statistics(vmId, credential);
  if (!list) return unexpected();
  printLine("Code:  " + std::to_string(list->status));
  if (list->status == 404) return unexpected();
  if (!list->decoded) printLine("Error in vmStatistics 3:  " + list->error);
  const std::vector<Statistic>& stats = list->doc.statistic;
  if (stats.size() < 5) return unexpected();

  // Position in the list, and the diagnostic prefix of its single request.
  struct Pick {
    size_t position;
    const char* label;
  };
  const Pick picks[3] = {{4, "Error in vmStatistics 4 "},
                         {1, "Error in vmStatistics 5: "},
                         {0, "Error in vmStatistics 6: "}};
  std::string texts[3];
  for (int i = 0; i < 3; ++i) {
    auto item = engine.statistic(vmId, stats[picks[i].position].id, credential);
    if (!item) return unexpected();
    if (!item->decoded) printLine(std::string(picks[i].label) + " " + item->error);
    if (item->doc.values.empty()) return unexpected();
    texts[i] = sixDecimals(item->doc.values.front().number);
  }
  VmUsage usage;
  // The process keeps the C locale, so "." is the decimal point both ways.
  usage.cpu = std::strtod(texts[0].c_str(), nullptr);
  float used = std::strtof(texts[1].c_str(), nullptr);
  float total = std::strtof(texts[2].c_str(), nullptr);
  usage.memory = static_cast<double>(used) / static_cast<double>(total);
  return usage;
}

}  // namespace quillon
