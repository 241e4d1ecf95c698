// Member order here is the reply order clients read; empty lists are null.
#include "routes/vm_replies.h"

namespace quillon {

Json toJson(const VmEntry& v) {
  Json j;
  j["fqdn"] = v.fqdn;
  j["start_time"] = v.startTime;
  j["status"] = v.status;
  j["name"] = v.name;
  j["description"] = v.description;
  j["comment"] = v.comment;
  j["id"] = v.id;
  Json topology;
  topology["cores"] = v.cores;
  topology["sockets"] = v.sockets;
  topology["threads"] = v.threads;
  j["cpu"]["topology"] = std::move(topology);
  j["memory"] = v.memory;
  j["creation_time"] = v.creationTime;
  j["Disk"] = listOrNull(v.disks, [](const DiskEntry& d) { return toJson(d); });
  j["NIC"] = listOrNull(v.nics, [](const NicEntry& n) { return toJson(n); });
  return j;
}

Json toJson(const VmListReply& r) {
  Json j;
  j["vm"] = listOrNull(r.vm, [](const VmEntry& v) { return toJson(v); });
  appendOutcome(j, r.message, r.origin, r.code);
  return j;
}

Json toJson(const VmDetailsReply& r) {
  const auto& m = r.message;
  Json msg;
  msg["Disk"] = m.disk;
  msg["Memory"] = m.memory;
  msg["CPU"] = m.cpu;
  msg["NIC"] = m.nic;
  msg["Traffic"] = m.traffic;
  msg["Status"] = m.status;
  msg["Name"] = m.name;
  msg["Template"] = m.templateName;
  Json j;
  appendOutcome(j, std::move(msg), r.origin, r.code);
  return j;
}

Json toJson(const StatisticEntry& s) {
  Json j;
  j["kind"] = s.kind;
  j["type"] = s.type;
  j["unit"] = s.unit;
  j["values"]["value"] = listOrNull(s.values, [](int64_t datum) {
    Json d;
    d["datum"] = datum;
    return d;
  });
  j["name"] = s.name;
  j["description"] = s.description;
  return j;
}

Json toJson(const VmStatisticsReply& r) {
  Json j;
  j["statistic"] = listOrNull(r.statistic, [](const StatisticEntry& s) { return toJson(s); });
  appendOutcome(j, r.message, r.origin, r.code);
  return j;
}

Json toJson(const TemplateListReply& r) {
  Json j;
  j["Data"] = listOrNull(r.names, [](const std::string& name) {
    Json t;
    t["name"] = name;
    return t;
  });
  appendOutcome(j, r.message, r.origin, r.code);
  return j;
}

}  // namespace quillon
