// Member order here is the reply order clients read; empty lists are null.
#include "engine/records.h"

#include "base/lenient.h"

namespace quillon {

std::array<JSONDetails, 8> readOrderDetails(const std::string& details) {
  std::array<JSONDetails, 8> out;
  lenient::Doc doc = lenient::parse(details);
  const lenient::Doc& entries = lenient::list(doc);
  for (size_t i = 0; i < out.size() && i < entries.size(); ++i) {
    const lenient::Doc& e = entries[i];
    out[i] = {lenient::text(e, "name"), lenient::text(e, "value"), lenient::text(e, "type")};
  }
  return out;
}

std::string withoutOwnerPrefix(const std::string& engineName, const std::string& engineUserId) {
  const std::string prefix = engineUserId + "-_-";
  if (engineName.compare(0, prefix.size(), prefix) == 0 && engineName.size() >= prefix.size())
    return engineName.substr(prefix.size());
  return engineName;
}

Json toJson(const DiskEntry& d) {
  Json j;
  j["Name"] = d.Name;
  j["TotalSize"] = d.TotalSize;
  j["ActualSize"] = d.ActualSize;
  return j;
}

Json toJson(const NICEntry& n) {
  Json j;
  j["mac"] = n.mac;
  j["IPv4"] = n.IPv4;
  j["IPv6"] = n.IPv6;
  Json r;
  r["mac"] = n.reported_devices.mac;
  r["IPv4"] = n.reported_devices.IPv4;
  r["IPv6"] = n.reported_devices.IPv6;
  j["reported_devices"] = std::move(r);
  return j;
}

Json toJson(const VMEntry& v) {
  Json j;
  j["fqdn"] = v.fqdn;
  j["start_time"] = v.start_time;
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
  j["creation_time"] = v.creation_time;
  j["Disk"] = listOrNull(v.Disk, [](const DiskEntry& d) { return toJson(d); });
  j["NIC"] = listOrNull(v.NIC, [](const NICEntry& n) { return toJson(n); });
  return j;
}

Json toJson(const listVMResponse& r) {
  Json j;
  j["vm"] = listOrNull(r.vm, [](const VMEntry& v) { return toJson(v); });
  appendOutcome(j, r.message, r.origin, r.code);
  return j;
}

Json toJson(const vmDetailsResponse& r) {
  const auto& m = r.message;
  Json msg;
  msg["Disk"] = m.Disk;
  msg["Memory"] = m.Memory;
  msg["CPU"] = m.CPU;
  msg["NIC"] = m.NIC;
  msg["Traffic"] = m.Traffic;
  msg["Status"] = m.Status;
  msg["Name"] = m.Name;
  msg["Template"] = m.Template;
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

Json toJson(const VMStatisticsResponse& r) {
  Json j;
  j["statistic"] = listOrNull(r.statistic, [](const StatisticEntry& s) { return toJson(s); });
  appendOutcome(j, r.message, r.origin, r.code);
  return j;
}

Json toJson(const templateListResponse& r) {
  Json j;
  j["Data"] = listOrNull(r.Data, [](const std::string& name) {
    Json t;
    t["name"] = name;
    return t;
  });
  appendOutcome(j, r.message, r.origin, r.code);
  return j;
}

}  // namespace quillon
